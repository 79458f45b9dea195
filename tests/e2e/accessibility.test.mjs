// What a screen reader gets from the window: the page read through the
// desktop's accessibility bus while it is driven, mostly from the keyboard,
// over the sample catalog (and a last start without it), and what Debian's own
// screen reader, Orca, says of it. Results, errors and the phases of an
// action are announced, and Orca says each result and error once; every row
// and each of its controls name their plugin, through objects that are on
// the bus; lists are lists; the downgrade confirmation speaks its question
// where the focus lands, once; the release channel select is said with its
// value, and each channel looked at; a channel change leaves the focus in a
// defined place; and Refresh and "Try again" say the saved copy or the error
// they bring, once, with the focus back in its place.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { AccessibilityBus, findAll, ScreenReader } from "./lib/accessibility.mjs";
import { TestApp, waitFor } from "./lib/harness.mjs";
import {
  ESCAPE,
  idle,
  INSTALL_PHASES,
  journey,
  openTab,
  pressWithKeyboard,
  rowButton,
  waitForRow,
} from "./lib/page.mjs";

const ARROW_DOWN = "\uE015";
const ARROW_UP = "\uE013";
const TAB = "\uE004";
const PLUGINS = ["Film Grain", "Halation", "Lens Warp", "Soft Glow", "Vignette"];
const CANCELLED = "The administrator prompt was cancelled. Nothing was changed.";
const OFFLINE = "Couldn't load the catalog. Showing the copy saved ";
const UNREACHABLE = "Could not reach the plugin catalog. Check your internet connection.";
const REFRESH = "//header//button[normalize-space()='Refresh']";

