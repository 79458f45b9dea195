// The Plugins and Activity tabs as a user walks through them, in one
// application session over the sample catalog: the list with each state,
// install with its progress, the version list and a downgrade, adopt,
// reinstall, a refusal while Resolve runs, remove, the beta channel, a
// cancelled authorisation prompt, the activity log, and the saved copy of the
// catalog while its server is down.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { TestApp, waitFor } from "./lib/harness.mjs";
import {
  act as actOn,
  actWithKeyboard,
  assertFocusHeld,
  assertFocusRing,
  banners,
  ENTER,
  ESCAPE,
  idle,
  INSTALL_PHASES,
  journey,
  openTab,
  pressWithKeyboard,
  recordedFocus,
  recordedLooks,
  recordFocus,
  recordRowLooks,
  row as rowPath,
  rowButton,
  rowOf,
  rows,
  tab,
  waitForFocus,
  waitForRow,
} from "./lib/page.mjs";

const OFFLINE = "Couldn't load the catalog. Showing the copy saved ";
const PAUSED = "Paused until the catalog loads";
const REFRESH = "//header//button[normalize-space()='Refresh']";

const buttons = (r) => r.buttons.map((b) => b.label);
// The bytes a caption such as "170 KB of 514 KB" starts with.
const byteCount = (caption) => {
  const [, amount, unit] = /^([\d.]+) (B|KB|MB)\b/.exec(caption);
  return Number(amount) * { B: 1, KB: 1e3, MB: 1e6 }[unit];
};

