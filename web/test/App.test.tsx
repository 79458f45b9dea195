import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import App from "../src/App";
import { installShell, reject, uiError, type FakeShell } from "./fakeShell";
import { dashboard, plugin, preferences } from "./fixtures";

let shell: FakeShell;

const glow = plugin({ pluginId: "glow", displayName: "Glow" });
const grain = plugin({ pluginId: "grain", displayName: "Grain", state: "upToDate", installed: true, managed: true, installedVersion: "1.3.0" });

beforeEach(() => {
  shell = installShell()
    .on("dashboard_state", dashboard([glow, grain]))
    .on("preferences", preferences())
    .on("activity_log", [])
    .on("app_update_status", { status: "upToDate" });
  window.localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});

/** Lets pending answers and the renders they cause run. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });
}

/** The update banner: the status region that offers the update, or null. */
function updateBanner(): HTMLElement | null {
  return screen.queryAllByRole("status").find((e) => e.textContent?.includes("of this app is available.")) ?? null;
}

function row(name: string): HTMLElement {
  return screen.getByRole("heading", { name }).closest("li")!;
}

async function startApp() {
  const user = userEvent.setup();
  const view = render(<App />);
  await settle();
  return { user, ...view };
}

describe("start-up", () => {
  it("asks for dashboard, preferences, activity and update status once, and subscribes to progress", async () => {
    shell.on("preferences", preferences({ theme: "dark" }));
    await startApp();
    const names = shell.calls.map((c) => c.cmd);
    expect(names).toEqual([
      "dashboard_state",
      "preferences",
      "activity_log",
      "app_update_status",
      "plugin:event|listen",
    ]);
    expect(screen.getByRole("heading", { name: "Glow" })).toBeTruthy();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(screen.getByText("Version 0.5.0 · linux x86_64")).toBeTruthy();
  });

  it("carries on without preferences when their call fails", async () => {
    const unhandled = vi.fn();
    window.addEventListener("unhandledrejection", unhandled);
    process.on("unhandledRejection", unhandled);
    try {
      shell.on("preferences", reject("settings unreadable"));
      await startApp();
      expect(screen.getByRole("heading", { name: "Glow" })).toBeTruthy();
      expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
      expect(document.querySelector(".banner-error")).toBeNull();
      await new Promise((r) => setTimeout(r, 0));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("unhandledrejection", unhandled);
      process.off("unhandledRejection", unhandled);
    }
  });

  it("stops the progress subscription when torn down, also when it is confirmed only afterwards", async () => {
    const { unmount } = render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await settle();
    unmount();
    await settle();
    expect(shell.listenerCount("plugin-progress")).toBe(0);
    expect(shell.callsOf("plugin:event|unlisten").length).toBe(shell.callsOf("plugin:event|listen").length);
  });

  it("shows the empty-catalog text only once the load is over", async () => {
    const loads = shell.hold("dashboard_state");
    await startApp();
    expect(screen.queryByText("No plugins in the catalog yet.")).toBeNull();
    await act(async () => loads[0].resolve(dashboard([])));
    expect(screen.getByText("No plugins in the catalog yet.")).toBeTruthy();
  });
});

