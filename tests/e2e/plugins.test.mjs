// The Plugins tab as a user walks through it, in one application session: the
// list with each state, the version list, the release channel, and the
// saved copy of the catalog while its server is down.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { TestApp } from "./lib/harness.mjs";
import { banners, openTab, rowButton, rowOf, rows, waitForRow } from "./lib/page.mjs";

const OFFLINE = "Couldn't load the catalog. Showing the copy saved ";
const PAUSED = "Paused until the catalog loads";

describe("plugins", () => {
  let app;
  before(async () => {
    app = await TestApp.start({ name: "plugins", unmanaged: true, paceMs: 250, downloadMs: 1500 });
  });
  after(async () => {
    await app?.stop();
  });

  it("lists the catalog's plugins with their states, icons and versions", async () => {
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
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
    await app.screenshot("plugins");
  });

  it("lists every version of a plugin with its date and notes", async () => {
    await app.click(rowButton("Film Grain", "Versions"));
    const versions = await app.waitForScript(
      "the version list",
      `const list = document.querySelector("ul[aria-label='Versions']");
       return list && list.children.length ? [...list.children].map((li) => li.innerText.trim().split("\\n")) : null;`,
    );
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
    await app.screenshot("versions");
    await app.click(rowButton("Film Grain", "Hide versions"));
    await app.waitForScript("the version list to close", "return !document.querySelector(\"ul[aria-label='Versions']\")");
  });

  it("switches to the beta channel and shows its pre-release", async () => {
    await openTab(app, "Settings");
    await app.click("//summary[normalize-space()='Advanced']", "Advanced");
    await app.click("//select[@id='release-channel']/option[@value='beta']", "the beta channel");
    await openTabShown(app, "Plugins");
    const halation = await waitForRow(app, "Halation", "the beta version", (r) => r.version === "2.1.0-beta.1");
    assert.equal(halation.state, "Not installed");
    assert.equal((await rowOf(app, "Film Grain")).version, "1.2.0", "plugins without a beta keep their version");
    assert.equal(app.readSettings().channel, "beta");

    await openTab(app, "Settings");
    await app.click("//summary[normalize-space()='Advanced']", "Advanced");
    await app.click("//select[@id='release-channel']/option[@value='stable']", "the stable channel");
    await openTabShown(app, "Plugins");
    await waitForRow(app, "Halation", "the stable version", (r) => r.version === "2.0.1");
  });

  it("shows the saved copy, with install and update paused, while the catalog server is down", async () => {
    const port = app.catalog.port;
    await app.stopCatalogServer();
    await app.click("//header//button[normalize-space()='Refresh']", "Refresh");
    await app.waitForScript(
      "the offline banner",
      "return [...document.querySelectorAll('p')].some((p) => p.textContent.startsWith(arguments[0]))",
      OFFLINE,
    );
    const [offline] = (await banners(app)).filter((text) => text.startsWith(OFFLINE));
    assert.match(offline, /Install and update are paused until it loads again\. Remove still works\.$/);

    const list = await rows(app);
    for (const plugin of list.filter((r) => r.name !== "Vignette")) {
      const install = plugin.buttons.find((b) => b.label === "Install");
      assert.deepEqual(install, { label: "Install", disabled: true, title: PAUSED }, plugin.name);
      assert.ok(!plugin.buttons.some((b) => b.label === "Versions"), `${plugin.name} offers no version list`);
    }
    assert.deepEqual(
      (await rowOf(app, "Vignette")).buttons,
      [{ label: "Adopt", disabled: false, title: "Keep the copy on disk and manage it here" }],
      "adopting needs no catalog",
    );
    await app.screenshot("plugins-offline");

    await app.startCatalogServer(port);
    await app.click("//header//button[normalize-space()='Refresh']", "Refresh");
    await waitForRow(app, "Film Grain", "install to be offered again", (r) =>
      r.buttons.some((b) => b.label === "Install" && !b.disabled),
    );
    assert.ok(!(await banners(app)).some((text) => text.startsWith(OFFLINE)));
  });
});

// After a successful catalog or channel change the page shows the Plugins tab.
async function openTabShown(app, label) {
  await app.waitForScript(
    `the ${label} tab`,
    `return document.querySelector("nav button[aria-current='page']")?.textContent === arguments[0]
        && document.querySelectorAll("main > ul > li").length > 0`,
    label,
  );
}
