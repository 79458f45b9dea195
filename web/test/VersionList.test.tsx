import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import VersionList, { formatReleaseDate } from "../src/components/VersionList";
import type { VersionOption } from "../src/types";
import { installShell, reject, uiError, type FakeShell } from "./fakeShell";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
});

function option(version: string, overrides: Partial<VersionOption> = {}): VersionOption {
  return { version, releaseDate: null, releaseNotes: [], isCurrent: false, relation: "notInstalled", ...overrides };
}

function renderList(
  props: { pluginId?: string; installedVersion?: string | null; settled?: number; disabled?: boolean } = {},
) {
  const onInstall = vi.fn();
  const ui = (p: typeof props) => (
    <VersionList
      pluginId={p.pluginId ?? "glow"}
      installedVersion={p.installedVersion === undefined ? "2.0.0" : p.installedVersion}
      settled={p.settled ?? 0}
      disabled={p.disabled ?? false}
      onInstall={onInstall}
    />
  );
  const view = render(ui(props));
  return { ...view, onInstall, update: (p: typeof props) => view.rerender(ui({ ...props, ...p })) };
}

const rows = () =>
  screen.getAllByRole("listitem").map((li) => ({
    text: li.querySelector(".version-line")!.textContent,
    button: li.querySelector(":scope > button")?.textContent ?? null,
  }));

