// The application's own update, from a loopback feed over HTTPS signed with a
// throw-away key: the banner, its dismissal kept across a restart, an update
// that fails, a close while the check waits for a feed that never answers,
// and a whole update that ends in the new release running in place of the
// old one.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { makeMinisignKey, makeTestCa, signFile, startFeedServer } from "./lib/feed.mjs";
import { processRuns, setting, TestApp, waitFor } from "./lib/harness.mjs";
import { assertFocusHeld, assertFocusRing, inEachTheme, journey, pressWithKeyboard, recordedFocus, recordFocus } from "./lib/page.mjs";

const BANNER = "//div[@role='status'][contains(., 'of this app is available.')]";
// The same in the page: the update banner, or undefined (the notice box is a
// status region too).
const UPDATE_BANNER = `[...document.querySelectorAll("[role='status']")].find((e) => e.textContent.includes("of this app is available."))`;

async function bannerText(app) {
  const banners = await app.findAll(`${BANNER}//p`);
  return banners.length ? banners[0].text() : null;
}

describe("app update", () => {
  let app;
  const step = journey(it, "update", () => app);
  let feed;
  let key;
  let work;
  let appimage;
  let release;

  before(async () => {
    // The program is started from a copy, as from an AppImage file, which
    // the update replaces.
    app = new TestApp({ name: "update" });
    work = path.join(app.root, "update");
    const tls = makeTestCa(path.join(work, "tls"));
    key = makeMinisignKey(path.join(work, "key"));
    feed = await startFeedServer(tls);

    appimage = path.join(app.root, "Applications", "Vellmoor_Plugins.AppImage");
    fs.mkdirSync(path.dirname(appimage), { recursive: true });
    fs.copyFileSync(setting("VLR_E2E_APP"), appimage);
    fs.chmodSync(appimage, 0o755);

    // The release: a program that records how it started.
    release = path.join(work, "Vellmoor_Plugins-0.6.0.AppImage");
    fs.copyFileSync(setting("VLR_E2E_RELEASE"), release);
    offer("0.6.0");

    app.options.program = appimage;
    app.options.env = {
      APPIMAGE: appimage,
      VLR_TEST_UPDATE_FEED: feed.url,
      VLR_TEST_UPDATE_PUBKEY: key.publicBase64,
      VLR_TEST_UPDATE_CA_FILE: tls.ca,
      VLR_E2E_ID: "com.vellmoor.pluginmanager",
      VLR_RELEASE_MARKER: path.join(work, "marker"),
    };
    await app.start();
  });

  after(async () => {
    await app?.stop();
    await feed?.stop();
  });

  function offer(version) {
    const signature = signFile(key, release, `timestamp:1\tfile:Vellmoor_Plugins-${version}.AppImage\tversion:${version}`);
    feed.offer({ version, file: release, signature });
  }

  step("offers the update in a banner that stays dismissed after a restart", async () => {
    await app.waitForScript(
      "the update offer in the footer",
      "return document.querySelector('footer')?.textContent.includes('App version 0.6.0 is available.')",
    );
    assert.equal(await bannerText(app), "Version 0.6.0 of this app is available.");
    await app.screenshot("update-banner");

    await app.click(`${BANNER}//button[normalize-space()='Dismiss']`, "Dismiss");
    await app.waitForScript("the banner to go", `return ${UPDATE_BANNER} === undefined`);

    await app.restart();
    await app.waitForScript(
      "the update offer in the footer after the restart",
      "return document.querySelector('footer')?.textContent.includes('App version 0.6.0 is available.')",
    );
    assert.equal(await bannerText(app), null, "the dismissed version brings no banner");

    // A newer release brings the banner back.
    offer("0.6.1");
    await app.restart();
    await app.waitForScript("the banner for 0.6.1", `return ${UPDATE_BANNER} !== undefined`);
    assert.equal(await bannerText(app), "Version 0.6.1 of this app is available.");
  });

  step("says why an update failed beside Update, which has the focus back", async () => {
    // A release whose signature is that of another file.
    const other = path.join(work, "other.AppImage");
    fs.writeFileSync(other, "not the release\n");
    feed.offer({
      version: "0.6.1",
      file: release,
      signature: signFile(key, other, "timestamp:1\tfile:Vellmoor_Plugins-0.6.1.AppImage\tversion:0.6.1"),
    });
    await app.restart();
    await app.waitForScript("the banner for 0.6.1", `return ${UPDATE_BANNER} !== undefined`);

    // From the keyboard: while the update runs the banner holds the focus,
    // never the page, and Update has it back when it has failed.
    await recordFocus(app);
    await pressWithKeyboard(app, `${BANNER}//button[normalize-space()='Update']`);
    const failure = await app.waitForScript(
      "the failure in the banner",
      `const banner = ${UPDATE_BANNER};
       const lines = banner ? banner.querySelectorAll("p") : [];
       return lines.length === 2 && !banner.querySelector("button").disabled ? lines[1].textContent : null;`,
    );
    assert.notEqual(failure, "");
    const footer = await app.execute(
      `const line = [...document.querySelectorAll("footer p")].find((p) => p.textContent === arguments[0]);
       return line ? line.closest("[aria-live]").getAttribute("aria-live") : null;`,
      failure,
    );
    assert.equal(footer, "off", "the footer shows it too, and leaves announcing it to the banner");
    assertFocusHeld(await recordedFocus(app), "the banner", "Update");
    await inEachTheme(app, (look) => app.screenshot(`update-failed-${look}`));

    // The controls of the banner and the footer, and the banner and the
    // footer themselves (which hold the focus while an update runs), show a
    // ring that stands out.
    for (const [control, shot] of [
      [`${BANNER}//button[normalize-space()='Update']`, "ring-banner-update"],
      [`${BANNER}//button[normalize-space()='Dismiss']`, "ring-banner-dismiss"],
      ["//footer//button[normalize-space()='Update']", "ring-footer-update"],
      [BANNER, "ring-banner"],
      ["//footer", "ring-footer"],
    ]) {
      await assertFocusRing(app, control, shot);
    }
  });

  step("a close during an unanswered check ends the program; a launch right after opens a window", async () => {
    // The feed takes the check the page makes as it starts and never answers
    // it; the check itself would give up only after half a minute or more.
    feed.stall(true);
    try {
      await app.restart();
      await waitFor("the page's update check to reach the feed", () => feed.stalled().length === 1);
      const first = fs.readFileSync(app.programPid, "utf8").trim();

      await app.quit();
      await app.launch();
      const second = fs.readFileSync(app.programPid, "utf8").trim();
      assert.notEqual(second, first, "the launch right after the close runs a program of its own");
      await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");

      // The first program has ended without an answer to its check: it
      // closed the connection as it ended.
      await waitFor(`the first program (process ${first}) to end`, () => !processRuns(first));
      await waitFor("the first check's connection to close", () => feed.stalled()[0]);
      assert.ok(processRuns(second), "the second program still runs");
    } finally {
      feed.stall(false);
    }
  });

  step("installs the update and restarts into the new release", async () => {
    // 0.6.0 was dismissed above: the footer still offers it.
    offer("0.6.0");
    await app.restart();
    await app.click("//footer//button[normalize-space()='Update']", "Update in the footer");

    const marker = path.join(work, "marker");
    await waitFor("the new release to start", () => fs.existsSync(marker) && fs.readFileSync(marker, "utf8"));
    assert.equal(fs.readFileSync(marker, "utf8"), "release 0.6.0 primary");
    assert.ok(fs.readFileSync(appimage).equals(fs.readFileSync(release)), "the AppImage file holds the release");
    assert.equal(fs.statSync(appimage).mode & 0o777, 0o755, "the AppImage file keeps its mode");
    await app.quit();
  });
});