describe("a plugin action", () => {
  it("follows the running plugin's progress, then shows the result and reloads", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();

    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    expect(shell.callsOf("apply_plugin_action")).toStrictEqual([
      { pluginId: "glow", action: "install", version: null },
    ]);
    const primary = within(row("Glow")).getByRole("button", { name: "Preparing…" }) as HTMLButtonElement;
    expect(primary.disabled).toBe(true);
    // The other row stays usable.
    expect((within(row("Grain")).getByRole("button", { name: "Reinstall" }) as HTMLButtonElement).disabled).toBe(false);

    act(() => {
      shell.emit("plugin-progress", { pluginId: "grain", phase: "installing", bytesReceived: null, bytesTotal: null });
    });
    expect(within(row("Grain")).queryByRole("button", { name: "Installing…" })).toBeNull();
    expect(within(row("Glow")).getByRole("button", { name: "Preparing…" })).toBeTruthy();

    act(() => {
      shell.emit("plugin-progress", { pluginId: "glow", phase: "downloading", bytesReceived: 5242880, bytesTotal: 10485760 });
    });
    const bar = within(row("Glow")).getByRole("progressbar", { name: "Download progress" });
    expect(bar.getAttribute("aria-valuenow")).toBe("50");
    expect(within(row("Glow")).getByText("5.0 MB of 10 MB")).toBeTruthy();
    expect(within(row("Glow")).getByRole("button", { name: "Downloading…" })).toBeTruthy();

    // A new record replaces the old one whole: no bar outside "downloading".
    act(() => {
      shell.emit("plugin-progress", { pluginId: "glow", phase: "waitingForAdmin", bytesReceived: null, bytesTotal: null });
    });
    expect(within(row("Glow")).queryByRole("progressbar")).toBeNull();
    expect(within(row("Glow")).getByRole("button", { name: "Waiting for approval…" })).toBeTruthy();

    const reloads = shell.hold("dashboard_state");
    const installed = plugin({ ...glow, state: "upToDate", installed: true, managed: true, installedVersion: "1.3.0" });
    await act(async () => {
      actions[0].resolve({ pluginId: "glow", action: "install", version: "1.3.0", message: "Glow 1.3.0 is installed." });
    });
    expect(screen.getByText("Glow 1.3.0 is installed.")).toBeTruthy();
    expect(reloads).toHaveLength(1);
    // Busy until the reload has brought the new record.
    expect(within(row("Glow")).getByRole("button", { name: "Waiting for approval…" })).toBeTruthy();
    expect(shell.callsOf("activity_log")).toHaveLength(1);

    await act(async () => reloads[0].resolve(dashboard([installed, grain])));
    await settle();
    expect((within(row("Glow")).getByRole("button", { name: "Reinstall" }) as HTMLButtonElement).disabled).toBe(false);
    expect(shell.callsOf("activity_log")).toHaveLength(2);

    // Events after the action has ended are dropped.
    act(() => {
      shell.emit("plugin-progress", { pluginId: "glow", phase: "installing", bytesReceived: null, bytesTotal: null });
    });
    expect(within(row("Glow")).queryByRole("button", { name: "Installing…" })).toBeNull();
  });

  it("shows a failure in the error banner without reloading the dashboard, and reloads the activity", async () => {
    shell.on("apply_plugin_action", uiError("The administrator prompt was cancelled.", "The plugin could not be installed: The administrator prompt was cancelled"));
    const { user } = await startApp();
    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    await settle();

    expect(screen.getByText("The administrator prompt was cancelled.")).toBeTruthy();
    expect(shell.callsOf("dashboard_state")).toHaveLength(1);
    expect(shell.callsOf("activity_log")).toHaveLength(2);
    expect(within(row("Glow")).getByRole("button", { name: "Install" })).toBeTruthy();

    const banner = document.querySelector(".banner-error") as HTMLElement;
    const details = within(banner).getByText("Details").closest("details")!;
    expect(details.open).toBe(false);
    expect(within(banner).getByText(/could not be installed/).textContent).toBe(
      "The plugin could not be installed: The administrator prompt was cancelled",
    );
    expect(within(banner).queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it("shows the action's message and a failed reload's error together", async () => {
    shell.on("apply_plugin_action", { pluginId: "glow", action: "install", version: "1.3.0", message: "Installed Glow 1.3.0." });
    const { user } = await startApp();
    shell.on("dashboard_state", uiError("Could not load the plugin catalog."));
    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    await settle();
    expect(screen.getByText("Installed Glow 1.3.0.")).toBeTruthy();
    expect(screen.getByText("Could not load the plugin catalog.")).toBeTruthy();
    // The dashboard loaded earlier stays.
    expect(screen.getByRole("heading", { name: "Glow" })).toBeTruthy();
  });

  it("keeps another action's failure in the banner through the reload after a success", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    await user.click(within(row("Grain")).getByRole("button", { name: "Reinstall" }));

    await act(async () => actions[0].resolve(uiError("The download failed.", "The plugin could not be installed: timed out")));
    await settle();
    expect(screen.getByText("The download failed.")).toBeTruthy();

    // Grain's reinstall ends well while Glow's failure is shown: its reload
    // brings the new list and leaves the failure where it is.
    const reloads = shell.hold("dashboard_state");
    await act(async () => {
      actions[1].resolve({ pluginId: "grain", action: "reinstall", version: "1.3.0", message: "Grain 1.3.0 reinstalled." });
    });
    await act(async () => reloads[0].resolve(dashboard([glow, grain])));
    await settle();
    expect(screen.getByText("Grain 1.3.0 reinstalled.")).toBeTruthy();
    expect(screen.getByText("The download failed.")).toBeTruthy();

    // A failure that comes while the reload after a success runs stays too.
    await user.click(within(row("Grain")).getByRole("button", { name: "Reinstall" }));
    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    expect(document.querySelector(".banner-error")).toBeNull();
    await act(async () => {
      actions[2].resolve({ pluginId: "grain", action: "reinstall", version: "1.3.0", message: "Grain 1.3.0 reinstalled." });
    });
    expect(reloads).toHaveLength(2);
    await act(async () => actions[3].resolve(uiError("The checksum did not match.")));
    await act(async () => reloads[1].resolve(dashboard([glow, grain])));
    await settle();
    expect(screen.getByText("The checksum did not match.")).toBeTruthy();

    // Any other successful load of the list still clears the banner.
    await user.click(screen.getByRole("button", { name: "Refresh" }));
    await act(async () => reloads[2].resolve(dashboard([glow, grain])));
    await settle();
    expect(document.querySelector(".banner-error")).toBeNull();
  });

  it("keeps a row's own state across a reload that still lists the plugin", async () => {
    shell.on("plugin_versions", []);
    const { user } = await startApp();
    await user.click(within(row("Grain")).getByRole("button", { name: "Versions" }));
    shell.on("dashboard_state", dashboard([grain, glow]));
    await user.click(screen.getByRole("button", { name: "Refresh" }));
    await settle();
    expect(within(row("Grain")).getByRole("button", { name: "Hide versions" })).toBeTruthy();
    expect(within(row("Glow")).getByRole("button", { name: "Versions" })).toBeTruthy();
  });
});

/**
 * Browsers move the focus to the body when the focused control becomes
 * disabled; jsdom keeps it there (and ignores blur() on a disabled control),
 * so the tests of the describe block that calls this do what the browser does.
 */
function dropFocusFromDisabledControls() {
  let fixup: MutationObserver;
  beforeEach(() => {
    fixup = new MutationObserver(() => {
      const active = document.activeElement;
      if (active instanceof HTMLButtonElement && active.disabled) {
        active.disabled = false;
        active.blur();
        active.disabled = true;
      }
    });
    fixup.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
  });
  afterEach(() => fixup.disconnect());
}

/** Presses Enter on a button, as a keyboard user does. */
async function press(user: ReturnType<typeof userEvent.setup>, button: HTMLElement) {
  button.focus();
  await user.keyboard("{Enter}");
  await settle();
}

describe("an open version list through an action of its row", () => {
  const halation = plugin({ pluginId: "hal", displayName: "Halation", availableVersion: "2.0.1" });
  const installed = plugin({ ...halation, state: "upToDate", installed: true, managed: true, installedVersion: "2.0.1" });
  const option = (version: string, relation: string, isCurrent = false) => ({ version, releaseDate: null, releaseNotes: [], isCurrent, relation });

  it("shows what its buttons do once the action has ended, and no stale button before", async () => {
    let installedVersion: string | null = null;
    shell.on("dashboard_state", dashboard([halation])).on("plugin_versions", () =>
      installedVersion === null
        ? [option("2.0.1", "notInstalled", true), option("2.0.0", "notInstalled")]
        : [option("2.0.1", "installed", true), option("2.0.0", "older")],
    );
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await user.click(within(row("Halation")).getByRole("button", { name: "Versions" }));
    await settle();
    const versionButtons = () =>
      within(row("Halation"))
        .queryByRole("list", { name: "Versions" })
        ?.querySelectorAll("button") ?? [];
    expect([...versionButtons()].map((b) => b.textContent)).toEqual(["Install", "Install"]);

    // The row's own Install, with the list open.
    await user.click(row("Halation").querySelector<HTMLElement>(".button-primary")!);
    expect(shell.callsOf("apply_plugin_action")).toStrictEqual([{ pluginId: "hal", action: "install", version: null }]);
    installedVersion = "2.0.1";
    shell.on("dashboard_state", dashboard([installed]));
    await act(async () => actions[0].resolve({ pluginId: "hal", action: "install", version: "2.0.1", message: "Halation 2.0.1 installed." }));
    await settle();
    expect([...versionButtons()].map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([["Downgrade", false]]);

    // 2.0.0 asks before it downgrades; nothing runs at the press.
    await user.click(versionButtons()[0] as HTMLElement);
    expect(within(row("Halation")).getByRole("alertdialog", { name: "Replace 2.0.1 with 2.0.0?" })).toBeTruthy();
    expect(shell.callsOf("apply_plugin_action")).toHaveLength(1);
  });
});

describe("the focus during and after a plugin action", () => {
  dropFocusFromDisabledControls();

  const installedGlow = plugin({ ...glow, state: "upToDate", installed: true, managed: true, installedVersion: "1.3.0" });
  const removedGrain = plugin({ ...grain, state: "notInstalled", installed: false, managed: false, installedVersion: null });
  const done = { pluginId: "x", action: "x", version: null, message: "Done." };

  it.each([
    { label: "Install", name: "Glow", outcome: "succeeds", answer: done, after: [installedGlow, grain], expected: "Reinstall" },
    { label: "Install", name: "Glow", outcome: "fails", answer: uiError("The download failed."), after: [glow, grain], expected: "Install" },
    { label: "Remove", name: "Grain", outcome: "succeeds", answer: done, after: [glow, removedGrain], expected: "Install" },
    { label: "Remove", name: "Grain", outcome: "fails", answer: uiError("The prompt was cancelled."), after: [glow, grain], expected: "Remove" },
  ])("$label of $name that $outcome gives the focus back to the row's $expected button", async ({ label, name, answer, after, expected }) => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await press(user, within(row(name)).getByRole("button", { name: label }));
    expect(shell.callsOf("apply_plugin_action")).toHaveLength(1);
    // The pressed button is disabled while the action runs: the row holds
    // the focus meanwhile, also across the progress it shows.
    expect(document.activeElement).toBe(row(name));
    act(() => {
      shell.emit("plugin-progress", { pluginId: name.toLowerCase(), phase: "waitingForAdmin", bytesReceived: null, bytesTotal: null });
    });
    expect(document.activeElement).toBe(row(name));

    shell.on("dashboard_state", dashboard(after));
    await act(async () => actions[0].resolve(answer));
    await settle();
    expect(document.activeElement).toBe(within(row(name)).getByRole("button", { name: expected }));
  });

  it("gives it to the row's main button after a version chosen in the version list", async () => {
    shell.on("plugin_versions", [
      { version: "1.2.0", releaseDate: null, releaseNotes: [], isCurrent: false, relation: "notInstalled" },
    ]);
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await user.click(within(row("Glow")).getByRole("button", { name: "Versions" }));
    await settle();
    const versions = within(row("Glow")).getByRole("list", { name: "Versions" });
    await press(user, within(versions).getByRole("button", { name: "Install" }));
    expect(shell.callsOf("apply_plugin_action")).toStrictEqual([{ pluginId: "glow", action: "install", version: "1.2.0" }]);
    // The pressed button has gone with the closed version list.
    expect(document.activeElement).toBe(row("Glow"));
    await act(async () => actions[0].resolve(done));
    await settle();
    expect(document.activeElement).toBe(within(row("Glow")).getByRole("button", { name: "Install" }));
  });

  it("gives it to the row itself when no control of the row is left usable", async () => {
    // Offline, a removed plugin's row keeps only its paused Install button.
    shell.on("dashboard_state", dashboard([glow, grain], { catalogOffline: true }));
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await press(user, within(row("Grain")).getByRole("button", { name: "Remove" }));
    expect(document.activeElement).toBe(row("Grain"));

    shell.on("dashboard_state", dashboard([glow, removedGrain], { catalogOffline: true }));
    await act(async () => actions[0].resolve(done));
    await settle();
    expect(within(row("Grain")).getAllByRole("button").every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(document.activeElement).toBe(row("Grain"));
    // The row takes the focus without becoming a Tab stop of its own.
    expect(row("Grain").tabIndex).toBe(-1);
  });

  it("leaves it where the user moved it while the action ran", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await press(user, within(row("Glow")).getByRole("button", { name: "Install" }));
    const elsewhere = within(row("Grain")).getByRole("button", { name: "Reinstall" });
    elsewhere.focus();
    await act(async () => actions[0].resolve(uiError("The download failed.")));
    await settle();
    expect(document.activeElement).toBe(elsewhere);
  });

  it("does not take it when the action did not take it from the row", async () => {
    const actions = shell.hold("apply_plugin_action");
    await startApp();
    // A click that leaves the focus where it was (on the page).
    fireEvent.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    await settle();
    await act(async () => actions[0].resolve(uiError("The download failed.")));
    await settle();
    expect(document.activeElement).toBe(document.body);
  });

  it("gives it back only for the action started last", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await press(user, within(row("Glow")).getByRole("button", { name: "Install" }));
    await press(user, within(row("Grain")).getByRole("button", { name: "Reinstall" }));
    expect(document.activeElement).toBe(row("Grain"));

    await act(async () => actions[0].resolve(uiError("The download failed.")));
    await settle();
    expect(document.activeElement).toBe(row("Grain"));
    await act(async () => actions[1].resolve(uiError("The download failed.")));
    await settle();
    expect(document.activeElement).toBe(within(row("Grain")).getByRole("button", { name: "Reinstall" }));
  });
});

