// What a screen reader gets from the window: the page read through the
// desktop's accessibility bus while it is driven, mostly from the keyboard,
// in one application session over the sample catalog. Results and errors
// are announced.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { AccessibilityBus, findAll } from "./lib/accessibility.mjs";
import { setting, TestApp, waitFor } from "./lib/harness.mjs";
import { idle, journey, pressWithKeyboard, rowButton, waitForRow } from "./lib/page.mjs";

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

  step("announces the result of an install politely, once", async () => {
    const from = bus.mark();
    await pressWithKeyboard(app, rowButton("Film Grain", "Install"));
    await waitForAnnouncement("polite", "Film Grain 1.2.0 installed.", from);
    await waitForRow(app, "Film Grain", "the end of the install", (r) => r.state === "Up to date", idle);
    assert.deepEqual(announcements(from, "polite"), ["Film Grain 1.2.0 installed."]);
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
        await waitForFocusOn("Remove", (o) => o.name === "Remove", from);
        assert.deepEqual(announcements(from, "assertive"), [CANCELLED], `attempt ${attempt}`);
      }
    } finally {
      app.authorisation({});
    }
  });

});
