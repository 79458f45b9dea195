import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import PluginRow, { formatBytes, iconLetter, primaryActionFor } from "../src/components/PluginRow";
import type { InstallProgress, PluginStatus } from "../src/types";
import { installShell, type FakeShell } from "./fakeShell";
import { plugin } from "./fixtures";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell().on("plugin_versions", []);
});

interface Props {
  busy?: boolean;
  actionsPaused?: boolean;
  progress?: InstallProgress | null;
}

function renderRow(status: PluginStatus, props: Props = {}) {
  const onAction = vi.fn();
  const onReleaseNotes = vi.fn();
  const ui = (s: PluginStatus, p: Props) => (
    <ul>
      <PluginRow
        plugin={s}
        busy={p.busy ?? false}
        actionsPaused={p.actionsPaused ?? false}
        progress={p.progress ?? null}
        onAction={onAction}
        onReleaseNotes={onReleaseNotes}
      />
    </ul>
  );
  const view = render(ui(status, props));
  return {
    ...view,
    onAction,
    onReleaseNotes,
    update: (s: PluginStatus, p: Props = props) => view.rerender(ui(s, p)),
  };
}

const buttons = () =>
  (screen.queryAllByRole("button") as HTMLButtonElement[]).map((b) => ({
    label: b.textContent,
    disabled: b.disabled,
    title: b.title || null,
  }));

