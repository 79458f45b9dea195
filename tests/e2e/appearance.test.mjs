// Journeys that need no plugin action: the theme, the open-source licences,
// the focus rings of Settings, a second launch that brings the window
// forward (on X11, and again under a Wayland compositor), and long lines of
// error details in the banner and in the Activity tab.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, it } from "node:test";

import { NestedCompositor } from "./lib/compositor.mjs";
import { setting, TestApp, waitFor } from "./lib/harness.mjs";
import { assertFocusRing, inEachTheme, journey } from "./lib/page.mjs";

const LIGHT = { surface: "rgb(255, 255, 255)", ink: "rgb(23, 23, 26)" };
const DARK = { surface: "rgb(24, 24, 27)", ink: "rgb(236, 236, 239)" };

const LOOK = `
  const body = getComputedStyle(document.body);
  return {
    theme: document.documentElement.getAttribute("data-theme"),
    surface: body.backgroundColor,
    ink: body.color,
  };`;

// Another window takes the focus; then the program is started a second time
// from that window, as a desktop's launcher starts it (with the launch's
// startup id or activation token): it hands over to the running instance
// and ends, and the first window takes the focus back, still the only one.
async function bringsTheWindowForward(app) {
  const hasFocus = "return document.hasFocus()";
  await app.waitForScript("the window to have the focus", hasFocus);

  const taker = spawn(setting("VLR_E2E_FOCUS_TAKER"), [setting("VLR_E2E_APP"), "--ignored", "/some/file"], {
    env: app.env,
    stdio: ["pipe", "pipe", "inherit"],
  });
  const said = [];
  readline.createInterface({ input: taker.stdout }).on("line", (line) => said.push(line));
  const exited = new Promise((resolve) => taker.once("exit", resolve));
  try {
    await waitFor("the other window to take the focus", () => said.includes("ready"));
    await app.waitForScript("the window to lose the focus", "return !document.hasFocus()");

    taker.stdin.write("launch\n");
    const end = await waitFor("the second launch to end", () =>
      said.find((line) => line.startsWith("exited ") || line.startsWith("failed ")),
    );
    assert.equal(end, "exited 0", "the second launch hands over and ends with status 0");

    await app.waitForScript("the first window to take the focus back", hasFocus);
    assert.equal((await app.session.windowHandles()).length, 1, "no second window");
  } finally {
    taker.kill();
    await exited;
  }
}