describe("the focus during and after Refresh and the app update", () => {
  dropFocusFromDisabledControls();

  const footer = () => document.querySelector("footer")!;

  it.each([
    { outcome: "loads", answer: dashboard([glow, grain]) },
    { outcome: "fails", answer: uiError("Could not load the plugin catalog.") },
  ])("Refresh holds it beside itself while the list loads, and has it back when the load $outcome", async ({ answer }) => {
    const { user } = await startApp();
    const loads = shell.hold("dashboard_state");
    await press(user, screen.getByRole("button", { name: "Refresh" }));
    const refreshing = screen.getByRole("button", { name: "Refreshing…" }) as HTMLButtonElement;
    expect(refreshing.disabled).toBe(true);
    // The area around Refresh in the header takes it: no landmark, which a
    // screen reader would announce, and no Tab stop of its own.
    const holder = document.activeElement as HTMLElement;
    expect(holder).toBe(refreshing.parentElement);
    expect(holder.closest("header")).not.toBe(holder);
    expect(holder.getAttribute("role")).toBeNull();
    expect(holder.tabIndex).toBe(-1);

    await act(async () => loads[0].resolve(answer));
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Refresh" }));
  });

  it.each([
    { place: "banner", area: () => updateBanner()! },
    { place: "footer", area: footer },
  ])("Update in the $place holds it there while the update runs, and has it back when it fails", async ({ area }) => {
    shell.on("app_update_status", { status: "available", version: "0.6.0", notes: null });
    const installs = shell.hold("install_app_update");
    const { user } = await startApp();
    await press(user, within(area()).getByRole("button", { name: "Update" }));
    expect(within(area()).getByRole("button", { name: "Updating…" })).toBeTruthy();
    expect(document.activeElement).toBe(area());
    expect(area().tabIndex).toBe(-1);

    await act(async () => installs[0].resolve({ installed: false, message: "The signature does not match." }));
    await settle();
    expect(document.activeElement).toBe(within(area()).getByRole("button", { name: "Update" }));
  });

  it("leaves it on the page when Refresh was pressed without taking it", async () => {
    await startApp();
    const loads = shell.hold("dashboard_state");
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await act(async () => loads[0].resolve(dashboard([glow, grain])));
    await settle();
    expect(document.activeElement).toBe(document.body);
  });
});