describe("plugins", () => {
  let app;
  const step = journey(it, "plugins", () => app);
  before(async () => {
    // Each phase stays on screen for a while (VLR_E2E_PACE_MS, 1000 ms by
    // default), so that the steps that wait for an action to start see it
    // start; the install step holds every phase until the page has shown it.
    const paceMs = Number(process.env.VLR_E2E_PACE_MS || 1000);
    app = await TestApp.start({ name: "plugins", unmanaged: true, paceMs });
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
  });
  after(async () => {
    await app?.stop();
  });

  const bundle = (name) => path.join(app.installRoot, `${name}.ofx.bundle`);
  const bundleVersion = (name) =>
    /<key>CFBundleShortVersionString<\/key>\s*<string>([^<]*)</.exec(
      fs.readFileSync(path.join(bundle(name), "Contents", "Info.plist"), "utf8"),
    )[1];
  const record = (pluginId, name) =>
    app.readDataFile("install-state.json")?.installs?.[`${pluginId}::${bundle(name)}`] ?? null;
  const notice = () => app.execute("return document.querySelector('.banner-notice p')?.textContent ?? null");
  const errorBanner = () =>
    app.execute(
      `const banner = document.querySelector(".banner-error");
       return banner ? { summary: banner.querySelector("p").textContent,
                         details: banner.querySelector("pre")?.textContent ?? null } : null;`,
    );

  const act = (name, label, ...tests) => actOn(app, name, label, ...tests);

  step("lists the catalog's plugins with their states, icons and versions", async () => {
    const list = await rows(app);
    assert.deepEqual(
      list.map((r) => [r.name, r.version, r.state]),
      [
        ["Film Grain", "1.2.0", "Not installed"],
        ["Halation", "2.0.1", "Not installed"],
        ["Lens Warp", "1.0.0", "Not installed"],
        ["Soft Glow", "3.1.0", "Not installed"],
        ["Vignette", "1.4.0", "Installed outside this app"],
      ],
    );
    const base = new URL(app.catalog.url);
    assert.equal(list[0].icon, new URL("filmgrain/film-grain.png", base).href, "the manifest's PNG icon");
    assert.equal(list[1].icon, new URL("halation/halation.svg", base).href, "the index entry's SVG icon");
    assert.equal(list[4].icon, null);
    assert.equal(list[4].letter, "V", "a plugin without an icon shows its letter");
    assert.deepEqual(list[0].buttons, [
      { label: "Release notes", disabled: false, title: null },
      { label: "Versions", disabled: false, title: null },
      { label: "Install", disabled: false, title: null },
    ]);
    assert.deepEqual(list[4].buttons, [
      { label: "Adopt", disabled: false, title: "Keep the copy on disk and manage it here" },
    ]);
    assert.equal(
      await app.execute("return document.querySelector('footer p').textContent"),
      "Version 0.5.0 · linux x86_64",
    );
    await app.waitForScript(
      "the icons to load",
      "return [...document.querySelectorAll('main img')].every((img) => img.complete && img.naturalWidth > 0)",
    );
    await app.screenshot("plugins", { top: true });

    // Each kind of control shows a ring that stands out where it sits.
    for (const [control, shot] of [
      [tab("Plugins"), "ring-tab"],
      [REFRESH, "ring-refresh"],
      [rowButton("Film Grain", "Versions"), "ring-row-link"],
      [rowButton("Film Grain", "Install"), "ring-row-filled"],
    ]) {
      await assertFocusRing(app, control, shot);
    }
  });

  step("lists every version of a plugin with its date and notes", async () => {
    await app.click(rowButton("Film Grain", "Versions"));
    const versions = await versionRows();
    assert.equal(versions.length, 3);
    assert.match(versions[0][0], /^1\.2\.0 · Latest · \S.*2025$/);
    assert.deepEqual(versions[0].slice(1), [
      "· Grain follows the luminance of the shot.",
      "· Faster rendering on 4K timelines.",
      "Install",
    ]);
    assert.match(versions[1][0], /^1\.1\.0 · \S.*2024$/);
    assert.deepEqual(versions[1].slice(1), ["· New 16 mm and 35 mm presets.", "Install"]);
    assert.match(versions[2][0], /^1\.0\.0 · \S.*2024$/);
    await app.click(rowButton("Film Grain", "Hide versions"));
    await app.waitForScript("the version list to close", "return !document.querySelector(\"ul[aria-label='Versions']\")");
  });

  step("installs a plugin, the progress bar moving through its phases", async () => {
    // The administrator takes a second to answer the prompt.
    app.authorisation({ DELAY: 1 });
    await recordRowLooks(app, "Film Grain");
    // Each phase goes on only once the page has shown it, and the package
    // stops half-way until the bar has shown two values between 0 and 100 %.
    const phases = app.holdPhases();
    const download = app.catalog.holdNextPackage();
    try {
      await app.click(rowButton("Film Grain", "Install"), "Install of Film Grain");
      for (const [phase, label] of INSTALL_PHASES) {
        await app.waitForScript(
          `${label} on the button`,
          "return (window.__rowLooks ?? []).some((look) => look.buttons.at(-1) === arguments[0])",
          `${label} (disabled)`,
        );
        phases.pass(phase);
        if (phase !== "downloading") continue;
        await app.waitForScript(
          "the bar to stand at two values between 0 and 100 %",
          `const bars = (window.__rowLooks ?? []).map((l) => Number(l.bar)).filter((v) => v > 0 && v < 100);
           return new Set(bars).size >= 2`,
        );
        await app.screenshot("plugins-installing");
        download.release();
      }
    } finally {
      download.release();
      phases.release();
    }
    const done = await waitForRow(app, "Film Grain", "the end of the install", (r) => r.state === "Up to date", idle);
    assert.equal(done.version, "1.2.0");
    assert.deepEqual(buttons(done), ["Release notes", "Versions", "Remove", "Reinstall"]);
    assert.equal(await notice(), "Film Grain 1.2.0 installed.");
    app.authorisation({});

    const looks = await recordedLooks(app);
    const labels = [...new Set(looks.map((l) => l.buttons.at(-1)))];
    assert.deepEqual(
      labels.filter((l) => l.endsWith("… (disabled)")),
      INSTALL_PHASES.map(([, label]) => `${label} (disabled)`),
      "each phase shows on the disabled button, in order",
    );
    const bars = looks.map((l) => l.bar).filter((b) => b !== null && b !== "indeterminate").map(Number);
    // The last byte event and the next phase may come in one go, so the bar
    // need not show 100 % before it goes.
    assert.ok(new Set(bars.filter((v) => v > 0 && v < 100)).size >= 2, `the bar moves between 0 and 100 % (${bars})`);
    assert.deepEqual([...bars].sort((a, b) => a - b), bars, "the bar only moves forward");
    // The captions count the bytes up to the whole; the page may draw the
    // first events of the download in one go, so the first caption need not
    // read "0 B".
    const captions = looks.map((l) => l.caption).filter(Boolean);
    assert.ok(captions.every((c) => / of 514 KB$/.test(c)), captions.join(", "));
    const received = captions.map(byteCount);
    assert.ok(received[0] < byteCount("514 KB"), `the download is shown before it ends (${captions})`);
    assert.deepEqual([...received].sort((a, b) => a - b), received, "the byte count only grows");

    assert.equal(bundleVersion("FilmGrain"), "1.2.0");
    assert.equal(record("com.vellmoor.sample.filmgrain", "FilmGrain")?.installedVersion, "1.2.0");
    const calls = app.authorisationCalls();
    assert.equal(calls.length, 1, "one administrator prompt");
    assert.deepEqual(
      [calls[0][0], calls[0][3], calls[0][4], calls[0][5]],
      ["/bin/sh", app.installRoot, "FilmGrain.ofx.bundle", "root"],
    );
  });

  step("downgrades to an older version after a confirmation", async () => {
    await app.click(rowButton("Film Grain", "Versions"));
    const versions = await versionRows();
    assert.match(versions[0][0], /^1\.2\.0 · Latest · Installed · /);
    assert.ok(!versions[0].includes("Install"), "no button on the installed version");
    assert.equal(versions[1].at(-1), "Downgrade");

    // From the keyboard: the confirmation opens under the pressed button,
    // which waits disabled meanwhile, with the focus on Cancel (a held Enter
    // cannot confirm), and Cancel, or Escape, gives the focus back to it.
    const downgrade = "//ul[@aria-label='Versions']/li[2]//button[normalize-space()='Downgrade']";
    const cancel = "//ul[@aria-label='Versions']/li[2]//button[normalize-space()='Cancel']";
    for (const key of [ENTER, ESCAPE]) {
      await pressWithKeyboard(app, downgrade);
      await waitForFocus(app, "1.1.0: Cancel");
      await pressWithKeyboard(app, cancel, key);
      await waitForFocus(app, "1.1.0: Downgrade");
    }

    await assertFocusRing(app, downgrade, "ring-version-quiet");
    await app.click(downgrade, "Downgrade");
    const confirmation = await app.waitForScript(
      "the confirmation",
      `const li = document.querySelectorAll("ul[aria-label='Versions'] > li")[1];
       return li.querySelector(".version-confirm-text")?.textContent;`,
    );
    assert.equal(
      confirmation,
      "Replace 1.2.0 with 1.1.0? The plugin may behave differently, including settings and effects saved by the newer version.",
    );
    await app.screenshot("versions-downgrade");
    // On the confirmation's sunken fill too.
    await assertFocusRing(app, cancel, "ring-confirm-cancel");
    await assertFocusRing(app, "//button[normalize-space()='Downgrade to 1.1.0']", "ring-confirm-filled");
    await app.click("//button[normalize-space()='Downgrade to 1.1.0']", "Downgrade to 1.1.0");
    const done = await waitForRow(app, "Film Grain", "the downgrade", (r) => r.state === "Update available", idle);
    assert.equal(done.version, "1.1.0 → 1.2.0");
    assert.deepEqual(buttons(done), ["Release notes", "Versions", "Remove", "Update"]);
    assert.equal(await notice(), "Film Grain downgraded to 1.1.0.");
    assert.equal(bundleVersion("FilmGrain"), "1.1.0");
  });

  step("adopts a bundle that was installed by hand, without a prompt", async () => {
    const calls = app.authorisationCalls().length;
    const done = await act("Vignette", "Adopt", (r) => r.state === "Up to date");
    assert.deepEqual(buttons(done), ["Versions", "Remove", "Reinstall"]);
    assert.equal(await notice(), "Vignette is now managed by this app.");
    assert.equal(record("com.vellmoor.sample.vignette", "Vignette")?.installedVersion, "1.4.0");
    assert.equal(app.authorisationCalls().length, calls, "adopting asks for no rights");
  });

  step("reinstalls a plugin, replacing the copy on disk", async () => {
    const stray = path.join(bundle("Vignette"), "Contents", "Resources", "left-over.txt");
    fs.writeFileSync(stray, "not part of the package\n");
    const done = await act("Vignette", "Reinstall", (r) => r.state === "Up to date");
    assertRowHeldFocus(await recordedLooks(app), "the row");
    assert.equal(done.version, "1.4.0");
    assert.equal(await notice(), "Vignette 1.4.0 reinstalled.");
    assert.ok(!fs.existsSync(stray), "the bundle folder was replaced whole");
  });

  step("refuses to install while Resolve runs, then installs once it is closed, its open version list following", async () => {
    // The version list stays open through the row's actions: it always says
    // what its buttons do.
    await app.click(rowButton("Soft Glow", "Versions"));
    assert.deepEqual(
      (await versionRows()).map((lines) => [lines[0].split(" · ")[0], lines.at(-1)]),
      [["3.1.0", "Install"], ["3.0.0", "Install"]],
    );
    const resolve = path.join(app.bin, "Resolve");
    fs.copyFileSync("/bin/sleep", resolve);
    fs.chmodSync(resolve, 0o755);
    const host = spawn(resolve, ["600"], { stdio: "ignore" });
    try {
      await act("Soft Glow", "Install");
      const error = await waitFor("the error banner", errorBanner);
      assert.equal(error.summary, "Close DaVinci Resolve before installing or updating this plugin.");
      assert.match(error.details, /Close the running host applications before continuing: Resolve$/);
      await assertFocusRing(app, "//div[contains(@class, 'banner-error')]//summary", "ring-error-details");
      assert.equal((await rowOf(app, "Soft Glow")).state, "Not installed");
      assert.ok(!fs.existsSync(bundle("SoftGlow")));
    } finally {
      host.kill();
    }
    await new Promise((resolve) => host.once("exit", resolve));
    await act("Soft Glow", "Install", (r) => r.state === "Up to date");
    assert.equal(await errorBanner(), null, "a new action clears the error");

    // The open list now offers 3.0.0 as a downgrade, which asks first, and
    // nothing for the installed version.
    const versions = await app.waitForScript(
      "the open version list to show 3.1.0 as installed",
      `const list = document.querySelector("ul[aria-label='Versions']");
       const rows = list ? [...list.children].map((li) => li.innerText.trim().split("\\n")) : [];
       return rows.length === 2 && rows[0][0].includes("Installed") ? rows : null;`,
    );
    assert.match(versions[0][0], /^3\.1\.0 · Latest · Installed · /);
    assert.ok(!versions[0].includes("Install"), "no button on the installed version");
    assert.equal(versions[1].at(-1), "Downgrade");
    const calls = app.authorisationCalls().length;
    await app.click("//ul[@aria-label='Versions']/li[2]//button[normalize-space()='Downgrade']", "Downgrade");
    await app.waitForScript("the confirmation", "return document.querySelector(\"[role='alertdialog']\") !== null");
    await app.click("//button[normalize-space()='Cancel']", "Cancel");
    assert.equal(app.authorisationCalls().length, calls, "the press ran no action");
    await app.click(rowButton("Soft Glow", "Hide versions"));
    await app.waitForScript("the version list to close", "return !document.querySelector(\"ul[aria-label='Versions']\")");
  });

  step("installs a bundle folder and removes it again, from the keyboard", async () => {
    await act("Lens Warp", "Install", (r) => r.state === "Up to date");
    assert.equal(bundleVersion("LensWarp"), "1.0.0");

    const done = await actWithKeyboard(app, "Lens Warp", "Remove", (r) => r.state === "Not installed");
    assert.deepEqual(buttons(done), ["Versions", "Install"]);
    // The pressed button was disabled, and is gone now: the focus comes
    // back to the row's main button, not to the page.
    await waitForFocus(app, "Lens Warp: Install");
    assert.equal(await notice(), "Lens Warp removed.");
    assert.ok(!fs.existsSync(bundle("LensWarp")));
    assert.equal(record("com.vellmoor.sample.lenswarp", "LensWarp"), null);
    const looks = await recordedLooks(app);
    const labels = looks.map((l) => l.buttons.join(" | "));
    assert.ok(labels.includes("Versions | Removing… (disabled) | Reinstall (disabled)"), labels.join("\n"));
    assertRowHeldFocus(looks, "the row (shown)");
  });

  step("installs a beta, which stays newer than the catalog back on the stable channel", async () => {
    await chooseChannel("beta");
    await waitForRow(app, "Halation", "the beta version", (r) => r.version === "2.1.0-beta.1");
    assert.equal((await rowOf(app, "Film Grain")).version, "1.1.0 → 1.2.0", "plugins without a beta keep theirs");
    assert.equal(app.readSettings().channel, "beta");
    await act("Halation", "Install", (r) => r.state === "Up to date");
    assert.equal(bundleVersion("Halation"), "2.1.0-beta.1");

    await chooseChannel("stable");
    const halation = await waitForRow(app, "Halation", "the stable catalog", (r) => r.state === "Newer than the catalog");
    assert.equal(halation.version, "2.1.0-beta.1 → 2.0.1");
    assert.deepEqual(buttons(halation), ["Versions", "Remove"], "no primary action for a newer copy");

    assert.deepEqual(
      (await rows(app)).map((r) => [r.name, r.state]),
      [
        ["Film Grain", "Update available"],
        ["Halation", "Newer than the catalog"],
        ["Lens Warp", "Not installed"],
        ["Soft Glow", "Up to date"],
        ["Vignette", "Up to date"],
      ],
    );
    await app.screenshot("plugins-states", { top: true });
  });

  step("updates a plugin to the catalog's version", async () => {
    const done = await act("Film Grain", "Update", (r) => r.state === "Up to date");
    assert.equal(done.version, "1.2.0");
    assert.equal(await notice(), "Film Grain updated to 1.2.0.");
    assert.equal(bundleVersion("FilmGrain"), "1.2.0");
  });

  step("changes nothing when the administrator prompt is cancelled", async () => {
    app.authorisation({ MODE: "cancel" });
    try {
      await act("Film Grain", "Remove");
      const error = await waitFor("the error banner", errorBanner);
      assert.equal(error.summary, "The administrator prompt was cancelled. Nothing was changed.");
      assert.equal(error.details, "The plugin could not be removed: The administrator prompt was cancelled");
      assert.equal((await rowOf(app, "Film Grain")).state, "Up to date");
      assert.ok(fs.existsSync(bundle("FilmGrain")));
    } finally {
      app.authorisation({});
    }
  });

  step("logs every action in the Activity tab, failures with their details", async () => {
    await openTab(app, "Activity");
    const entries = await app.waitForScript(
      "the activity list",
      `const items = [...document.querySelectorAll("main > ul > li")];
       return items.length ? items.map((li) => ({
         heading: li.querySelector("p").textContent,
         summary: li.querySelectorAll("p")[1].textContent,
         details: li.querySelector("details") !== null,
       })) : null;`,
    );
    const stored = app.readDataFile("activity-log.json").entries.reverse();
    assert.equal(entries.length, stored.length);
    const expected = [
      ["uninstall", "Remove · Failed", "The administrator prompt was cancelled. Nothing was changed."],
      ["update", "Update", "Film Grain updated to 1.2.0."],
      ["install", "Install", "Halation 2.1.0-beta.1 installed."],
      ["uninstall", "Remove", "Lens Warp removed."],
      ["install", "Install", "Lens Warp 1.0.0 installed."],
      ["install", "Install", "Soft Glow 3.1.0 installed."],
      ["install", "Install · Failed", "Close DaVinci Resolve before installing or updating this plugin."],
      ["reinstall", "Reinstall", "Vignette 1.4.0 reinstalled."],
      ["adopt", "Adopt", "Vignette is now managed by this app."],
      ["downgrade", "Downgrade", "Film Grain downgraded to 1.1.0."],
      ["install", "Install", "Film Grain 1.2.0 installed."],
    ];
    assert.deepEqual(
      entries.map((e, i) => [stored[i].action, e.heading.split(" · ").slice(2).join(" · "), e.summary]),
      expected,
    );
    assert.deepEqual(
      entries.map((e) => e.details),
      expected.map(([, heading]) => heading.endsWith("Failed")),
      "only failures offer details",
    );
    assert.match(entries[0].heading, /· com\.vellmoor\.sample\.filmgrain · Remove · Failed$/);

    // The details of the refusal while Resolve ran.
    const failed = "(//main/ul/li)[7]";
    await app.click(`${failed}//summary[normalize-space()='Details']`, "Details");
    const details = await app.waitForScript(
      "the details",
      `const pre = document.querySelectorAll("main > ul > li")[6].querySelector("details[open] pre");
       return pre ? pre.textContent : null;`,
    );
    assert.equal(details, stored[6].details);
    assert.match(details, /Close the running host applications before continuing: Resolve$/);
    await app.screenshot("activity");
    await assertFocusRing(app, `${failed}//summary`, "ring-activity-details");
    await openTab(app, "Plugins");
  });

  step("shows the saved copy while the catalog server is down: install paused, remove still works", async () => {
    const port = app.catalog.port;
    await app.stopCatalogServer();
    await app.click(REFRESH, "Refresh");
    await app.waitForScript(
      "the offline banner",
      "return [...document.querySelectorAll('p')].some((p) => p.textContent.startsWith(arguments[0]))",
      OFFLINE,
    );
    const [offline] = (await banners(app)).filter((text) => text.startsWith(OFFLINE));
    assert.match(offline, /Install and update are paused until it loads again\. Remove still works\.$/);

    for (const plugin of await rows(app)) {
      assert.ok(!buttons(plugin).includes("Versions"), `${plugin.name} offers no version list`);
      for (const button of plugin.buttons.filter((b) => ["Install", "Update", "Reinstall"].includes(b.label))) {
        assert.deepEqual(button, { label: button.label, disabled: true, title: PAUSED }, plugin.name);
      }
    }
    assert.deepEqual((await rowOf(app, "Soft Glow")).buttons.find((b) => b.label === "Remove").disabled, false);
    await app.screenshot("plugins-offline", { top: true });

    // A paused button stays faint under the pointer.
    assert.ok(await app.execute("return matchMedia('(hover: hover)').matches"), "the pointer can hover");
    const paused = await app.hover(rowButton("Lens Warp", "Install"));
    await app.waitForScript("the pointer over Install", "return arguments[0].matches(':hover')", paused);
    await app.finishTransitions(paused);
    assert.equal(await app.execute("return getComputedStyle(arguments[0]).opacity", paused), "0.4");

    await assertFocusRing(app, rowButton("Soft Glow", "Remove"), "ring-row-quiet");
    await actWithKeyboard(app, "Soft Glow", "Remove", (r) => r.state === "Not installed");
    assert.ok(!fs.existsSync(bundle("SoftGlow")));
    assertRowHeldFocus(await recordedLooks(app), "the row (shown)");
    // Its paused Install is all the row has left: the focus goes to the row,
    // whose ring shows whole inside it, in either theme.
    await waitForFocus(app, "Soft Glow: the row");
    await assertRowRingWhole("Soft Glow", "plugins-offline-row-focus");

    // Refresh from the keyboard: while the list loads, the area around
    // Refresh holds the focus, never the page, and Refresh has it back once
    // the list is in.
    await app.startCatalogServer(port);
    await recordFocus(app);
    await pressWithKeyboard(app, REFRESH);
    await waitForRow(app, "Soft Glow", "install to be offered again", (r) =>
      r.buttons.some((b) => b.label === "Install" && !b.disabled),
    );
    assert.ok(!(await banners(app)).some((text) => text.startsWith(OFFLINE)));
    await app.waitForScript(
      "Refresh back",
      "return document.querySelector('header button:not(nav button)')?.textContent === 'Refresh'",
    );
    assertFocusHeld(await recordedFocus(app), "the Refresh area", "Refresh");
    await assertFocusRing(app, "//header//div[@class='refresh-area']", "ring-refresh-area");
  });

  // While an action ran, its disabled button could not keep the focus: the
  // row held it, never the page; `expected` says whether it showed there
  // (after a key press) or not (after a click).
  function assertRowHeldFocus(looks, expected) {
    const busy = looks.filter((l) => l.buttons.some((b) => b.includes("…") || b === "Remove (disabled)"));
    assert.ok(busy.length > 0, "the action was seen running");
    assert.deepEqual(
      [...new Set(busy.map((l) => l.focus))],
      [expected],
      looks.map((l) => `${l.buttons.join(" | ")}: ${l.focus}`).join("\n"),
    );
  }

  // The focus ring of the focused row of `name` shows whole and stands out,
  // in the light and the dark theme (see assertFocusRing). Saves the pictures
  // as <shot>-light.png and <shot>-dark.png; the focus stays.
  async function assertRowRingWhole(name, shot) {
    const li = await app.find(rowPath(name));
    await app.execute("arguments[0].scrollIntoView({ block: 'center' })", li);
    assert.ok(await app.execute("return arguments[0].matches(':focus-visible')", li), "the row shows its focus");
    await assertFocusRing(app, li, shot);
  }

  // The rows of the open version list, each as its lines of text.
  function versionRows() {
    return app.waitForScript(
      "the version list",
      `const list = document.querySelector("ul[aria-label='Versions']");
       return list && list.children.length ? [...list.children].map((li) => li.innerText.trim().split("\\n")) : null;`,
    );
  }

  // Chooses a release channel in Settings; the page then shows the Plugins tab.
  async function chooseChannel(channel) {
    await openTab(app, "Settings");
    const open = await app.execute(
      "return [...document.querySelectorAll('summary')].find((s) => s.textContent === 'Advanced').parentElement.open",
    );
    if (!open) await app.click("//summary[normalize-space()='Advanced']", "Advanced");
    await app.choose("release-channel", channel);
    await app.waitForScript(
      "the Plugins tab",
      `return document.querySelector("nav button[aria-current='page']")?.textContent === "Plugins"
          && document.querySelectorAll("main > ul > li").length === 5`,
    );
    await waitFor(`settings.json to hold ${channel}`, () => app.readSettings().channel === channel);
  }
});