describe("appearance", () => {
  let app;
  const step = journey(it, "appearance", () => app);
  before(async () => {
    app = await TestApp.start({ name: "appearance" });
  });
  after(async () => {
    await app?.stop();
  });

  async function openSettings() {
    await app.click("//nav//button[normalize-space()='Settings']", "the Settings tab");
    await app.waitForScript("the Appearance section", "return document.getElementById('appearance') !== null");
  }

  async function chooseTheme(value, colours) {
    await app.choose("appearance", value);
    const look = await app.waitForScript(
      `the ${value} look`,
      `const look = (() => {${LOOK}})();
       return look.surface === arguments[0] && look.ink === arguments[1] ? look : null;`,
      colours.surface,
      colours.ink,
    );
    await waitFor(`settings.json to store ${value}`, () => app.readSettings().theme === value);
    return look;
  }

  step("recolours the page at once for each theme and keeps the choice", async () => {
    await openSettings();
    const start = await app.execute(LOOK);
    assert.equal(start.theme, null, "the stored theme is system: the page follows the desktop");
    assert.deepEqual({ surface: start.surface, ink: start.ink }, LIGHT);
    await app.screenshot("settings-light");

    assert.equal((await chooseTheme("dark", DARK)).theme, "dark");
    await app.screenshot("settings-dark");
    assert.equal((await chooseTheme("light", LIGHT)).theme, "light");
    assert.equal((await chooseTheme("system", LIGHT)).theme, null);

    await chooseTheme("dark", DARK);
    await app.restart();
    const restarted = await app.waitForScript(
      "the stored dark theme after a restart",
      `const look = (() => {${LOOK}})(); return look.theme === "dark" ? look : null;`,
    );
    assert.deepEqual({ surface: restarted.surface, ink: restarted.ink }, DARK);
    await openSettings();
    assert.equal(await app.execute("return document.getElementById('appearance').value"), "dark");
  });

  step("shows the open-source licences of the build", async () => {
    await openSettings();
    const summary = await app.find("//summary[normalize-space()='Open-source licenses']");
    await summary.click();
    const notices = await app.waitForScript(
      "the licence text",
      `const block = [...document.querySelectorAll("details pre")].find((pre) =>
         pre.closest("details").querySelector("summary").textContent === "Open-source licenses");
       const text = block ? block.textContent : "";
       return text && text !== "Loading…" ? text : null;`,
    );
    assert.notEqual(
      notices,
      "The license list is generated when the app is built, and this build does not have one.",
    );
    assert.match(notices, /react/i, "the page's own packages are listed");
    assert.match(notices, /webkit/i, "the native libraries are listed");
    const height = await app.execute(
      `return [...document.querySelectorAll("details pre")].pop().getBoundingClientRect().height`,
    );
    assert.ok(height <= 320, `the notices block stays at most 320 px high (${height})`);
    await app.screenshot("settings-licences");
  });

  step("shows a ring that stands out around each kind of focused control in Settings", async () => {
    await openSettings();
    const advanced = "//summary[normalize-space()='Advanced']";
    if (!(await app.execute("return document.querySelector('details.advanced').open"))) {
      await app.click(advanced, "Advanced");
    }
    const failures = [];
    for (const [control, shot] of [
      ["//select[@id='appearance']", "ring-theme-select"],
      ["//section[@aria-labelledby='support-heading']//button", "ring-inline-link"],
      // Links inside wrapped text, the second followed by a full stop.
      ["//button[normalize-space()='Software License Agreement']", "ring-license-link"],
      ["//button[normalize-space()='Privacy Policy']", "ring-privacy-link"],
      ["//summary[normalize-space()='Open-source licenses']", "ring-summary"],
      [advanced, "ring-advanced"],
      ["//select[@id='release-channel']", "ring-channel-select"],
      ["//input[@id='catalog-source']", "ring-catalog-field"],
      ["//button[normalize-space()='Save']", "ring-save"],
      ["//button[normalize-space()='Use default']", "ring-use-default"],
      ["//button[normalize-space()='Turn off']", "ring-turn-off"],
    ]) {
      // Every control is measured, so that one failure shows them all.
      await assertFocusRing(app, control, shot).catch((error) => failures.push(error.message));
    }
    assert.deepEqual(failures, []);
  });

  step("brings the window forward when the program is started a second time", () => bringsTheWindowForward(app));

  step("keeps a long unbroken line of details and its scrollbar inside the error banner and the activity entry, and breaks a path after a slash and never after a hyphen", async () => {
    // A catalog address with a long unbroken path, which the error's details
    // repeat, and a logged failure whose details hold a long unbroken line;
    // both paths hold hyphens.
    const long = "x".repeat(400);
    await app.quit();
    app.writeSettings({
      ...app.readSettings(),
      catalogUrl: new URL(`${long}/vellmoor-plugins-catalog/index.json`, app.catalog.url).href,
    });
    const entry = (summary, details) => ({
      at: "2026-03-01T10:00:00Z",
      pluginId: "com.vellmoor.sample.filmgrain",
      action: "install",
      outcome: "failed",
      version: null,
      summary,
      details,
    });
    fs.writeFileSync(
      path.join(app.dataDir, "activity-log.json"),
      JSON.stringify({
        entries: [
          entry(
            "The bundle could not be moved into place.",
            "The bundle could not be moved into place: /home/editor/.local/share/resolve-plugins/" +
              `${"film-grain-pro-edition/".repeat(12)}Film-Grain.ofx.bundle/Contents/Linux-x86-64/Film-Grain.ofx: ` +
              "Permission denied",
          ),
          entry("The download failed.", "Short details that wrap."),
          entry("The download failed.", `The package could not be downloaded: ${long}`),
        ],
      }),
    );
    await app.launch();

    // Where the open details text lies: the part of its box (scrollbar
    // included) outside the content box of `container`, and whether it has
    // a line to scroll sideways.
    const measure = (container) =>
      app.execute(
        `const box = document.querySelector(arguments[0]);
         const pre = box.querySelector("details[open] pre");
         if (!pre) return null;
         const outer = box.getBoundingClientRect(), inner = pre.getBoundingClientRect();
         const style = getComputedStyle(box);
         const px = (name) => parseFloat(style[name]);
         return {
           scrolls: pre.scrollWidth > pre.clientWidth,
           below: inner.bottom - (outer.bottom - px("borderBottomWidth") - px("paddingBottom")),
           right: inner.right - (outer.right - px("borderRightWidth") - px("paddingRight")),
         };`,
        container,
      );
    // Where the open details text in `container` ends a line between two
    // characters that are not spaces: the character before the break, with
    // the text around it.
    const breaksInWords = (container) =>
      app.execute(
        `const pre = document.querySelector(arguments[0]).querySelector("details[open] pre");
         const chars = [];
         const walker = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
         for (let node = walker.nextNode(); node; node = walker.nextNode()) {
           for (let i = 0; i < node.data.length; i++) chars.push([node, i]);
         }
         // (A character just after a line break can also give an empty box
         // at the end of the line before.)
         const top = ([node, i]) => {
           const range = document.createRange();
           range.setStart(node, i);
           range.setEnd(node, i + 1);
           return [...range.getClientRects()].filter((box) => box.width > 0).at(-1).top;
         };
         const text = pre.textContent;
         return chars.flatMap((char, k) =>
           /\\S/.test(text[k]) && /\\S/.test(text[k + 1] ?? " ") && top(char) !== top(chars[k + 1])
             ? [{ before: text[k], around: text.slice(Math.max(0, k - 12), k + 12) }] : []);`,
        container,
      );
    // Opens the details inside the element at the XPath `toggle`, checks that
    // their text stays inside the box `container`, scrollbar included
    // (`inside` says so when it fails), and that it is wider than the box
    // (`wider`: a line that cannot wrap) or, without `wider`, wraps inside
    // its path, after a "/" only; that no line ends after a hyphen; and takes
    // the screenshot `shot`.
    const checkDetails = async (toggle, container, shot, wider, inside) => {
      await app.click(`${toggle}//summary[normalize-space()='Details']`, "Details");
      await app.waitForScript("the details", `return document.querySelector(arguments[0]) !== null`, "details[open] pre");
      const box = await measure(container);
      assert.equal(box.scrolls, wider !== null, wider ?? "the path wraps instead of scrolling sideways");
      assert.deepEqual({ below: Math.max(0, box.below), right: Math.max(0, box.right) }, { below: 0, right: 0 },
        `${inside} (${JSON.stringify(box)})`);
      const breaks = await breaksInWords(container);
      assert.deepEqual(breaks.filter((b) => b.before === "-"), [], "no line ends after a hyphen");
      if (wider === null) {
        assert.ok(breaks.length > 0, "the path breaks over several lines");
        assert.deepEqual(breaks.filter((b) => b.before !== "/"), [], "the path breaks after a \"/\" only");
      }
      await app.screenshot(shot);
    };

    await app.waitForScript("the error banner", "return document.querySelector('.banner-error') !== null");
    await assertFocusRing(app, "//button[normalize-space()='Try again']", "ring-try-again");
    await checkDetails("//div[contains(@class, 'banner-error')]", ".banner-error", "error-details",
      "the address is wider than the banner", "the details and their scrollbar stay inside the banner");

    await app.click("//nav//button[normalize-space()='Activity']", "the Activity tab");
    await app.waitForScript("the activity list", "return document.querySelectorAll('main > ul > li').length === 3");
    await checkDetails("//main/ul/li[1]", "main > ul > li", "activity-details",
      "the logged line is wider than the entry", "the details and their scrollbar stay above the separator");
    await checkDetails("//main/ul/li[3]", "main > ul > li:nth-child(3)", "activity-path",
      null, "the details and their scrollbar stay inside the entry");
    await inEachTheme(app, (look) => app.screenshot(`activity-path-${look}`));
  });
});

// Under Wayland a window takes the focus from another only with an
// activation token from a user's action: the second launch's token has to
// reach the running instance. mutter, nested in the test display, offers
// xdg-activation and asks for such tokens.
describe("appearance under Wayland", () => {
  let compositor;
  let app;
  const step = journey(it, "appearance-wayland", () => app);
  before(async () => {
    compositor = await NestedCompositor.start();
    if (compositor.skip) return;
    app = await TestApp.start({ name: "appearance-wayland", env: compositor.env });
  });
  after(async () => {
    await app?.stop();
    if (!compositor?.skip) await compositor?.stop();
  });

  step("brings the window forward when the program is started a second time", async (t) => {
    if (compositor.skip) {
      t.skip(compositor.skip);
      return;
    }
    await bringsTheWindowForward(app);
  });
});