describe("loading", () => {
  it("asks for the plugin's versions and shows them in the order received", async () => {
    shell.on("plugin_versions", [
      option("2.0.0", { isCurrent: true, relation: "installed", releaseDate: "2026-03-01" }),
      option("2.1.0-beta.1", { relation: "newer" }),
      option("1.5.0", { relation: "older", releaseDate: "2025-12-24T23:00:00Z", releaseNotes: ["Fixes", ""] }),
    ]);
    renderList();
    expect(screen.getByText("Loading versions…")).toBeTruthy();
    await screen.findByRole("list", { name: "Versions" });
    expect(shell.callsOf("plugin_versions")).toStrictEqual([{ pluginId: "glow" }]);
    expect(rows()).toEqual([
      { text: "2.0.0 · Latest · Installed · Mar 1, 2026", button: null },
      { text: "2.1.0-beta.1", button: "Install" },
      { text: "1.5.0 · Dec 25, 2025", button: "Downgrade" },
    ]);
    const notes = [...document.querySelectorAll(".version-note")].map((n) => n.textContent);
    expect(notes).toEqual(["· Fixes", "· "]);
  });

  it("offers Install on every row when nothing is installed", async () => {
    shell.on("plugin_versions", [option("2.0.0", { isCurrent: true }), option("1.0.0")]);
    renderList({ installedVersion: null });
    await screen.findByRole("list", { name: "Versions" });
    expect(rows()).toEqual([
      { text: "2.0.0 · Latest", button: "Install" },
      { text: "1.0.0", button: "Install" },
    ]);
  });

  it("shows an empty list as the bordered list without rows", async () => {
    shell.on("plugin_versions", []);
    renderList();
    const list = await screen.findByRole("list", { name: "Versions" });
    expect(list.children).toHaveLength(0);
  });

  it.each([
    ["an error record", uiError("Install and update are paused until the catalog loads again. Remove and adopt still work."), "Couldn't load the versions. Install and update are paused until the catalog loads again. Remove and adopt still work."],
    ["a plain refusal", reject("command plugin_versions missing required key pluginId"), "Couldn't load the versions. command plugin_versions missing required key pluginId"],
  ])("shows the summary of %s", async (_, answer, text) => {
    shell.on("plugin_versions", answer);
    renderList();
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it("drops an answer that arrives after the plugin changed", async () => {
    const pending = shell.hold("plugin_versions");
    const { update } = renderList({ pluginId: "glow" });
    update({ pluginId: "grain" });
    expect(shell.callsOf("plugin_versions")).toStrictEqual([{ pluginId: "glow" }, { pluginId: "grain" }]);
    await act(async () => pending[1].resolve([option("9.0.0")]));
    await act(async () => pending[0].resolve([option("1.0.0")]));
    expect(rows().map((r) => r.text)).toEqual(["9.0.0"]);
  });
});

// What a row's button does depends on the installed version: an open list
// follows every action on its plugin, also one started from its row, and
// shows no button until it knows again what each does.
describe("an open list after an action on its plugin", () => {
  const before = [option("3.1.0", { isCurrent: true }), option("3.0.0")];
  const after = [option("3.1.0", { isCurrent: true, relation: "installed" }), option("3.0.0", { relation: "older" })];

  it.each([
    { change: "an action of the plugin ended", props: { installedVersion: null, settled: 1 } },
    { change: "the installed version changed", props: { installedVersion: "3.1.0", settled: 0 } },
  ])("loads again once $change, offering no button meanwhile", async ({ props }) => {
    shell.on("plugin_versions", before);
    const { update, onInstall } = renderList({ installedVersion: null, settled: 0 });
    await screen.findByRole("list", { name: "Versions" });
    expect(rows()).toEqual([
      { text: "3.1.0 · Latest", button: "Install" },
      { text: "3.0.0", button: "Install" },
    ]);

    const loads = shell.hold("plugin_versions");
    update(props);
    expect(shell.callsOf("plugin_versions")).toHaveLength(2);
    expect(screen.getByText("Loading versions…")).toBeTruthy();
    expect(screen.queryAllByRole("button")).toEqual([]);
    await act(async () => loads[0].resolve(after));
    expect(rows()).toEqual([
      { text: "3.1.0 · Latest · Installed", button: null },
      { text: "3.0.0", button: "Downgrade" },
    ]);
    // The older version asks first; nothing is installed by the press.
    fireEvent.click(screen.getByRole("button", { name: "Downgrade" }));
    expect(screen.getByRole("alertdialog", { name: /^Replace .* with 3\.0\.0\?$/ })).toBeTruthy();
    expect(onInstall).not.toHaveBeenCalled();
  });

  it("closes a confirmation that was open as it loads again", async () => {
    shell.on("plugin_versions", after);
    const { update } = renderList({ installedVersion: "3.1.0", settled: 0 });
    await screen.findByRole("list", { name: "Versions" });
    fireEvent.click(screen.getByRole("button", { name: "Downgrade" }));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    update({ installedVersion: "3.1.0", settled: 1 });
    await screen.findByRole("list", { name: "Versions" });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(rows()[1]).toEqual({ text: "3.0.0", button: "Downgrade" });
  });
});

describe("downgrade confirmation", () => {
  beforeEach(() => {
    shell.on("plugin_versions", [
      option("2.0.0", { isCurrent: true, relation: "installed" }),
      option("1.5.0", { relation: "older" }),
      option("1.0.0", { relation: "older" }),
      option("3.0.0", { relation: "newer" }),
    ]);
  });

  it("installs a newer version at once with \"install\"", async () => {
    const user = userEvent.setup();
    const { onInstall } = renderList();
    const list = await screen.findByRole("list", { name: "Versions" });
    await user.click(within(list).getByRole("button", { name: "Install" }));
    expect(onInstall.mock.calls).toEqual([["install", "3.0.0"]]);
  });

  it("asks first, keeps one confirmation open at a time, and downgrades on confirm", async () => {
    const user = userEvent.setup();
    const { onInstall } = renderList({ installedVersion: "2.0.0" });
    await screen.findByRole("list", { name: "Versions" });

    const [first, second] = screen.getAllByRole("button", { name: "Downgrade" });
    await user.click(first);
    expect(onInstall).not.toHaveBeenCalled();
    // An alert dialog named and described by its question.
    const dialog = screen.getByRole("alertdialog", {
      name: "Replace 2.0.0 with 1.5.0?",
      description: "The plugin may behave differently, including settings and effects saved by the newer version.",
    });
    expect(dialog.querySelector(".version-confirm-text")!.textContent).toBe(
      "Replace 2.0.0 with 1.5.0? The plugin may behave differently, including settings and effects saved by the newer version.",
    );
    expect(within(dialog).getAllByRole("button").map((b) => b.textContent)).toEqual(["Downgrade to 1.5.0", "Cancel"]);
    // The row's Downgrade stays, disabled, while its row confirms.
    const downgrades = () => screen.getAllByRole("button", { name: "Downgrade" }).map((b) => (b as HTMLButtonElement).disabled);
    expect(downgrades()).toEqual([true, false]);

    await user.click(second);
    expect(screen.queryByRole("button", { name: "Downgrade to 1.5.0" })).toBeNull();
    expect(downgrades()).toEqual([false, true]);
    expect(screen.getAllByRole("button", { name: /^Downgrade to / })).toHaveLength(1);

    await user.click(screen.getByRole("button", { name: "Downgrade to 1.0.0" }));
    expect(onInstall.mock.calls).toEqual([["downgrade", "1.0.0"]]);
    expect(screen.queryByRole("button", { name: /^Downgrade to / })).toBeNull();
  });

  it.each([
    [null, "Replace the installed copy with 1.5.0?"],
    ["", "Replace  with 1.5.0?"],
  ])("names the installed copy when the installed version is %j", async (installedVersion, start) => {
    const user = userEvent.setup();
    renderList({ installedVersion });
    await screen.findByRole("list", { name: "Versions" });
    await user.click(screen.getAllByRole("button", { name: "Downgrade" })[0]);
    expect(document.querySelector(".version-confirm-text")!.textContent!.startsWith(start)).toBe(true);
  });

  it("while disabled, disables Install, Downgrade and the confirm button but never Cancel", async () => {
    const user = userEvent.setup();
    const { onInstall, update } = renderList();
    await screen.findByRole("list", { name: "Versions" });
    await user.click(screen.getAllByRole("button", { name: "Downgrade" })[0]);
    update({ disabled: true });

    const state = (name: string) => screen.getAllByRole("button", { name }).map((b) => (b as HTMLButtonElement).disabled);
    expect(state("Install")).toEqual([true]);
    expect(state("Downgrade")).toEqual([true, true]);
    expect(state("Downgrade to 1.5.0")).toEqual([true]);
    expect(state("Cancel")).toEqual([false]);

    await user.click(screen.getByRole("button", { name: "Downgrade to 1.5.0" }));
    expect(onInstall).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(screen.getAllByRole("button", { name: "Downgrade" })).toHaveLength(2);
  });
});

describe("the focus around the downgrade confirmation", () => {
  beforeEach(() => {
    shell.on("plugin_versions", [
      option("2.0.0", { isCurrent: true, relation: "installed" }),
      option("1.5.0", { relation: "older" }),
    ]);
  });

  const versionRow = (version: string) => screen.getByText(version).closest("li")!;

  /**
   * Presses Downgrade on 1.5.0 from the keyboard, with the page's frames
   * held; returns a function that lets the next held frame be drawn.
   */
  async function downgradeHoldingFrames() {
    const user = userEvent.setup();
    renderList();
    await screen.findByRole("list", { name: "Versions" });
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
    within(versionRow("1.5.0")).getByRole("button", { name: "Downgrade" }).focus();
    await user.keyboard("{Enter}");
    return () => act(() => frames.shift()!(performance.now()));
  }

  it("after Downgrade the row holds the focus until the question has been drawn, then Cancel has it", async () => {
    const drawFrame = await downgradeHoldingFrames();
    const question = screen.getByRole("alertdialog", { name: "Replace 2.0.0 with 1.5.0?" });
    expect(document.activeElement).toBe(versionRow("1.5.0"));
    // The focus moves only after a whole frame has been drawn with the
    // question, not in the first frame after it came.
    drawFrame();
    expect(document.activeElement).toBe(versionRow("1.5.0"));
    drawFrame();
    // Not on the confirm button, which a held Enter would press at once.
    expect(document.activeElement).toBe(within(question).getByRole("button", { name: "Cancel" }));
  });

  it("leaves the focus where the user has put it before the question was drawn", async () => {
    const drawFrame = await downgradeHoldingFrames();
    const elsewhere = versionRow("2.0.0");
    elsewhere.focus();
    drawFrame();
    drawFrame();
    expect(document.activeElement).toBe(elsewhere);
  });

  it.each([
    { pressed: "Cancel", steps: ["Downgrade", "Cancel"], disabled: false, expected: "Downgrade" },
    // Nothing in the row is usable: the row itself, which is no Tab stop.
    { pressed: "Cancel while disabled", steps: ["Downgrade", "Cancel"], disabled: true, expected: "the row" },
  ])("after $pressed the focus is on $expected", async ({ steps, disabled, expected }) => {
    const user = userEvent.setup();
    const { update } = renderList();
    await screen.findByRole("list", { name: "Versions" });
    for (const name of steps) {
      if (name === "Cancel") update({ disabled });
      within(versionRow("1.5.0")).getByRole("button", { name }).focus();
      await user.keyboard("{Enter}");
    }
    const target = expected === "the row" ? versionRow("1.5.0") : within(versionRow("1.5.0")).getByRole("button", { name: expected });
    expect(document.activeElement).toBe(target);
    expect(versionRow("1.5.0").tabIndex).toBe(-1);
  });

  // Escape cancels as Cancel does, wherever in the confirmation the focus is.
  it.each([
    { on: "Cancel", disabled: false, expected: "Downgrade" },
    { on: "Downgrade to 1.5.0", disabled: false, expected: "Downgrade" },
    { on: "Cancel", disabled: true, expected: "the row" },
  ])("Escape on $on (disabled: $disabled) closes the confirmation, the focus on $expected", async ({ on, disabled, expected }) => {
    const user = userEvent.setup();
    const { onInstall, update } = renderList();
    await screen.findByRole("list", { name: "Versions" });
    within(versionRow("1.5.0")).getByRole("button", { name: "Downgrade" }).focus();
    await user.keyboard("{Enter}");
    update({ disabled });
    within(versionRow("1.5.0")).getByRole("button", { name: on }).focus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("button", { name: "Downgrade to 1.5.0" })).toBeNull();
    expect(onInstall).not.toHaveBeenCalled();
    const target = expected === "the row" ? versionRow("1.5.0") : within(versionRow("1.5.0")).getByRole("button", { name: expected });
    expect(document.activeElement).toBe(target);
  });

  it.each(["{Enter>2}", "{Enter>3}", "{Enter}{Enter}{Enter}"])("%s on Downgrade never confirms", async (keys) => {
    const user = userEvent.setup();
    const { onInstall } = renderList();
    await screen.findByRole("list", { name: "Versions" });
    within(versionRow("1.5.0")).getByRole("button", { name: "Downgrade" }).focus();
    await user.keyboard(keys);
    expect(onInstall).not.toHaveBeenCalled();
  });

  it("stays on the page when the press did not take it from the list", async () => {
    renderList();
    await screen.findByRole("list", { name: "Versions" });
    fireEvent.click(screen.getByRole("button", { name: "Downgrade" }));
    expect(screen.getByRole("button", { name: "Downgrade to 1.5.0" })).toBeTruthy();
    expect(document.activeElement).toBe(document.body);
  });
});

describe("formatReleaseDate", () => {
  it.each([
    [null, null],
    ["", null],
    ["soon", null],
    ["2026-13-45", null],
    ["2026-03-01", "Mar 1, 2026"],
    // A bare date is midnight UTC: 05:30 in this time zone, the same day.
    ["2025-12-31", "Dec 31, 2025"],
    // Late in the UTC day is the next local day.
    ["2025-12-31T20:00:00Z", "Jan 1, 2026"],
    // Without an offset a date and time is local.
    ["2025-12-31T23:00:00", "Dec 31, 2025"],
  ])("%j gives %j", (text, expected) => {
    expect(formatReleaseDate(text)).toBe(expected);
  });
});