describe("a catalog that fails at start", () => {
  const failure = uiError("Could not load the plugin catalog.", "connection refused", {
    catalogUrl: "https://broken.test/index.json",
    channel: "beta",
  });

  it("shows Settings with the failed address, Advanced open and the field focused", async () => {
    shell.on("dashboard_state", failure).on("preferences", preferences({ developerMode: true }));
    await startApp();

    expect((screen.getByRole("button", { name: "Plugins" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
    const field = screen.getByLabelText("Catalog") as HTMLInputElement;
    expect(field.value).toBe("https://broken.test/index.json");
    expect(document.activeElement).toBe(field);
    expect((field.closest("details") as HTMLDetailsElement).open).toBe(true);
    expect((screen.getByLabelText("Release channel") as HTMLSelectElement).value).toBe("beta");
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
  });

  it("switches to the plugin list after a save whose catalog loads", async () => {
    shell.on("dashboard_state", failure).on("preferences", preferences({ developerMode: true }));
    const { user } = await startApp();
    const saves = shell.hold("set_catalog_url");

    const field = screen.getByLabelText("Catalog");
    await user.clear(field);
    await user.type(field, "  https://good.test/index.json  ");
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(shell.callsOf("set_catalog_url")).toStrictEqual([{ url: "https://good.test/index.json" }]);
    expect(screen.getByRole("button", { name: "Saving…" })).toBeTruthy();

    shell.on("dashboard_state", dashboard([glow]));
    await act(async () => saves[0].resolve(null));
    await settle();
    expect(screen.getByRole("button", { name: "Plugins" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("heading", { name: "Glow" })).toBeTruthy();
    expect(document.querySelector(".banner-error")).toBeNull();
  });

  it("stays on Settings with the error when the save fails", async () => {
    shell.on("dashboard_state", failure).on("preferences", preferences({ developerMode: true }));
    shell.on("set_catalog_url", uiError("Could not save the settings."));
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "Use default" }));
    await settle();
    expect(shell.callsOf("set_catalog_url")).toStrictEqual([{ url: null }]);
    expect(screen.getByText("Could not save the settings.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
    expect(shell.callsOf("dashboard_state")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Save" })).toBeTruthy();
  });

  it("stays on Settings when the catalog still fails after a channel change", async () => {
    shell.on("dashboard_state", failure).on("set_channel", null);
    const { user } = await startApp();
    await user.selectOptions(screen.getByLabelText("Release channel"), "stable");
    await settle();
    expect(shell.callsOf("set_channel")).toStrictEqual([{ channel: "stable" }]);
    expect(shell.callsOf("dashboard_state")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
  });

  it("\"Try again\" loads again; while it runs the Plugins tab is back", async () => {
    shell.on("dashboard_state", failure);
    const { user } = await startApp();
    const loads = shell.hold("dashboard_state");
    await user.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    expect((screen.getByRole("button", { name: "Plugins" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("button", { name: "Refreshing…" })).toBeTruthy();
    await act(async () => loads[0].resolve(dashboard([glow])));
    expect(screen.getByRole("heading", { name: "Glow" })).toBeTruthy();
  });
});

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", null],
  ])("choosing %s sets the root attribute before the answer", async (theme, attribute) => {
    shell.on("preferences", preferences({ theme: theme === "system" ? "dark" : "system" }));
    const { user } = await startApp();
    const stores = shell.hold("set_theme");
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.selectOptions(screen.getByRole("combobox", { name: "Appearance" }), theme);
    expect(shell.callsOf("set_theme")).toStrictEqual([{ theme }]);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attribute);
    expect((screen.getByRole("combobox", { name: "Appearance" }) as HTMLSelectElement).value).toBe(theme);
    await act(async () => stores[0].resolve(null));
  });

  it("keeps the new look and shows the error when storing fails", async () => {
    shell.on("set_theme", uiError("Could not save the settings."));
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.selectOptions(screen.getByRole("combobox", { name: "Appearance" }), "dark");
    await settle();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(screen.getByText("Could not save the settings.")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "Appearance" }) as HTMLSelectElement).value).toBe("dark");
  });
});

describe("application update", () => {
  const available = { status: "available", version: "0.6.0", notes: null };

  it("offers the update in banner and footer; Dismiss hides the banner and remembers the version", async () => {
    shell.on("app_update_status", available);
    const { user } = await startApp();
    const banner = updateBanner()!;
    expect(banner.textContent).toContain("Version 0.6.0 of this app is available.");
    expect(screen.getByText(/App version 0\.6\.0 is available\./)).toBeTruthy();
    await user.click(within(banner).getByRole("button", { name: "Dismiss" }));
    expect(updateBanner()).toBeNull();
    expect(window.localStorage.getItem("dismissedAppUpdate")).toBe("0.6.0");
    expect(screen.getByText(/App version 0\.6\.0 is available\./)).toBeTruthy();
  });

  it("shows no banner for the dismissed version, and again for a newer one", async () => {
    window.localStorage.setItem("dismissedAppUpdate", "0.6.0");
    shell.on("app_update_status", available);
    const first = await startApp();
    expect(updateBanner()).toBeNull();
    expect(screen.getByRole("button", { name: "Update" })).toBeTruthy();
    first.unmount();

    shell.on("app_update_status", { ...available, version: "0.7.0" });
    await startApp();
    expect(updateBanner()!.textContent).toContain("Version 0.7.0");
  });

  it("works with storage that throws: nothing dismissed at start, Dismiss still hides", async () => {
    const getItem = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    shell.on("app_update_status", available);
    const { user } = await startApp();
    expect(getItem).toHaveBeenCalledWith("dismissedAppUpdate");
    await user.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(setItem).toHaveBeenCalledWith("dismissedAppUpdate", "0.6.0");
    expect(updateBanner()).toBeNull();
  });

  it("disables both Update buttons while a plugin action runs, Dismiss stays", async () => {
    shell.on("app_update_status", available);
    shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    const updates = screen.getAllByRole("button", { name: "Update" }) as HTMLButtonElement[];
    expect(updates).toHaveLength(2);
    expect(updates.every((b) => b.disabled)).toBe(true);
    expect((screen.getByRole("button", { name: "Dismiss" }) as HTMLButtonElement).disabled).toBe(false);
  });

  // Beside the Update button that was pressed; announced once, by the
  // banner's status region while the banner shows, else by the footer.
  it.each([
    { banner: "shown", pressed: "banner", live: "off" },
    { banner: "dismissed", pressed: "footer", live: "polite" },
  ])("shows why an update did not install in the banner and the footer, banner $banner", async ({ banner, pressed, live }) => {
    shell.on("app_update_status", available);
    const installs = shell.hold("install_app_update");
    const { user } = await startApp();
    if (banner === "dismissed") await user.click(screen.getByRole("button", { name: "Dismiss" }));
    const footer = document.querySelector("footer")!;
    const place = pressed === "banner" ? updateBanner()! : footer;
    await user.click(within(place).getByRole("button", { name: "Update" }));
    expect(screen.getAllByRole("button", { name: "Updating…" })).toHaveLength(banner === "shown" ? 2 : 1);
    await act(async () => installs[0].resolve({ installed: false, message: "The signature does not match." }));

    const inFooter = within(footer).getByText("The signature does not match.");
    expect(inFooter.closest("[aria-live]")?.getAttribute("aria-live")).toBe(live);
    if (banner === "shown") {
      expect(within(updateBanner()!).getByText("The signature does not match.")).toBeTruthy();
    } else {
      expect(updateBanner()).toBeNull();
    }
    expect(screen.getAllByRole("button", { name: "Update" })).toHaveLength(banner === "shown" ? 2 : 1);
  });

  it("says so in the footer when the check failed, without a banner", async () => {
    shell.on("app_update_status", uiError("Could not reach the update server."));
    await startApp();
    expect(screen.getByText("Could not check for an app update.")).toBeTruthy();
    expect(updateBanner()).toBeNull();
    expect(document.querySelector(".banner-error")).toBeNull();
  });

  it("without a dashboard shows a footer only for update news", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog."));
    const first = await startApp();
    expect(first.container.querySelector("footer")).toBeNull();
    first.unmount();

    shell.on("app_update_status", available).on("install_app_update", { installed: false, message: "No update feed is configured." });
    const { container, user } = await startApp();
    const footer = () => [...container.querySelectorAll("footer p")].map((p) => p.textContent);
    expect(footer()).toEqual(["App version 0.6.0 is available. Update"]);
    await user.click(within(container.querySelector("footer")!).getByRole("button", { name: "Update" }));
    await settle();
    expect(footer()).toEqual(["App version 0.6.0 is available. Update", "No update feed is configured."]);
  });
});

describe("developer mode gesture", () => {
  let now = 1_000_000;
  beforeEach(() => {
    now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
  });

  async function clickVersionAt(user: ReturnType<typeof userEvent.setup>, times: number[]) {
    const line = screen.getByText("Version 0.5.0 · linux x86_64");
    for (const t of times) {
      now = 1_000_000 + t;
      await user.click(line);
    }
  }

  it("turns developer mode on after five clicks within 3000 ms", async () => {
    const { user } = await startApp();
    shell.on("set_developer_mode", null).on("preferences", preferences({ developerMode: true }));
    await clickVersionAt(user, [0, 500, 1000, 2000, 2999]);
    await settle();
    expect(shell.callsOf("set_developer_mode")).toStrictEqual([{ enabled: true }]);
    expect(screen.getByText("Developer mode is on. The catalog source is under Settings › Advanced.")).toBeTruthy();
    expect(shell.callsOf("dashboard_state")).toHaveLength(2);
    // Developer mode is on now: further clicks count for nothing.
    await clickVersionAt(user, [3100, 3200, 3300, 3400, 3500]);
    expect(shell.callsOf("set_developer_mode")).toHaveLength(1);
  });

  it("does not count a click exactly 3000 ms before the last", async () => {
    const { user } = await startApp();
    shell.on("set_developer_mode", null);
    await clickVersionAt(user, [0, 1000, 2000, 2500, 3000]);
    expect(shell.callsOf("set_developer_mode")).toHaveLength(0);
    await clickVersionAt(user, [3100]);
    expect(shell.callsOf("set_developer_mode")).toHaveLength(1);
  });

  it("ignores clicks made before the preferences arrived", async () => {
    const prefs = shell.hold("preferences");
    const { user } = await startApp();
    await clickVersionAt(user, [0, 100, 200, 300]);
    await act(async () => prefs[0].resolve(preferences()));
    await clickVersionAt(user, [400]);
    expect(shell.callsOf("set_developer_mode")).toHaveLength(0);
  });

  it("\"Turn off\" reports developer mode off and reloads; a failure shows only the error", async () => {
    shell.on("preferences", preferences({ developerMode: true }));
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByText("Advanced"));

    shell.on("set_developer_mode", uiError("Could not save the settings."));
    await user.click(screen.getByRole("button", { name: "Turn off" }));
    await settle();
    expect(screen.getByText("Could not save the settings.")).toBeTruthy();
    expect(shell.callsOf("dashboard_state")).toHaveLength(1);

    shell.on("set_developer_mode", null).on("preferences", preferences());
    await user.click(screen.getByRole("button", { name: "Turn off" }));
    await settle();
    expect(screen.getByText("Developer mode is off.")).toBeTruthy();
    expect(screen.queryByText("Could not save the settings.")).toBeNull();
    expect(shell.callsOf("dashboard_state")).toHaveLength(2);
    expect(screen.queryByRole("button", { name: "Turn off" })).toBeNull();
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
  });
});

