// Page calls answered long after they were made: installs wait at the
// authorisation prompt, each started well after the one before and each
// held for longer than the web view keeps a page call's script context to
// itself, then all of them are refused at the same moment. Round after
// round, every answer reaches the page and the page is still answered
// afterwards; at the end the program closes with its window as it should.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { TestApp, waitFor } from "./lib/harness.mjs";
import { journey, openTab, rowButton, waitForRow } from "./lib/page.mjs";
import { answerPromptsTogether, endWithPromptsReleased, programProcesses } from "./lib/prompts.mjs";

// How long each install waits at its prompt before the next one starts: past
// the ten seconds or so without page calls after which the web view puts the
// next call's message in a script context of its own, so that each install
// has one, kept by nothing but its call while the prompt is open.
const HOLD_MS = 20000;
// The program that held on to those contexts broke in about four rounds out
// of ten, seldom in the first: enough rounds that it would not have passed.
const ROUNDS = 7;
// What pkexec says when the authorisation agent refuses.
const NOT_AUTHORIZED = "Error executing command as another user: Not authorized\n";
// The plugins that can be installed side by side here (Soft Glow wants
// Resolve closed, which another journey may have running; Vignette is
// already on disk).
const PLUGINS = [
  ["Film Grain", "com.vellmoor.sample.filmgrain"],
  ["Halation", "com.vellmoor.sample.halation"],
  ["Lens Warp", "com.vellmoor.sample.lenswarp"],
];

describe("late answers", () => {
  let app;
  const gates = [];
  const step = journey(it, "late-answers", () => app);
  before(async () => {
    app = await TestApp.start({ name: "late-answers" });
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
  });
  after(() => endWithPromptsReleased(app, gates));

  const failures = () =>
    (app.readDataFile("activity-log.json")?.entries ?? []).filter((e) => e.outcome === "failed").length;

  step("installs held at their prompts and refused together are all answered, round after round", async () => {
    try {
      for (let round = 1; round <= ROUNDS; round++) await heldAndRefused(round);
    } catch (error) {
      // A program that went down says why in its output.
      if (!error.message.includes("--- program output ---")) {
        error.message += `\n--- program output ---\n${app.logTail()}`;
      }
      throw error;
    }
  });

  // One round: each plugin's install held at its prompt in turn, then all
  // refused together.
  async function heldAndRefused(round) {
    const failedBefore = failures();
    const gate = path.join(app.root, `prompts-${round}`);
    fs.mkdirSync(gate);
    gates.push(gate);
    app.authorisation({ MODE: "fail", EXIT: 127, TEXT: NOT_AUTHORIZED, GATE: gate });
    for (const [name] of PLUGINS) {
      await app.click(rowButton(name, "Install"), `round ${round}: Install of ${name}`);
      await waitForRow(app, name, `round ${round}: its prompt`, (r) =>
        r.buttons.some((b) => b.label === "Waiting for approval…"),
      );
      // The deliberate wait: the prompt stays open, and the page makes no
      // call meanwhile.
      await sleep(HOLD_MS);
    }
    await answerPromptsTogether(gate, PLUGINS.length, `round ${round}`);

    await waitFor(`round ${round}: every refusal in the activity log`, () =>
      failures() === failedBefore + PLUGINS.length,
    );
    // The page got every answer and goes on calling the program.
    await openTab(app, "Activity");
    const headings = await app.waitForScript(
      `round ${round}: the refusals in the Activity tab`,
      `const items = [...document.querySelectorAll("main > ul > li")].map((li) => li.querySelector("p").textContent);
       return items.length >= arguments[0] ? items : null;`,
      failedBefore + PLUGINS.length,
    );
    assert.deepEqual(
      headings
        .slice(0, PLUGINS.length)
        .map((heading) => heading.split(" · ").slice(1).join(" · "))
        .sort(),
      PLUGINS.map(([, id]) => `${id} · Install · Failed`).sort(),
      `round ${round}`,
    );
    await openTab(app, "Plugins");
    for (const [name] of PLUGINS) {
      await waitForRow(app, name, `round ${round}: Install offered again`, (r) =>
        r.buttons.some((b) => b.label === "Install" && !b.disabled),
      );
    }
  }

  step("closes with its window without a fault", async () => {
    await app.quit();
    await waitFor("the program to end", () => programProcesses(app).length === 0);
    assert.doesNotMatch(fs.readFileSync(app.log, "utf8"), /panic|Segmentation|Aborted/);
  });
});