describe("accessibility", () => {
  let app;
  let bus;
  let orca;
  let root;
  // The bus names the application by its program name, which the program
  // sets to its identifier (the name its windows and desktop entry carry).
  const program = "com.vellmoor.pluginmanager";
  const step = journey(it, "accessibility", () => app);

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "vlr-e2e-accessibility-"));
    // The reader listens before the program starts, as a screen reader that
    // runs when the program opens.
    bus = await AccessibilityBus.start(root);
    orca = await ScreenReader.start(path.join(root, "orca"));
    const paceMs = Number(process.env.VLR_E2E_PACE_MS || 1000);
    app = await TestApp.start({ name: "accessibility", unmanaged: true, paceMs, accessibility: true });
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
    await waitFor("the plugin list on the accessibility bus", async () => (await pluginRows()).length === 5);
  });
  after(async () => {
    await app?.stop();
    await orca?.stop();
    await bus?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  // The plugin rows as the bus shows them: the list items of the main
  // landmark's first list.
  async function pluginRows() {
    const document = await bus.document(program);
    const [main] = findAll(document, (n) => n.tag === "main");
    const list = main?.children.find((n) => n.tag === "ul");
    return list ? list.children.filter((n) => n.role === "list item") : [];
  }

  // The row of the plugin `name` on the bus, found by its heading.
  const rowOnBus = async (name) =>
    (await pluginRows()).find((r) => r.children.some((n) => n.role === "heading" && n.name === name));
  const buttonsOf = (node) => findAll(node, (n) => n.role === "push button");
  const focusEvents = (from) => bus.since(from, (e) => e.event === "focus");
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
  // How often Orca said `text` (within a line) from `from` on, once it has
  // said it at least once.
  const timesSaid = async (text, from) => {
    await orca.waitForSpeech(JSON.stringify(text), (line) => line.includes(text), from);
    return orca.since(from).filter((line) => line.includes(text)).length;
  };
  // A relation's targets are objects in the tree that carry its text: a
  // screen reader that follows the relation finds them.
  const relationTargets = (object, relation) =>
    (object[relation] ?? []).map((t) => ({ onBus: t.onBus, text: t.name || t.text }));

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
      const named = [{ onBus: true, text: row.name }];
      assert.deepEqual(relationTargets(row, "labelledBy"), named, `${row.name} is labelled by its name`);
      for (const button of buttons) {
        assert.deepEqual(relationTargets(button, "describedBy"), named, `${row.name}: ${button.name}`);
      }
    }
  });

  step("shows the lists as lists, and nothing of the letter drawn for a missing icon", async () => {
    const vignette = await rowOnBus("Vignette");
    assert.ok(vignette.text.startsWith("Vignette"), JSON.stringify(vignette.text));

    const document = await bus.document(program);
    const [main] = findAll(document, (n) => n.tag === "main");
    const lists = findAll(main, (n) => n.tag === "ul");
    assert.equal(lists.length, 1 + PLUGINS.length, "the plugin list and a list of notes in each row");
    assert.deepEqual(
      [...new Set(lists.map((n) => n.role))],
      ["list"],
      "every list is one, though drawn without markers",
    );
  });

  step("announces each phase of an install once, and its result, politely", async () => {
    const from = bus.mark();
    const spoken = orca.mark();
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
    assert.equal(await timesSaid("Film Grain 1.2.0 installed.", spoken), 1, orca.since(spoken).join("\n"));
    // The result names the plugin: the button it describes is not described
    // by the name besides.
    assert.deepEqual(
      orca.since(spoken).filter((line) => line.includes("Film Grain 1.2.0 installed.")),
      ["Film Grain 1.2.0 installed."],
      orca.since(spoken).join("\n"),
    );
  });

  step("announces a failed action as an alert, once for each failure", async () => {
    await waitForRow(app, "Film Grain", "an installed copy", (r) => r.state === "Up to date", idle);
    app.authorisation({ MODE: "cancel" });
    try {
      for (const attempt of [1, 2]) {
        const from = bus.mark();
        const spoken = orca.mark();
        await pressWithKeyboard(app, rowButton("Film Grain", "Remove"));
        await waitForAnnouncement("assertive", CANCELLED, from);
        await waitForRow(app, "Film Grain", "the end of the removal", idle);
        // The focus comes back to Remove, described by the error.
        await waitForFocusOn("Remove", (o) => o.name === "Remove" && o.description === `Film Grain ${CANCELLED}`, from);
        assert.deepEqual(announcements(from, "assertive"), [CANCELLED], `attempt ${attempt}`);
        assert.equal(await timesSaid(CANCELLED, spoken), 1, `attempt ${attempt}:\n${orca.since(spoken).join("\n")}`);
      }
      // Nor did the focus, moving on from Reinstall, say the install's
      // result again.
      assert.equal(orca.spoken.filter((line) => line.includes("Film Grain 1.2.0 installed.")).length, 1, orca.spoken.join("\n"));
    } finally {
      app.authorisation({});
    }
  });

  step("speaks the downgrade question where the focus lands, once, before Cancel", async () => {
    await waitForRow(app, "Film Grain", "an installed copy", (r) => r.state === "Up to date", idle);
    await pressWithKeyboard(app, rowButton("Film Grain", "Versions"));
    await waitFor("the version list on the accessibility bus", async () => {
      const row = await rowOnBus("Film Grain");
      return findAll(row, (n) => n.tag === "ul" && n.name === "Versions")[0]?.children.length === 3;
    });
    const [versions] = findAll(await rowOnBus("Film Grain"), (n) => n.name === "Versions" && n.tag === "ul");
    assert.deepEqual(
      versions.children.map((row) => [row.name, relationTargets(row, "labelledBy")]),
      ["1.2.0", "1.1.0", "1.0.0"].map((version) => [version, [{ onBus: true, text: version }]]),
      "each version's row is labelled by its version, an object on the bus",
    );
    assert.deepEqual(
      versions.children.map((row) => buttonsOf(row).map((b) => [b.name, b.description, relationTargets(b, "describedBy")])),
      [[], [["Downgrade", "1.1.0", [{ onBus: true, text: "1.1.0" }]]], [["Downgrade", "1.0.0", [{ onBus: true, text: "1.0.0" }]]]],
      "each version's button is described by its version",
    );
    assert.equal(versions.role, "list", "the version list is a list, though drawn without markers");

    const from = bus.mark();
    const spoken = orca.mark();
    const downgrade = "//ul[@aria-label='Versions']/li[2]//button[normalize-space()='Downgrade']";
    // A user presses Downgrade once the focus is on it. (Pressed at once, the
    // key can come before WebKitGTK, busy, has told the bus of that focus,
    // which it may then never do.)
    await app.execute("arguments[0].focus()", await app.find(downgrade));
    await waitForFocusOn("Downgrade", (o) => o.name === "Downgrade" && o.description === "1.1.0", from);
    await pressWithKeyboard(app, downgrade);
    const focus = await waitForFocusOn("Cancel", (o) => o.name === "Cancel", from);
    const question = "Replace 1.2.0 with 1.1.0?";
    const consequence = "The plugin may behave differently, including settings and effects saved by the newer version.";
    const dialog = focus.ancestors.find((a) => a.role === "alert");
    assert.ok(dialog, `Cancel lies in an alert dialog (${JSON.stringify(focus.ancestors.slice(0, 3))})`);
    assert.deepEqual([dialog.name, dialog.description], [question, consequence], "the dialog is named and described by its question");
    assert.deepEqual(
      [relationTargets(dialog, "labelledBy"), relationTargets(dialog, "describedBy")],
      [[{ onBus: true, text: question }], [{ onBus: true, text: consequence }]],
      "the dialog's name and description come from objects on the bus",
    );
    // The dialog was on the bus before the focus came to it.
    const events = bus.since(from);
    const added = events.findIndex((e) => e.event === "added" && e.object.role === "alert" && e.object.name === dialog.name);
    assert.ok(added >= 0 && added < events.indexOf(focus), JSON.stringify(events.map((e) => [e.event, e.object?.role, e.object?.name])));
    // Pressed on Downgrade, held by its row (named by its version) while the
    // question is drawn, never on the document, then on Cancel.
    assert.deepEqual(
      focusEvents(from).map((e) => [e.object.role, e.object.name]),
      [["push button", "Downgrade"], ["list item", "1.1.0"], ["push button", "Cancel"]],
    );
    // The focus speaks the question: no live region says it again.
    assert.deepEqual(bus.since(from, (e) => e.event === "announcement").map((e) => e.text), [], "nothing announced");
    // Orca says it as the focus comes into the dialog, before Cancel.
    const said = await orca.waitForSpeech("the question", (line) => line.includes(question), spoken);
    const cancel = await orca.waitForSpeech("Cancel", (line) => line.startsWith("Cancel"), spoken);
    assert.ok(said < cancel, orca.since(spoken).join("\n"));
    assert.equal(await timesSaid(question, spoken), 1, orca.since(spoken).join("\n"));

    const back = bus.mark();
    await pressWithKeyboard(app, "//button[normalize-space()='Cancel']", ESCAPE);
    await waitForFocusOn("Downgrade", (o) => o.name === "Downgrade" && o.description === "1.1.0", back);
  });

  step("says why install and update are paused, once, on Refresh against a catalog server that is down", async () => {
    const port = app.catalog.port;
    await app.stopCatalogServer();
    const from = bus.mark();
    const spoken = orca.mark();
    await pressWithKeyboard(app, REFRESH);
    // Refresh, drawn anew, has the focus back, described by the saved-copy
    // banner's text, and Orca says it there, once.
    await waitForFocusOn("Refresh", (o) => o.name === "Refresh" && o.description.startsWith(OFFLINE), from);
    const said = await orca.waitForSpeech("the saved copy", (line) => line.startsWith(OFFLINE), spoken);
    assert.equal(orca.spoken[said - 1], "Refresh push button.", orca.since(spoken).join("\n"));
    assert.equal(await timesSaid(OFFLINE, spoken), 1, orca.since(spoken).join("\n"));
    // While the list loaded, the focus was held beside Refresh: never on the
    // header, which Orca says as a landmark.
    assert.deepEqual(
      focusEvents(from).filter((e) => e.object.role === "landmark"),
      [],
      JSON.stringify(focusEvents(from).map((e) => [e.object.role, e.object.name])),
    );
    assert.ok(!orca.since(spoken).some((line) => line.startsWith("landmark")), orca.since(spoken).join("\n"));

    // The catalog back, and the list with it.
    await app.startCatalogServer(port);
    const back = bus.mark();
    const spokenBack = orca.mark();
    await pressWithKeyboard(app, REFRESH);
    await waitForFocusOn("Refresh", (o) => o.name === "Refresh" && o.description === "", back);
    await app.waitForScript("the catalog back", "return document.querySelector('.banner-offline') === null");
    await orca.waitForSpeech("Refresh", (line) => line === "Refresh push button.", spokenBack);
    assert.equal(await timesSaid(OFFLINE, spoken), 1, orca.since(spoken).join("\n"));
  });

  step("says the release channel select with its value at each arrival, and each channel looked at", async () => {
    const advanced = "//summary[normalize-space()='Advanced']";
    const select = "//select[@id='release-channel']";
    // Each time as a user comes to it: the Settings page shown afresh and
    // read whole while Advanced is closed, as a screen reader reads a page,
    // then Advanced opened and the select reached with Tab.
    for (const elsewhere of ["Activity", "Plugins", "Activity"]) {
      await openTab(app, "Settings");
      await bus.document(program);
      await app.click(advanced, "Advanced");
      await app.waitForScript("the channel select", "return document.getElementById('release-channel') !== null");
      let spoken = orca.mark();
      await pressWithKeyboard(app, advanced, TAB);
      const value = await orca.waitForSpeech("the channel select's value", (line) => line === "Stable.", spoken);
      assert.equal(orca.spoken[value - 1], "Release channel combo box.", orca.since(spoken).join("\n"));
      // The arrow keys only look through the channels (see the next step):
      // each channel looked at is said.
      for (const [key, channel] of [[ARROW_DOWN, "Beta."], [ARROW_UP, "Stable."]]) {
        spoken = orca.mark();
        await pressWithKeyboard(app, select, key);
        await orca.waitForSpeech(channel, (line) => line === channel, spoken);
      }
      await openTab(app, elsewhere);
    }
    assert.equal(app.readSettings().channel, "stable");
  });

  step("keeps the focus in a defined place through a channel change from the keyboard", async () => {
    await openTab(app, "Settings");
    await app.click("//summary[normalize-space()='Advanced']", "Advanced");
    const select = "//select[@id='release-channel']";
    await app.waitForScript("the channel select", "return document.getElementById('release-channel') !== null");

    // Looking through the options changes nothing yet.
    await pressWithKeyboard(app, select, ARROW_DOWN);
    await app.waitForScript(
      "Beta shown in the select, still usable, on the Settings page",
      `const s = document.getElementById("release-channel");
       return s !== null && s.value === "beta" && !s.disabled
         && document.querySelector("nav button[aria-current='page']")?.textContent === "Settings";`,
    );
    assert.equal(app.readSettings().channel, "stable");

    // Leaving the select makes the change; the page then shows the plugin
    // list with the focus on its tab.
    const from = bus.mark();
    await pressWithKeyboard(app, select, TAB);
    await app.waitForScript(
      "the Plugins tab",
      `return document.querySelector("nav button[aria-current='page']")?.textContent === "Plugins"
          && document.querySelectorAll("main > ul > li").length === 5`,
    );
    await waitFor("settings.json to hold beta", () => app.readSettings().channel === "beta");
    await waitForFocusOn("the Plugins tab", (o) => o.role === "push button" && o.name === "Plugins", from);
    const document = await bus.document(program);
    const focused = findAll(document, (n) => n.states.includes("focused"));
    assert.deepEqual(focused.map((n) => [n.role, n.name]), [["push button", "Plugins"]]);
  });

  step("says why a \"Try again\" failed, once, and gives Refresh the focus after one that works", async () => {
    // No catalog and no saved copy of it at the next start.
    const port = app.catalog.port;
    await app.stopCatalogServer();
    fs.rmSync(path.join(app.dataDir, "catalog-cache.json"), { force: true });
    const tryAgain = "//button[normalize-space()='Try again']";
    const catalogField = (line) => line.startsWith("Catalog entry ");
    const restarted = orca.mark();
    await app.restart();
    // A user acts once Orca has the new window, which it says as it comes.
    await orca.waitForSpeech("the new window", (line) => line === "Vellmoor Plugins frame.", restarted);
    await app.waitForScript("Try again", "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Try again')");

    // "Try again" goes away as the list loads; the load fails again, and the
    // catalog field of the Settings page shown anew takes the focus and says
    // why, once. Where Orca took the field for presented without a word (see
    // tookFocusSilently: WebKitGTK told it of the caret first), it is
    // pressed again, as by a user who heard nothing; three times at most.
    let spoken;
    let said = null;
    for (let attempt = 1; said === null; attempt++) {
      spoken = orca.mark();
      const logged = orca.logMark();
      await pressWithKeyboard(app, tryAgain);
      const heard = await waitFor("Orca to say the error, or to take the catalog field for said", () => {
        const index = orca.spoken.findIndex((line, i) => i >= spoken && line === UNREACHABLE);
        if (index >= 0) return { said: index };
        return orca.tookFocusSilently("entry | Catalog", logged) ? { silent: true } : null;
      }).catch((error) => {
        error.message += `\n--- Orca said ---\n${orca.since(spoken).join("\n")}\n--- Orca's log: ${orca.keepLog()} ---`;
        throw error;
      });
      if (heard.silent) {
        assert.ok(attempt < 3, `Orca took the catalog field for said, silently, ${attempt} times`);
        console.error(`Orca took the catalog field for said without a word (press ${attempt}); "Try again" is pressed again`);
        continue;
      }
      said = heard.said;
    }
    assert.ok(catalogField(orca.spoken[said - 1]), orca.since(spoken).join("\n"));
    assert.equal(await timesSaid(UNREACHABLE, spoken), 1, orca.since(spoken).join("\n"));

    // With the catalog back, Refresh has the focus once the list is in.
    const failed = spoken;
    await app.startCatalogServer(port);
    spoken = orca.mark();
    const from = bus.mark();
    await pressWithKeyboard(app, tryAgain);
    await waitForFocusOn("Refresh", (o) => o.name === "Refresh", from);
    await orca.waitForSpeech("Refresh", (line) => line === "Refresh push button.", spoken);
    assert.ok(!orca.since(spoken).some((line) => line.startsWith("landmark")), orca.since(spoken).join("\n"));
    // Nor was the error said again meanwhile.
    assert.equal(orca.since(failed).filter((line) => line === UNREACHABLE).length, 1, orca.since(failed).join("\n"));
    assert.equal(await pluginRows().then((rows) => rows.length), PLUGINS.length);
  });
});