describe("tabs and the activity log", () => {
  it("loads the activity log at each change of tab, not when the selected tab is clicked", async () => {
    const { user } = await startApp();
    expect(shell.callsOf("activity_log")).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "Activity" }));
    await user.click(screen.getByRole("button", { name: "Plugins" }));
    await user.click(screen.getByRole("button", { name: "Activity" }));
    await settle();
    expect(shell.callsOf("activity_log")).toHaveLength(4);
    await user.click(screen.getByRole("button", { name: "Activity" }));
    await settle();
    expect(shell.callsOf("activity_log")).toHaveLength(4);
  });

  it("shows a failed load's summary in the tab, and the list again after a good one", async () => {
    const entry = { at: "2026-03-01T10:00:00Z", pluginId: "glow", action: "install", outcome: "succeeded", version: "1.3.0", summary: "Installed Glow 1.3.0.", details: null };
    shell.on("activity_log", [entry]);
    const { user } = await startApp();
    shell.on("activity_log", uiError("Could not read the activity log."));
    await user.click(screen.getByRole("button", { name: "Activity" }));
    await settle();
    expect(screen.getByText("Could not read the activity log.")).toBeTruthy();
    expect(screen.queryByText("Installed Glow 1.3.0.")).toBeNull();
    expect(document.querySelector(".banner-error")).toBeNull();

    shell.on("activity_log", [entry]);
    await user.click(screen.getByRole("button", { name: "Plugins" }));
    await user.click(screen.getByRole("button", { name: "Activity" }));
    await settle();
    expect(screen.getByText("Installed Glow 1.3.0.")).toBeTruthy();
  });
});

