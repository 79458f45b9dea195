// What a screen reader gets from the window: the page read through the
// desktop's accessibility bus while it is driven, mostly from the keyboard,
// in one application session over the sample catalog. Results, errors and
// the phases of an action are announced, every row and each of its controls
// name their plugin, and lists are lists.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { AccessibilityBus, findAll } from "./lib/accessibility.mjs";
import { setting, TestApp, waitFor } from "./lib/harness.mjs";
import { idle, journey, pressWithKeyboard, rowButton, waitForRow } from "./lib/page.mjs";

const INSTALL_PHASES = [
  ["preparing", "Preparing…"],
  ["downloading", "Downloading…"],
  ["verifying", "Verifying…"],
  ["extracting", "Extracting…"],
  ["waitingForAdmin", "Waiting for approval…"],
  ["installing", "Installing…"],
];
const PLUGINS = ["Film Grain", "Halation", "Lens Warp", "Soft Glow", "Vignette"];
const CANCELLED = "The administrator prompt was cancelled. Nothing was changed.";

describe("accessibility", () => {
  let app;
  let bus;
  let root;
  const program = path.basename(setting("VLR_E2E_APP"));
  const step = journey(it, "accessibility", () => app);

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "vlr-e2e-accessibility-"));
    // The reader listens before the program starts, as a screen reader that
    // runs when the program opens.
    bus = await AccessibilityBus.start(root);
    const paceMs = Number(process.env.VLR_E2E_PACE_MS || 1000);
    app = await TestApp.start({ name: "accessibility", unmanaged: true, paceMs, accessibility: true });
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
    await waitFor("the plugin list on the accessibility bus", async () => (await pluginRows()).length === 5);
  });
  after(async () => {
    await app?.stop();
    await bus?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  // The plugin rows as the bus shows them: the list items of the main
  // landmark's first list.
  async function pluginRows(document) {
    document ??= await bus.document(program);
    const [main] = findAll(document, (n) => n.tag === "main");
    const list = main?.children.find((n) => n.tag === "ul");
    return list ? list.children.filter((n) => n.role === "list item") : [];
  }

  const buttonsOf = (node) => findAll(node, (n) => n.role === "push button");
  const announcements = (from, politeness) =>
    bus.since(from, (e) => e.event === "announcement" && e.politeness === politeness).map((e) => e.text);
  const waitForAnnouncement = (politeness, text, from) =>
    bus.waitForEvent(
      `"${text}" announced (${politeness})`,
      (e) => e.event === "announcement" && e.politeness === politeness && e.text === text,
      from,
    );
  const waitForFocusOn = (what, test, from) =>
    bus.waitForEvent(`the focus on ${what}`, (e) => e.event === "focus" && test(e.object), from);

  step("names each row by its plugin, and each control of a row by its plugin too", async () => {
    const rows = await pluginRows();
    assert.deepEqual(
      rows.map((r) => r.name),
      PLUGINS,
      "a row is named by its plugin alone",
    );
    for (const row of rows) {
      const buttons = buttonsOf(row);
      assert.ok(buttons.length > 0, row.name);
      assert.deepEqual(
        buttons.map((b) => [b.name, b.description]),
        buttons.map((b) => [b.name, row.name]),
        `the buttons of ${row.name} are described by it`,
      );
    }
  });

  step("shows the lists as lists, and nothing of the letter drawn for a missing icon", async () => {
    const document = await bus.document(program);
    const [main] = findAll(document, (n) => n.tag === "main");
    const lists = findAll(main, (n) => n.tag === "ul");
    assert.equal(lists.length, 1 + PLUGINS.length, "the plugin list and a list of notes in each row");
    assert.deepEqual(
      [...new Set(lists.map((n) => n.role))],
      ["list"],
      "every list is one, though drawn without markers",
    );
    const [vignette] = (await pluginRows(document)).filter((r) => r.name === "Vignette");
    assert.ok(vignette.text.startsWith("Vignette"), JSON.stringify(vignette.text));
  });

  step("announces each phase of an install once, and its result, politely", async () => {
    const from = bus.mark();
    const phases = app.holdPhases();
    try {
      await pressWithKeyboard(app, rowButton("Film Grain", "Install"));
      // Each phase goes on only once it has been announced.
      for (const [phase, label] of INSTALL_PHASES) {
        await waitForAnnouncement("polite", label, from);
        phases.pass(phase);
      }
    } finally {
      phases.release();
    }
    await waitForAnnouncement("polite", "Film Grain 1.2.0 installed.", from);
    await waitForRow(app, "Film Grain", "the end of the install", (r) => r.state === "Up to date", idle);
    assert.deepEqual(announcements(from, "polite"), [...INSTALL_PHASES.map(([, label]) => label), "Film Grain 1.2.0 installed."]);
    assert.deepEqual(announcements(from, "assertive"), []);
  });

  step("announces a failed action as an alert, once for each failure", async () => {
    await waitForRow(app, "Film Grain", "an installed copy", (r) => r.state === "Up to date", idle);
    app.authorisation({ MODE: "cancel" });
    try {
      for (const attempt of [1, 2]) {
        const from = bus.mark();
        await pressWithKeyboard(app, rowButton("Film Grain", "Remove"));
        await waitForAnnouncement("assertive", CANCELLED, from);
        await waitForRow(app, "Film Grain", "the end of the removal", idle);
        await waitForFocusOn("Remove", (o) => o.name === "Remove" && o.description === "Film Grain", from);
        assert.deepEqual(announcements(from, "assertive"), [CANCELLED], `attempt ${attempt}`);
      }
    } finally {
      app.authorisation({});
    }
  });

});
