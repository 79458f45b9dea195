// Page calls of every kind from several loops in the page at once, with the
// script engine collecting far more often than it would (JSC_ options in the
// program's environment), while installs wait at the stand-in prompt, tabs
// change and the page is reloaded; then a quiet spell of more than ten
// seconds, the prompts cancelled together, and more page calls one by one.
// Round after round the program stays up and answers every call, the page
// that made a call gets its answer and no other, and at the end the program
// closes with its window as it should.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { processRuns, TestApp, waitFor } from "./lib/harness.mjs";
import { journey, openTab, rowButton, waitForRow } from "./lib/page.mjs";
import { answerPromptsTogether, endWithPromptsReleased, programProcesses } from "./lib/prompts.mjs";

// The page's loops that call at the same time.
const LOOPS = 6;
// How long they run before and after the reload in each round.
const LOOP_MS = 6000;
// The spell without page calls: longer than the ten seconds after which the
// web view makes its script context anew.
const QUIET_MS = 12000;
const ROUNDS = 3;
// The script engine collects after every thousand slow-path allocations
// instead of waiting for its heap to grow: what a bad free of the engine's
// memory leads to shows within seconds instead of minutes.
const ENGINE_OPTIONS = { JSC_slowPathAllocsBetweenGCs: "1000" };

// The plugin held at the prompt before the reload (its answer then has no
// page to go to) and the one held after it (its answer reaches the page).
const BEFORE_RELOAD = ["Film Grain", "com.vellmoor.sample.filmgrain"];
const AFTER_RELOAD = ["Halation", "com.vellmoor.sample.halation"];
const CANCELLED = "The administrator prompt was cancelled. Nothing was changed.";

// Installs in the page `window.__stressKit`: every kind of call the page
// makes, with harmless arguments (settings written with the values they
// have), each with what it must answer; run(k) makes call k and resolves to
// null, or to what went wrong. Kinds marked `rare` start a process of the
// desktop's (the address opener), so the loops make them only now and then.
const STRESS_KIT = `
  const catalogUrl = arguments[0];
  const I = window.__VLR_INTERNALS__;
  const record = (text) => {
    try {
      const value = JSON.parse(text);
      return value && typeof value.summary === "string" ? value : null;
    } catch {
      return null;
    }
  };
  const isNull = (v) => v === null;
  const kinds = [
    { cmd: "dashboard_state", ok: (v) => Array.isArray(v?.plugins) && v.plugins.length === 5 },
    { cmd: "plugin_versions", args: { pluginId: "com.vellmoor.sample.filmgrain" }, ok: (v) => Array.isArray(v) && v.length === 3 },
    { cmd: "activity_log", ok: (v) => Array.isArray(v) },
    { cmd: "app_update_status", ok: (v) => v?.status === "notConfigured" },
    // One update install runs at a time: the loops' calls overlap.
    { cmd: "install_app_update", ok: (v) => v?.installed === false &&
        ["No update feed is configured.", "An update is already being installed."].includes(v.message) },
    { cmd: "open_release_notes", args: { pluginId: "com.vellmoor.sample.halation" },
      fails: (e) => record(e)?.summary === "This version has no release notes link." },
    { cmd: "open_release_notes", args: { pluginId: "com.vellmoor.sample.missing" }, fails: (e) => record(e) !== null },
    { cmd: "set_catalog_url", args: { url: catalogUrl }, ok: isNull },
    { cmd: "set_channel", args: { channel: "stable" }, ok: isNull },
    { cmd: "preferences", ok: (v) => v?.theme === "system" && v.developerMode === true },
    { cmd: "set_theme", args: { theme: "system" }, ok: isNull },
    { cmd: "set_developer_mode", args: { enabled: true }, ok: isNull },
    { cmd: "apply_plugin_action", args: { action: "install", version: null },
      fails: (e) => typeof e === "string" && e.startsWith("invalid args \`pluginId\` for command \`apply_plugin_action\`") },
    { cmd: "plugin:event|listen", listen: true },
    { cmd: "plugin:opener|open_url", args: { url: "file:///" }, fails: (e) => e === "Not allowed to open url file:///" },
    { cmd: "plugin:opener|open_url", args: { url: "mailto:stress@localhost" }, ok: isNull, rare: true },
  ];
  const pending = new Map();
  let serial = 0;
  const call = async (cmd, args) => {
    const id = ++serial;
    pending.set(id, cmd);
    try {
      return await I.invoke(cmd, args ?? {});
    } finally {
      pending.delete(id);
    }
  };
  async function run(k) {
    const kind = kinds[k];
    const what = kind.cmd + " " + JSON.stringify(kind.args ?? {});
    try {
      if (kind.listen) {
        const handler = I.transformCallback(() => {});
        const eventId = await call("plugin:event|listen", { event: "plugin-progress", target: { kind: "Any" }, handler });
        if (typeof eventId !== "number") return what + " answered " + JSON.stringify(eventId);
        window.__VLR_EVENT_INTERNALS__.unregisterListener("plugin-progress", eventId);
        const stopped = await call("plugin:event|unlisten", { event: "plugin-progress", eventId });
        return stopped === null ? null : "unlisten answered " + JSON.stringify(stopped);
      }
      const value = await call(kind.cmd, kind.args);
      return kind.ok?.(value) ? null : what + " answered " + JSON.stringify(value);
    } catch (error) {
      return kind.fails?.(error) ? null : what + " failed with " + JSON.stringify(String(error));
    }
  }
  window.__stressKit = { kinds, run, pending };
  return kinds.length;`;