describe("offline catalog", () => {
  it("pauses install and update, explains why, and keeps Remove and Adopt", async () => {
    const managed = plugin({ pluginId: "m", displayName: "Managed", state: "updateAvailable", installed: true, managed: true, installedVersion: "1.0.0" });
    const loose = plugin({ pluginId: "u", displayName: "Loose", state: "unmanaged", installed: true });
    shell.on("dashboard_state", dashboard([managed, loose], { catalogOffline: true, catalogCachedAt: "2026-03-01T10:00:00Z" }));
    await startApp();
    expect(
      screen.getByText(
        "Couldn't load the catalog. Showing the copy saved Mar 1, 2026, 3:30 PM. Install and update are paused until it loads again. Remove still works.",
      ),
    ).toBeTruthy();
    const update = within(row("Managed")).getByRole("button", { name: "Update" }) as HTMLButtonElement;
    expect(update.disabled).toBe(true);
    expect(update.title).toBe("Paused until the catalog loads");
    expect((within(row("Managed")).getByRole("button", { name: "Remove" }) as HTMLButtonElement).disabled).toBe(false);
    expect((within(row("Loose")).getByRole("button", { name: "Adopt" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the notice box and the error banner for a screen reader", () => {
  it("are live regions on the page before their first text, which comes as a new paragraph", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    const notice = screen.getAllByRole("status").find((e) => !e.classList.contains("banner-update"))!;
    const alert = screen.getByRole("alert");
    expect([notice.textContent, alert.textContent]).toStrictEqual(["", ""]);
    expect(notice.classList.contains("banner")).toBe(false);

    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    await act(async () => actions[0].resolve({ pluginId: "glow", action: "install", version: "1.3.0", message: "Glow 1.3.0 is installed." }));
    await settle();
    expect(screen.getAllByRole("status")).toContain(notice);
    expect(notice.classList.contains("banner-notice")).toBe(true);
    expect(notice.querySelector("p")?.textContent).toBe("Glow 1.3.0 is installed.");

    await user.click(within(row("Grain")).getByRole("button", { name: "Remove" }));
    await act(async () => actions[1].reject(JSON.stringify({ code: "x", summary: "The prompt was cancelled.", details: "in detail" })));
    await settle();
    expect(screen.getByRole("alert")).toBe(alert);
    expect(alert.textContent).toBe("The prompt was cancelled.");
    // What comes and goes with the error is not part of what is announced.
    expect(alert.closest(".banner-error")?.querySelector("details")).toBeTruthy();
    expect(within(alert).queryByText("Details")).toBeNull();
    expect(notice.textContent).toBe("");
  });

  it("replace the paragraph for each new notice and each new error, also one with the same text", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog."));
    const { user } = await startApp();
    const alert = screen.getByRole("alert");
    const first = alert.querySelector("p")!;
    expect(first.textContent).toBe("Could not load the plugin catalog.");
    // "Try again" comes and goes outside the alert.
    expect(within(alert).queryByRole("button")).toBeNull();

    await user.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    const second = alert.querySelector("p")!;
    expect(second.textContent).toBe("Could not load the plugin catalog.");
    expect(second).not.toBe(first);
    expect(first.isConnected).toBe(false);
  });

  it("replace the paragraph for a notice that follows another without a break", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    // Two actions at once: the first to end sets its notice after the second
    // one started.
    await user.click(within(row("Glow")).getByRole("button", { name: "Install" }));
    await user.click(within(row("Grain")).getByRole("button", { name: "Reinstall" }));
    await act(async () => actions[0].resolve({ pluginId: "glow", action: "install", version: "1.3.0", message: "Glow 1.3.0 is installed." }));
    await settle();
    const notice = screen.getByText("Glow 1.3.0 is installed.");
    await act(async () => actions[1].resolve({ pluginId: "grain", action: "reinstall", version: "1.3.0", message: "Grain 1.3.0 reinstalled." }));
    await settle();
    expect(screen.getByText("Grain 1.3.0 reinstalled.")).not.toBe(notice);
    expect(notice.isConnected).toBe(false);
  });
});

describe("the focus after a change of the catalog", () => {
  const pluginsTab = () => screen.getByRole("button", { name: "Plugins" });

  async function openChannelSelect(user: ReturnType<typeof userEvent.setup>) {
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByText("Advanced"));
    return screen.getByLabelText("Release channel") as HTMLSelectElement;
  }

  it("goes to the Plugins tab when the switch to the plugin list took it away", async () => {
    shell.on("set_channel", null);
    const { user } = await startApp();
    const select = await openChannelSelect(user);
    select.focus();
    // An arrow key, as the engine handles it on a closed select, then Enter.
    fireEvent.keyDown(select, { key: "ArrowDown" });
    fireEvent.change(select, { target: { value: "beta" } });
    expect(shell.callsOf("set_channel")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-current")).toBe("page");

    fireEvent.keyDown(select, { key: "Enter" });
    await settle();
    expect(shell.callsOf("set_channel")).toStrictEqual([{ channel: "beta" }]);
    expect(pluginsTab().getAttribute("aria-current")).toBe("page");
    expect(document.activeElement).toBe(pluginsTab());
  });

  it("stays where the user put it meanwhile", async () => {
    const { user } = await startApp();
    const select = await openChannelSelect(user);
    const stores = shell.hold("set_channel");
    await user.selectOptions(select, "beta");
    const settingsTab = screen.getByRole("button", { name: "Settings" });
    settingsTab.focus();
    await act(async () => stores[0].resolve(null));
    await settle();
    expect(pluginsTab().getAttribute("aria-current")).toBe("page");
    expect(document.activeElement).toBe(settingsTab);
  });
});

// Orca, Debian's own screen reader, speaks no live region of this page: it
// speaks what takes the focus, its name and its own description, and says
// nothing when the element that had the focus takes it again. The outcome of
// what the user asked for therefore describes the control that asked, which
// takes the focus back as a new element.
describe("the outcome where the focus comes back", () => {
  dropFocusFromDisabledControls();

  const installedGlow = plugin({ ...glow, state: "upToDate", installed: true, managed: true, installedVersion: "1.3.0" });
  const done = { pluginId: "x", action: "x", version: null, message: "Done." };
  const focused = () => document.activeElement as HTMLElement;

  // Described by the plugin's name too, unless the outcome says it.
  it.each([
    { label: "Install", name: "Glow", answer: done, after: [installedGlow, grain], expected: "Reinstall", description: "Glow Done." },
    {
      label: "Install",
      name: "Glow",
      answer: { ...done, message: "Glow 1.3.0 installed." },
      after: [installedGlow, grain],
      expected: "Reinstall",
      description: "Glow 1.3.0 installed.",
    },
    { label: "Remove", name: "Grain", answer: uiError("The prompt was cancelled."), after: [glow, grain], expected: "Remove", description: "Grain The prompt was cancelled." },
  ])("$label of $name: $expected, drawn anew, has it back, described by \"$description\"", async ({ label, name, answer, after, expected, description }) => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    const pressed = within(row(name)).getByRole("button", { name: label });
    await press(user, pressed);
    shell.on("dashboard_state", dashboard(after));
    await act(async () => actions[0].resolve(answer));
    await settle();
    expect(focused()).toBe(within(row(name)).getByRole("button", { name: expected, description }));
    expect(focused()).not.toBe(pressed);
    // Only the plugin whose action it was is described by the outcome.
    expect(
      within(row(name === "Glow" ? "Grain" : "Glow"))
        .getAllByRole("button")
        .map((b) => b.getAttribute("aria-describedby")?.split(" ").length ?? 0),
    ).not.toContain(2);
  });

  // A screen reader keeps what it read of an element: only a new element
  // loses a description.
  it("says the outcome once: with the control that has the focus back, which is drawn anew as the focus leaves", async () => {
    const actions = shell.hold("apply_plugin_action");
    const { user } = await startApp();
    await press(user, within(row("Glow")).getByRole("button", { name: "Install" }));
    shell.on("dashboard_state", dashboard([installedGlow, grain]));
    await act(async () => actions[0].resolve(done));
    await settle();
    const answered = focused();
    expect(answered).toBe(within(row("Glow")).getByRole("button", { name: "Reinstall", description: "Glow Done." }));
    expect(within(row("Glow")).getByRole("button", { name: "Remove" })).toBe(
      within(row("Glow")).getByRole("button", { name: "Remove", description: "Glow" }),
    );
    await user.tab({ shift: true });
    expect(focused()).toBe(within(row("Glow")).getByRole("button", { name: "Remove", description: "Glow" }));
    await user.tab();
    expect(focused()).toBe(within(row("Glow")).getByRole("button", { name: "Reinstall", description: "Glow" }));
    expect(focused()).not.toBe(answered);
  });

  it("a failed Save gives it back to Save, described by the error", async () => {
    shell.on("preferences", preferences({ developerMode: true })).on("set_catalog_url", uiError("Could not reach the plugin catalog."));
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByText("Advanced"));
    await user.clear(screen.getByLabelText("Catalog"));
    await user.type(screen.getByLabelText("Catalog"), "/nowhere/index.json");
    const save = screen.getByRole("button", { name: "Save" });
    await press(user, save);
    expect(shell.callsOf("set_catalog_url")).toStrictEqual([{ url: "/nowhere/index.json" }]);
    expect(focused()).toBe(screen.getByRole("button", { name: "Save", description: "Could not reach the plugin catalog." }));
    expect(focused()).not.toBe(save);
  });

  it("a failed channel change gives it back to the select, described by the error", async () => {
    shell.on("set_channel", uiError("The settings could not be saved."));
    const { user } = await startApp();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    await user.click(screen.getByText("Advanced"));
    const select = screen.getByLabelText("Release channel") as HTMLSelectElement;
    select.focus();
    await user.selectOptions(select, "beta");
    await settle();
    expect(focused()).toBe(screen.getByRole("combobox", { name: "Release channel", description: "The settings could not be saved." }));
    expect((focused() as HTMLSelectElement).value).toBe("stable");
  });

  it.each([
    {
      control: "Release notes",
      role: "button",
      name: "Release notes",
      setUp: () =>
        shell
          .on("dashboard_state", dashboard([plugin({ ...glow, releaseNotesUrl: "https://notes.test/glow" }), grain]))
          .on("open_release_notes", uiError("No browser is set up.")),
      description: "Glow No browser is set up.",
    },
    {
      control: "the theme select",
      role: "combobox",
      name: "Appearance",
      setUp: () => shell.on("set_theme", uiError("The settings could not be saved.")),
      description: "The settings could not be saved.",
    },
  ])("a failure of $control, which keeps the focus, draws it anew with the focus, described by the error", async ({ role, name, setUp, description }) => {
    setUp();
    const { user } = await startApp();
    if (role === "combobox") await user.click(screen.getByRole("button", { name: "Settings" }));
    const control = screen.getByRole(role, { name });
    if (role === "combobox") {
      control.focus();
      await user.selectOptions(control, "dark");
      await settle();
    } else {
      await press(user, control);
    }
    expect(focused()).toBe(screen.getByRole(role, { name, description }));
    expect(focused()).not.toBe(control);
  });

  const savedCopy =
    "Couldn't load the catalog. Showing the copy saved earlier. Install and update are paused until it loads again. Remove still works.";

  it.each([
    { load: "brings the saved copy", answer: dashboard([glow, grain], { catalogOffline: true }), description: savedCopy },
    { load: "fails", answer: uiError("Could not load the plugin catalog."), description: "Could not load the plugin catalog." },
    { load: "brings the catalog", answer: dashboard([glow, grain]), description: "" },
  ])("a Refresh whose load $load: Refresh, drawn anew, has it back, described by it once", async ({ answer, description }) => {
    const { user } = await startApp();
    shell.on("dashboard_state", answer);
    const pressed = screen.getByRole("button", { name: "Refresh" });
    await press(user, pressed);
    expect(focused()).toBe(screen.getByRole("button", { name: "Refresh", description }));
    expect(focused()).not.toBe(pressed);
    // Said once: drawn anew without it as the focus leaves.
    await user.tab({ shift: true });
    await user.tab();
    expect(focused()).toBe(screen.getByRole("button", { name: "Refresh", description: "" }));
  });

  it("a \"Try again\" whose load brings the saved copy: the area around Refresh holds it, then Refresh has it, described by it", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog."));
    const { user } = await startApp();
    const loads = shell.hold("dashboard_state");
    await press(user, screen.getByRole("button", { name: "Try again" }));
    expect(focused()).toBe(screen.getByRole("button", { name: "Refreshing…" }).parentElement);
    await act(async () => loads[0].resolve(dashboard([glow, grain], { catalogOffline: true })));
    await settle();
    expect(focused()).toBe(screen.getByRole("button", { name: "Refresh", description: savedCopy }));
  });

  it("a catalog that fails in developer mode, at start and after \"Try again\": the catalog field takes it, described by the error until left", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog.")).on("preferences", preferences({ developerMode: true }));
    const { user } = await startApp();
    const field = () => screen.getByRole("textbox", { name: "Catalog" });
    expect(focused()).toBe(screen.getByRole("textbox", { name: "Catalog", description: "Could not load the plugin catalog." }));
    await user.tab({ shift: true });
    expect(focused()).not.toBe(field());
    expect(field().getAttribute("aria-describedby")).toBeNull();

    shell.on("dashboard_state", uiError("Could not reach the plugin catalog."));
    await press(user, screen.getByRole("button", { name: "Try again" }));
    expect(focused()).toBe(screen.getByRole("textbox", { name: "Catalog", description: "Could not reach the plugin catalog." }));
  });

  it("the saved copy that a plugin action's list brings describes nothing", async () => {
    shell.on("dashboard_state", dashboard([glow, grain], { catalogOffline: true }));
    const { user } = await startApp();
    await press(user, screen.getByRole("button", { name: "Refresh" }));
    await user.tab({ shift: true });
    shell.on("apply_plugin_action", { ...done, message: "Grain removed." });
    await press(user, within(row("Grain")).getByRole("button", { name: "Remove" }));
    expect(focused()).toBe(within(row("Grain")).getByRole("button", { name: "Remove", description: "Grain removed." }));
    expect(screen.getByRole("button", { name: "Refresh", description: "" })).toBeTruthy();
  });

  it("where the control that asked went away with it, the error takes it", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog."));
    const { user } = await startApp();
    await press(user, screen.getByRole("button", { name: "Try again" }));
    expect(focused()).toBe(screen.getByRole("alert", { description: "Could not load the plugin catalog." }));
  });

  it("where the focus was on no control as the user asked, it stays there", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog."));
    await startApp();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(focused()).toBe(document.body);
  });
});

describe("lists", () => {
  it("say they are lists, which the engine forgets of lists drawn without markers", async () => {
    shell
      .on("dashboard_state", dashboard([plugin({ ...glow, releaseNotes: ["Faster."] }), grain]))
      .on("plugin_versions", [{ version: "1.3.0", releaseDate: null, releaseNotes: [], isCurrent: true, relation: "notInstalled" }])
      .on("activity_log", [{ at: "2025-01-01T00:00:00Z", pluginId: "glow", action: "install", version: "1.3.0", outcome: "succeeded", summary: "Done.", details: null }]);
    const { user } = await startApp();
    await user.click(within(row("Glow")).getByRole("button", { name: "Versions" }));
    await screen.findByRole("list", { name: "Versions" });
    const lists = [...document.querySelectorAll("ul")];
    expect(lists.map((list) => list.className)).toEqual(["plugins", "plugin-notes", "versions"]);
    expect(lists.map((list) => list.getAttribute("role"))).toEqual(["list", "list", "list"]);

    await user.click(screen.getByRole("button", { name: "Activity" }));
    await settle();
    expect(document.querySelector("ul.activity")!.getAttribute("role")).toBe("list");
  });
});
