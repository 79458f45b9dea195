// Where the web view keeps the page's data. When its folder, or the data
// folder it sits beside, belongs to another account, the program says so on
// standard error and the window runs keeping nothing: nothing is written
// into that folder, nor into the web view's default folder (the same path),
// and the page still works. Another account's folder needs root to make
// (chown to nobody); without root the journey is skipped.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";

import { TestApp } from "./lib/harness.mjs";

const WEB_FOLDER = "com.vellmoor.pluginmanager";
const asRoot = process.getuid?.() === 0;

// Gives `folder` to the account nobody, as another user's.
function giveAway(folder, mode) {
  execFileSync("chown", ["nobody", folder]);
  fs.chmodSync(folder, mode);
}

// Every path below `folder`, relative to it.
function contents(folder) {
  return fs.readdirSync(folder, { recursive: true }).sort();
}

// Starts the program on a data home prepared by `prepare`, checks that the
// page's storage works, ends the program and answers what it said about
// the web view's data.
async function runKeepingNothing(name, prepare, checkPage) {
  const app = await TestApp.start({ name, beforeLaunch: prepare });
  try {
    await checkPage(app);
    // Local storage works for the page's life.
    assert.equal(
      await app.execute(
        "localStorage.setItem('dismissedAppUpdate', '9.9.9'); return localStorage.getItem('dismissedAppUpdate')",
      ),
      "9.9.9",
    );
    await app.quit();
    await app.waitForProgramEnd();
    const said = fs
      .readFileSync(app.log, "utf8")
      .split("\n")
      .filter((line) => line.includes("web view"));
    return { app, said };
  } catch (error) {
    await app.stop({ keep: true });
    throw error;
  }
}

describe("web data", { skip: asRoot ? false : "needs root to make a folder of another account" }, () => {
  it("another account's web view folder: nothing is written into it, and the list shows", async () => {
    let folder;
    const { app, said } = await runKeepingNothing(
      "web-data-foreign",
      (a) => {
        folder = path.join(a.dataHome, WEB_FOLDER);
        fs.mkdirSync(folder);
        giveAway(folder, 0o777);
      },
      (a) => a.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5"),
    );
    try {
      assert.deepEqual(contents(folder), [], "nothing was written into the other account's folder");
      const status = fs.statSync(folder);
      assert.equal(status.uid, Number(execFileSync("id", ["-u", "nobody"]).toString().trim()));
      assert.equal(status.mode & 0o7777, 0o777, "nothing was changed through it");
      assert.deepEqual(said, [
        `The web view keeps nothing between runs: The web view's data folder ${folder} belongs to another ` +
          `account, "nobody" (uid ${status.uid})`,
      ]);
    } finally {
      await app.stop();
    }
  });

  it("a refused data folder: the web view's folder beside it is never made, and the page works", async () => {
    let dataDir;
    const { app, said } = await runKeepingNothing(
      "web-data-refused",
      (a) => {
        dataDir = a.dataDir;
        giveAway(dataDir, 0o755);
      },
      async (a) => {
        const details = await a.waitForScript(
          "the error banner",
          "return document.querySelector('.banner-error pre')?.textContent ?? null",
        );
        assert.match(details, /belongs to another account, "nobody"/);
      },
    );
    try {
      assert.ok(!fs.existsSync(path.join(app.dataHome, WEB_FOLDER)), "the web view's folder was not made");
      assert.deepEqual(contents(dataDir), ["settings.json"], "nothing was written into the data folder");
      const uid = fs.statSync(dataDir).uid;
      assert.deepEqual(said, [
        `The web view keeps nothing between runs: The data folder ${dataDir} belongs to another account, ` +
          `"nobody" (uid ${uid})`,
      ]);
    } finally {
      await app.stop();
    }
  });
});