// Starts the loops in the page (see STRESS_KIT); their record is
// window.__stress.
const START_LOOPS = `
  const kit = window.__stressKit;
  const S = (window.__stress = { stop: false, calls: 0, faults: [], finished: false });
  const loop = async (n) => {
    for (let i = n; !S.stop; i++) {
      const k = i % kit.kinds.length;
      if (kit.kinds[k].rare && i % (kit.kinds.length * 8) >= kit.kinds.length) continue;
      const fault = await kit.run(k);
      S.calls++;
      if (fault && S.faults.length < 20) S.faults.push(fault);
    }
  };
  Promise.all(Array.from({ length: arguments[0] }, (_, n) => loop(n * 5))).then(() => { S.finished = true; });
  return true;`;

describe("call stress", () => {
  let app;
  let pid;
  const gates = [];
  const step = journey(it, "call-stress", () => app);
  before(async () => {
    app = new TestApp({ name: "call-stress" });
    // The desktop's handler of the addresses that the page opens: a script
    // that notes them, so that no call reaches a real mail program or
    // browser.
    const opened = path.join(app.root, "opened.txt");
    const opener = path.join(app.root, "record-open");
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    const config = path.join(app.root, "config");
    fs.mkdirSync(config);
    fs.writeFileSync(
      path.join(config, "mimeapps.list"),
      "[Default Applications]\n" +
        ["mailto", "http", "https"].map((scheme) => `x-scheme-handler/${scheme}=vlr-stress-opener.desktop\n`).join(""),
    );
    const applications = path.join(app.dataHome, "applications");
    fs.mkdirSync(applications, { recursive: true });
    fs.writeFileSync(
      path.join(applications, "vlr-stress-opener.desktop"),
      "[Desktop Entry]\nType=Application\nName=Address recorder\nNoDisplay=true\n" +
        `Exec=${opener} %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/http;x-scheme-handler/https;\n`,
    );
    app.options.env = { ...ENGINE_OPTIONS, XDG_CONFIG_HOME: config };
    await app.start();
    pid = fs.readFileSync(app.programPid, "utf8").trim();
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
  });
  after(() => endWithPromptsReleased(app, gates));

  // What the program wrote that tells of a crash of its own or of its web
  // process (which the shell reloads the page after).
  const crashes = () =>
    fs
      .readFileSync(app.log, "utf8")
      .split("\n")
      .filter((line) => /panic|Segmentation|Aborted|crashed|stopped working|AddressSanitizer|runtime error/.test(line));

  function assertAlive(what) {
    assert.ok(processRuns(pid), `${what}: the program runs\n--- program output ---\n${app.logTail()}`);
    assert.deepEqual(crashes(), [], `${what}: no crash`);
  }

  async function startLoops(what) {
    await app.waitForScript(`${what}: the page's script interface`, "return !!window.__VLR_INTERNALS__");
    await app.execute(STRESS_KIT, app.catalog.url);
    await app.execute(START_LOOPS, LOOPS);
  }

  // Stops the loops of the page and waits until each has its last answer.
  async function stopLoops(what) {
    await app.execute("window.__stress.stop = true");
    const record = await waitFor(`${what}: every loop's last answer`, async () => {
      const seen = await app.execute(
        `const S = window.__stress;
         return S.finished ? { calls: S.calls, faults: S.faults } : [...window.__stressKit.pending.values()];`,
      );
      if (Array.isArray(seen)) throw new Error(`still waiting for ${JSON.stringify(seen)}`);
      return seen;
    });
    assert.deepEqual(record.faults, [], `${what}: every call answered as it should`);
    assert.ok(record.calls > 0, `${what}: the loops made calls`);
    return record.calls;
  }

  async function holdInstall([name], what) {
    await app.click(rowButton(name, "Install"), `${what}: Install of ${name}`);
    await waitForRow(app, name, `${what}: its prompt`, (r) => r.buttons.some((b) => b.label === "Waiting for approval…"));
  }

  async function switchTabs(what) {
    for (const label of ["Activity", "Settings", "Plugins", "Activity", "Plugins"]) {
      await openTab(app, label).catch((error) => {
        error.message = `${what}: ${error.message}`;
        throw error;
      });
    }
  }

  // The installs of `pluginId` cancelled so far (nothing else the journey
  // does is logged: the loops' plugin action is refused before it runs, for
  // want of a plugin).
  const cancelled = (pluginId) =>
    (app.readDataFile("activity-log.json")?.entries ?? []).filter(
      (e) => e.pluginId === pluginId && e.action === "install" && e.outcome === "failed" && e.summary === CANCELLED,
    ).length;

  async function round(n) {
    const what = `round ${n}`;
    const gate = path.join(app.root, `prompts-${n}`);
    fs.mkdirSync(gate);
    gates.push(gate);
    app.authorisation({ MODE: "cancel", GATE: gate });

    // Loops, an install held at its prompt, tab changes; then the page is
    // reloaded while all of it goes on.
    await startLoops(what);
    await holdInstall(BEFORE_RELOAD, what);
    await switchTabs(what);
    await sleep(LOOP_MS / 2);
    await app.session.call("POST", "/refresh", {});
    await app.waitForScript(`${what}: the reloaded plugin list`, "return document.querySelectorAll('main > ul > li').length === 5");

    // The same in the new page, with a second install held.
    await startLoops(`${what}, reloaded`);
    await holdInstall(AFTER_RELOAD, what);
    await switchTabs(`${what}, reloaded`);
    await sleep(LOOP_MS / 2);
    const calls = await stopLoops(what);
    assertAlive(`${what}, after ${calls} calls of the reloaded page's loops`);

    // No page call for a while; then both prompts are cancelled at once.
    await sleep(QUIET_MS);
    await answerPromptsTogether(gate, 2, what);
    await waitFor(`${what}: both cancellations in the activity log`, () =>
      [BEFORE_RELOAD, AFTER_RELOAD].every(([, id]) => cancelled(id) === n),
    );
    // The page that made the second install gets its answer.
    for (const [name] of [BEFORE_RELOAD, AFTER_RELOAD]) {
      await waitForRow(app, name, `${what}: Install offered again`, (r) =>
        r.buttons.some((b) => b.label === "Install" && !b.disabled),
      );
    }

    // After the answers, calls one at a time: each one is answered, and the
    // program is still there after each.
    const kinds = await app.execute(STRESS_KIT, app.catalog.url);
    for (let pass = 0; pass < 2; pass++) {
      for (let k = 0; k < kinds; k++) {
        const fault = await app.execute("return window.__stressKit.run(arguments[0])", k);
        assert.equal(fault, null, `${what}: call ${pass * kinds + k + 1} after the answers`);
        assertAlive(`${what}: call ${pass * kinds + k + 1} after the answers`);
      }
    }
  }

  step("page calls of every kind, held installs, reloads and quiet spells leave the program answering", async () => {
    try {
      for (let n = 1; n <= ROUNDS; n++) await round(n);
    } catch (error) {
      // What a program that went down wrote last is in the log by now.
      await sleep(1000);
      error.message += `\n(the program ${processRuns(pid) ? "still runs" : "has ended"})`;
      if (!error.message.includes("--- program output ---")) {
        error.message += `\n--- program output ---\n${app.logTail()}`;
      }
      throw error;
    }
    // The addresses opened went to the recorder alone.
    const opened = fs.readFileSync(path.join(app.root, "opened.txt"), "utf8").split("\n").filter(Boolean);
    assert.ok(opened.length > 0);
    assert.deepEqual([...new Set(opened)], ["mailto:stress@localhost"]);
  });

  step("closes with its window without a fault", async () => {
    await app.quit();
    await waitFor("the program to end", () => programProcesses(app).length === 0);
    assert.deepEqual(crashes(), []);
  });
});