describe("plugin row by state", () => {
  const managed = { installed: true, managed: true, installedVersion: "1.0.0" };
  it.each([
    ["notInstalled", {}, false, "Not installed", [{ label: "Versions", disabled: false, title: null }, { label: "Install", disabled: false, title: null }]],
    ["upToDate", managed, false, "Up to date", [{ label: "Versions", disabled: false, title: null }, { label: "Remove", disabled: false, title: null }, { label: "Reinstall", disabled: false, title: "Replace the copy on disk with this version again" }]],
    ["updateAvailable", managed, false, "Update available", [{ label: "Versions", disabled: false, title: null }, { label: "Remove", disabled: false, title: null }, { label: "Update", disabled: false, title: null }]],
    ["unmanaged", { installed: true }, false, "Installed outside this app", [{ label: "Adopt", disabled: false, title: "Keep the copy on disk and manage it here" }]],
    ["catalogBehind", managed, false, "Newer than the catalog", [{ label: "Versions", disabled: false, title: null }, { label: "Remove", disabled: false, title: null }]],
    ["notInstalled", {}, true, "Not installed", [{ label: "Install", disabled: true, title: "Paused until the catalog loads" }]],
    ["upToDate", managed, true, "Up to date", [{ label: "Remove", disabled: false, title: null }, { label: "Reinstall", disabled: true, title: "Paused until the catalog loads" }]],
    ["updateAvailable", managed, true, "Update available", [{ label: "Remove", disabled: false, title: null }, { label: "Update", disabled: true, title: "Paused until the catalog loads" }]],
    ["unmanaged", { installed: true }, true, "Installed outside this app", [{ label: "Adopt", disabled: false, title: "Keep the copy on disk and manage it here" }]],
    ["catalogBehind", managed, true, "Newer than the catalog", [{ label: "Remove", disabled: false, title: null }]],
    ["somethingNew", managed, false, "", [{ label: "Versions", disabled: false, title: null }, { label: "Remove", disabled: false, title: null }]],
    ["constructor", managed, false, "", [{ label: "Versions", disabled: false, title: null }, { label: "Remove", disabled: false, title: null }]],
  ] as const)("%s (%o, paused %s)", (state, extra, paused, stateText, expected) => {
    const { container } = renderRow(plugin({ state: state as PluginStatus["state"], ...extra }), { actionsPaused: paused });
    expect(container.querySelector(".plugin-state")!.textContent).toBe(stateText);
    expect(buttons()).toEqual(expected);
    expect(screen.queryByText(/This plugin is already on disk/) !== null).toBe(state === "unmanaged");
  });

  it("has no primary action for names the table does not hold", () => {
    for (const name of ["toString", "__proto__", "hasOwnProperty", "", undefined]) {
      expect(primaryActionFor(name)).toBeNull();
    }
  });

  it("passes the row's actions and release notes on", async () => {
    const user = userEvent.setup();
    const { onAction, onReleaseNotes } = renderRow(
      plugin({ pluginId: "p", state: "updateAvailable", installed: true, managed: true, installedVersion: "1.0.0", releaseNotesUrl: "https://n.test/" }),
    );
    await user.click(screen.getByRole("button", { name: "Update" }));
    await user.click(screen.getByRole("button", { name: "Remove" }));
    await user.click(screen.getByRole("button", { name: "Release notes" }));
    expect(onAction.mock.calls).toEqual([["p", "update"], ["p", "uninstall"]]);
    expect(onReleaseNotes.mock.calls).toEqual([["p"]]);
  });

  it("shows Remove only for a managed bundle on disk", () => {
    renderRow(plugin({ installed: false, managed: true, installedVersion: "1.0.0", availableVersion: "1.1.0", state: "notInstalled" }));
    expect(screen.getByText("1.0.0 → 1.1.0")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Remove" })).toBeNull();
    expect(screen.getByRole("button", { name: "Install" })).toBeTruthy();
  });
});

describe("version text", () => {
  it.each([
    ["1.2.0", "1.3.0", "1.2.0 → 1.3.0"],
    ["1.3.0", "1.3.0", "1.3.0"],
    [null, "1.3.0", "1.3.0"],
    ["", "1.3.0", ""],
  ])("installed %s and available %s show %s", (installedVersion, availableVersion, text) => {
    const { container } = renderRow(plugin({ installedVersion, availableVersion }));
    expect(container.querySelector(".plugin-version")!.textContent).toBe(text);
  });
});

describe("busy row", () => {
  const removable = plugin({ state: "upToDate", installed: true, managed: true, installedVersion: "1.3.0" });
  const at = (phase: InstallProgress["phase"]): InstallProgress => ({ pluginId: removable.pluginId, phase, bytesReceived: null, bytesTotal: null });

  it.each([
    [null, "Remove", "Preparing…"],
    [at("preparing"), "Remove", "Preparing…"],
    [at("verifying"), "Remove", "Verifying…"],
    [at("extracting"), "Remove", "Extracting…"],
    [at("waitingForAdmin"), "Remove", "Waiting for approval…"],
    [at("installing"), "Remove", "Installing…"],
    [at("removing"), "Removing…", "Reinstall"],
  ])("with progress %o labels Remove %s and the primary button %s, both disabled", (progress, remove, primary) => {
    renderRow(removable, { busy: true, progress });
    expect(buttons().filter((b) => b.label !== "Versions")).toEqual([
      { label: remove, disabled: true, title: null },
      { label: primary, disabled: true, title: "Replace the copy on disk with this version again" },
    ]);
  });

  it("shows no phases on a row that is not busy, even with a progress record", () => {
    renderRow(removable, { busy: false, progress: at("installing") });
    expect(screen.getByRole("button", { name: "Reinstall" })).toBeTruthy();
  });
});

describe("download display", () => {
  const downloading = (bytesReceived: number | null, bytesTotal: number | null): InstallProgress => ({
    pluginId: "p",
    phase: "downloading",
    bytesReceived,
    bytesTotal,
  });

  it.each([
    [5242880, 10485760, "50", "50%", "5.0 MB of 10 MB"],
    [2, 3, "67", "67%", "2 B of 3 B"],
    [4096, 1024, "100", "100%", "4.0 KB of 1.0 KB"],
    [null, 2048, "0", "0%", "0 B of 2.0 KB"],
    [1536, null, null, null, "1.5 KB"],
    [0, 0, null, null, "0 B"],
    [null, null, null, null, "0 B"],
  ])("%s of %s bytes", (received, total, valueNow, width, caption) => {
    const { container } = renderRow(plugin(), { busy: true, progress: downloading(received, total) });
    const bar = screen.getByRole("progressbar", { name: "Download progress" });
    expect(bar.getAttribute("aria-valuemin")).toBe("0");
    expect(bar.getAttribute("aria-valuemax")).toBe("100");
    expect(bar.getAttribute("aria-valuenow")).toBe(valueNow);
    const fill = container.querySelector<HTMLElement>(".install-progress-fill");
    const indeterminate = container.querySelector(".install-progress-indeterminate");
    if (width === null) {
      expect(fill).toBeNull();
      expect(indeterminate).not.toBeNull();
    } else {
      expect(fill!.style.width).toBe(width);
      expect(indeterminate).toBeNull();
    }
    expect(container.querySelector(".install-progress-caption")!.textContent).toBe(caption);
  });

  it("is absent in every other phase", () => {
    for (const phase of ["preparing", "verifying", "extracting", "waitingForAdmin", "installing", "removing"] as const) {
      const { unmount } = renderRow(plugin(), { busy: true, progress: { pluginId: "p", phase, bytesReceived: 10, bytesTotal: 20 } });
      expect(screen.queryByRole("progressbar")).toBeNull();
      unmount();
    }
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1536, "1.5 KB"],
    [10199, "10.0 KB"],
    [10240, "10 KB"],
    [10752, "11 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5242880, "5.0 MB"],
    [1073741824, "1.0 GB"],
    [2199023255552, "2048 GB"],
  ])("%d bytes read %s", (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe("iconLetter", () => {
  it.each([
    ["  vortex", "V"],
    ["éclat", "É"],
    ["   ", "?"],
    ["", "?"],
    ["\u{1D4B3}ap", "\u{1D4B3}"],
    ["😀 smile", "😀"],
    ["ßharp", "SS"],
  ])("%j gives %j", (name, letter) => {
    expect(iconLetter(name)).toBe(letter);
  });
});

describe("icon", () => {
  it("falls back to the letter when the image fails, until another address comes", () => {
    const first = plugin({ displayName: "Glow", iconUrl: "data:image/png;base64,AAAA" });
    const { container, update } = renderRow(first);
    const image = container.querySelector("img")!;
    expect(image.getAttribute("src")).toBe(first.iconUrl);
    expect(image.getAttribute("alt")).toBe("");

    fireEvent.error(image);
    expect(container.querySelector("img")).toBeNull();
    // The stylesheet draws the letter: as text of the page it would be read
    // out with the row's text, hidden or not.
    const letter = container.querySelector(".plugin-icon span")!;
    expect(letter.getAttribute("data-letter")).toBe("G");
    expect(letter.textContent).toBe("");
    expect(letter.getAttribute("aria-hidden")).toBe("true");

    update({ ...first }); // a reload with the same address
    expect(container.querySelector("img")).toBeNull();

    update({ ...first, iconUrl: "https://icons.test/glow.png" });
    expect(container.querySelector("img")!.getAttribute("src")).toBe("https://icons.test/glow.png");

    fireEvent.error(container.querySelector("img")!);
    update({ ...first }); // the first address is tried again once another failed
    expect(container.querySelector("img")!.getAttribute("src")).toBe(first.iconUrl);
  });

  it("shows the letter without an address", () => {
    const { container } = renderRow(plugin({ displayName: "  wave", iconUrl: "" }));
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".plugin-icon [aria-hidden='true']")!.getAttribute("data-letter")).toBe("W");
  });
});

describe("versions toggle", () => {
  it("opens the version list, closes it before an install from it starts", async () => {
    shell.on("plugin_versions", [{ version: "2.0.0", releaseDate: null, releaseNotes: [], isCurrent: true, relation: "notInstalled" }]);
    const user = userEvent.setup();
    const { onAction } = renderRow(plugin({ pluginId: "p" }));
    const toggle = screen.getByRole("button", { name: "Versions" });
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await user.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(toggle.textContent).toBe("Hide versions");
    const list = await screen.findByRole("list", { name: "Versions" });
    await user.click(within(list).getByRole("button", { name: "Install" }));
    expect(onAction.mock.calls).toEqual([["p", "install", "2.0.0"]]);
    expect(screen.queryByRole("list", { name: "Versions" })).toBeNull();
    expect(screen.getByRole("button", { name: "Versions" })).toBeTruthy();
  });

  it("loads again at every opening and shows only the answer of the open panel", async () => {
    const pending = shell.hold("plugin_versions");
    const user = userEvent.setup();
    renderRow(plugin());
    const toggle = screen.getByRole("button", { name: "Versions" });
    await user.click(toggle);
    await user.click(toggle);
    await user.click(toggle);
    expect(pending).toHaveLength(2);
    await act(async () => pending[0].resolve([{ version: "1.0.0", releaseDate: null, releaseNotes: [], isCurrent: true, relation: "notInstalled" }]));
    expect(screen.getByText("Loading versions…")).toBeTruthy();
    await act(async () => pending[1].resolve([{ version: "2.0.0", releaseDate: null, releaseNotes: [], isCurrent: true, relation: "notInstalled" }]));
    expect(screen.getByText("2.0.0")).toBeTruthy();
    expect(screen.queryByText("1.0.0")).toBeNull();
  });

  it("hides the panel while paused and brings it back open, loading again", async () => {
    const user = userEvent.setup();
    const status = plugin();
    const { update } = renderRow(status);
    await user.click(screen.getByRole("button", { name: "Versions" }));
    await screen.findByRole("list", { name: "Versions" });
    update(status, { actionsPaused: true });
    expect(screen.queryByRole("button", { name: /versions/i })).toBeNull();
    expect(screen.queryByRole("list", { name: "Versions" })).toBeNull();
    update(status, { actionsPaused: false });
    expect(screen.getByRole("button", { name: "Hide versions" })).toBeTruthy();
    await act(async () => {});
    expect(shell.callsOf("plugin_versions")).toHaveLength(2);
  });
});

describe("text content", () => {
  it("shows summary and notes as plain text", () => {
    const { container } = renderRow(
      plugin({ summary: "<b>bold</b>", releaseNotes: ["Faster <i>render</i>", ""] }),
    );
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector(".plugin-summary")!.textContent).toBe("<b>bold</b>");
    const notes = [...container.querySelectorAll(".plugin-notes li")].map((li) => li.textContent);
    expect(notes).toEqual(["· Faster <i>render</i>", "· "]);
  });
});

describe("what a screen reader gets of a row", () => {
  const removable = plugin({
    displayName: "Halation",
    state: "upToDate",
    installed: true,
    managed: true,
    installedVersion: "1.3.0",
    releaseNotesUrl: "https://n.test/",
    summary: "The red glow.",
  });
  const at = (phase: InstallProgress["phase"]): InstallProgress => ({ pluginId: removable.pluginId, phase, bytesReceived: null, bytesTotal: null });

  it("names the row by its plugin, and describes each of its controls by it, labels unchanged", () => {
    renderRow(removable);
    expect(screen.getByRole("listitem", { name: "Halation" })).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Release notes", "Versions", "Remove", "Reinstall"]);
    for (const name of ["Release notes", "Versions", "Remove", "Reinstall"]) {
      expect(screen.getByRole("button", { name, description: "Halation" })).toBeTruthy();
    }
  });

  it("describes the buttons of the version list by their version", async () => {
    shell.on("plugin_versions", [
      { version: "2.0.0", releaseDate: null, releaseNotes: [], isCurrent: true, relation: "newer" },
      { version: "1.3.0", releaseDate: null, releaseNotes: [], isCurrent: false, relation: "installed" },
      { version: "1.0.0", releaseDate: null, releaseNotes: [], isCurrent: false, relation: "older" },
    ]);
    const user = userEvent.setup();
    renderRow(removable);
    await user.click(screen.getByRole("button", { name: "Versions" }));
    const list = await screen.findByRole("list", { name: "Versions" });
    expect(within(list).getAllByRole("listitem").map((li) => li === within(list).getByRole("listitem", { name: li.querySelector(".mono")!.textContent! }))).toEqual([true, true, true]);
    expect(within(list).getByRole("button", { name: "Install", description: "2.0.0" })).toBeTruthy();
    expect(within(list).getByRole("button", { name: "Downgrade", description: "1.0.0" })).toBeTruthy();
  });

  it("says each phase of the row's action in a status region, a new paragraph for each phase", () => {
    const { container, update } = renderRow(removable);
    const region = within(container).getByRole("status");
    expect(region.textContent).toBe("");

    update(removable, { busy: true, progress: null });
    expect(region.textContent).toBe("Preparing…");
    const preparing = region.querySelector("p");

    update(removable, { busy: true, progress: at("preparing") });
    expect(region.querySelector("p")).toBe(preparing);

    // Byte counts within a phase say nothing new.
    update(removable, { busy: true, progress: { ...at("downloading"), bytesReceived: 1, bytesTotal: 10 } });
    const downloading = region.querySelector("p");
    expect(downloading).not.toBe(preparing);
    expect(region.textContent).toBe("Downloading…");
    update(removable, { busy: true, progress: { ...at("downloading"), bytesReceived: 5, bytesTotal: 10 } });
    expect(region.querySelector("p")).toBe(downloading);

    update(removable, { busy: true, progress: at("removing") });
    expect(region.textContent).toBe("Removing…");

    update(removable, { busy: false, progress: null });
    expect(region.textContent).toBe("");
  });
});
