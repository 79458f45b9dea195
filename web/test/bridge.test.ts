import { beforeEach, describe, expect, it, vi } from "vitest";
import * as bridge from "../src/bridge";
import { normalizeError } from "../src/bridge";
import { installShell, reject, uiError, type FakeShell } from "./fakeShell";

let shell: FakeShell;

beforeEach(() => {
  shell = installShell();
});

async function rejectionOf(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("expected a rejection");
}

describe("normalizeError", () => {
  it("returns a native error record as the very object, every key included", () => {
    const record = {
      code: "catalog_failed",
      summary: "Could not load the plugin catalog.",
      details: "Failed to fetch: connection refused",
      catalogUrl: "https://example.test/catalog/index.json",
      channel: "beta",
    };
    expect(normalizeError(JSON.stringify(record))).toEqual(record);
  });

  it.each([
    ["a missing argument", "command set_theme missing required key theme"],
    ["a wrong argument", "invalid args `theme` for command `set_theme`: unknown variant `blue`"],
    ["an unknown command", "Command frobnicate not found"],
    ["JSON null", "null"],
    ["a JSON number", "42"],
    ["a JSON string", '"quoted"'],
    ["an object without summary", '{"code":"catalog_failed"}'],
    ["an object whose summary is no text", '{"code":"x","summary":7}'],
    ["an array", '[{"summary":"no"}]'],
    ["the empty text", ""],
  ])("makes an unknown record of %s, with the text as summary and details", (_, text) => {
    expect(normalizeError(text)).toEqual({ code: "unknown", summary: text, details: text });
  });

  const throwingToString = {
    toString() {
      throw new Error("no text form");
    },
  };
  const revoked = Proxy.revocable({}, {});
  revoked.revoke();

  it.each([
    ["a number", 404, "404"],
    ["undefined", undefined, "undefined"],
    ["null", null, "null"],
    ["an Error", new Error("boom"), "Error: boom"],
    ["a plain object", { a: 1 }, "[object Object]"],
    ["a symbol", Symbol("s"), "Symbol(s)"],
    ["an object without prototype", Object.create(null), "[object Object]"],
    ["an object whose toString throws", throwingToString, "[object Object]"],
  ])("gives \"Something went wrong.\" for %s, with its text form as details", (_, value, details) => {
    expect(normalizeError(value)).toEqual({
      code: "unknown",
      summary: "Something went wrong.",
      details,
    });
  });

  it("never throws, even for a value that has no text form at all", () => {
    const record = normalizeError(revoked.proxy);
    expect(record.code).toBe("unknown");
    expect(record.summary).toBe("Something went wrong.");
    expect(typeof record.details).toBe("string");
  });
});

describe("page commands", () => {
  it.each([
    ["getActivityLog", () => bridge.getActivityLog(), "activity_log", {}],
    ["getDashboardState", () => bridge.getDashboardState(), "dashboard_state", {}],
    ["getPluginVersions", () => bridge.getPluginVersions("p1"), "plugin_versions", { pluginId: "p1" }],
    ["openReleaseNotes", () => bridge.openReleaseNotes("p1"), "open_release_notes", { pluginId: "p1" }],
    ["setCatalogUrl", () => bridge.setCatalogUrl("https://c.test/i.json"), "set_catalog_url", { url: "https://c.test/i.json" }],
    ["setCatalogUrl(null)", () => bridge.setCatalogUrl(null), "set_catalog_url", { url: null }],
    ["setChannel", () => bridge.setChannel("beta"), "set_channel", { channel: "beta" }],
    ["setTheme", () => bridge.setTheme("dark"), "set_theme", { theme: "dark" }],
    ["setDeveloperMode", () => bridge.setDeveloperMode(false), "set_developer_mode", { enabled: false }],
    ["applyPluginAction without version", () => bridge.applyPluginAction("p1", "install"), "apply_plugin_action", { pluginId: "p1", action: "install", version: null }],
    ["applyPluginAction with null", () => bridge.applyPluginAction("p1", "update", null), "apply_plugin_action", { pluginId: "p1", action: "update", version: null }],
    ["applyPluginAction with a version", () => bridge.applyPluginAction("p1", "downgrade", "1.0.0"), "apply_plugin_action", { pluginId: "p1", action: "downgrade", version: "1.0.0" }],
    ["getPreferences", () => bridge.getPreferences(), "preferences", {}],
    ["getAppUpdateStatus", () => bridge.getAppUpdateStatus(), "app_update_status", {}],
    ["installAppUpdate", () => bridge.installAppUpdate(), "install_app_update", {}],
  ] as const)("%s sends its command with exactly its argument keys", async (_, run, cmd, args) => {
    shell.on(cmd, {});
    await run();
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0].cmd).toBe(cmd);
    expect(shell.calls[0].args).toStrictEqual(args);
    expect(shell.calls[0].argCount).toBe(2); // no options
  });

  it("resolves with the decoded result, and to nothing for commands without one", async () => {
    const entries = [{ at: "2026-01-01T00:00:00Z", pluginId: "p" }];
    shell.on("activity_log", entries).on("set_theme", null).on("open_release_notes", null);
    await expect(bridge.getActivityLog()).resolves.toEqual(entries);
    await expect(bridge.setTheme("light")).resolves.toBeUndefined();
    await expect(bridge.openReleaseNotes("p")).resolves.toBeUndefined();
  });

  it("rejects with the native error record, or an unknown record for a shell refusal", async () => {
    shell.on("dashboard_state", uiError("Could not load the plugin catalog.", "timeout", { catalogUrl: "u", channel: "stable" }));
    await expect(rejectionOf(bridge.getDashboardState())).resolves.toEqual({
      code: "some_code",
      summary: "Could not load the plugin catalog.",
      details: "timeout",
      catalogUrl: "u",
      channel: "stable",
    });

    shell.on("set_theme", reject("command set_theme missing required key theme"));
    await expect(rejectionOf(bridge.setTheme("dark"))).resolves.toEqual({
      code: "unknown",
      summary: "command set_theme missing required key theme",
      details: "command set_theme missing required key theme",
    });
  });

  it("passes a failed preferences call on raw, not as a record", async () => {
    shell.on("preferences", reject("settings unreadable"));
    await expect(rejectionOf(bridge.getPreferences())).resolves.toBe("settings unreadable");
  });

  it("rejects instead of throwing when the page runs without the shell", async () => {
    delete window.__VLR_INTERNALS__;
    const pending = bridge.getDashboardState();
    const error = await rejectionOf(pending);
    expect(error).toMatchObject({ code: "unknown", summary: "Something went wrong." });
    await expect(bridge.getAppUpdateStatus()).resolves.toMatchObject({ status: "unavailable" });
  });
});

describe("application update calls never reject", () => {
  it.each([
    ["an error record", uiError("Could not check for updates.", "dns"), "Could not check for updates."],
    ["a plain refusal", reject("Command app_update_status not found"), "Command app_update_status not found"],
    ["a non-text value", reject(new Error("x")), "Something went wrong."],
  ])("status: %s becomes \"unavailable\" with its summary", async (_, answer, message) => {
    shell.on("app_update_status", answer);
    await expect(bridge.getAppUpdateStatus()).resolves.toEqual({ status: "unavailable", message });
  });

  it.each([
    ["an error record", uiError("Download failed.", "404"), "Download failed."],
    ["a plain refusal", reject("Command install_app_update not found"), "Command install_app_update not found"],
  ])("install: %s becomes installed false with its summary", async (_, answer, message) => {
    shell.on("install_app_update", answer);
    await expect(bridge.installAppUpdate()).resolves.toEqual({ installed: false, message });
  });

  it("hands real answers through", async () => {
    shell.on("app_update_status", { status: "available", version: "0.6.0", notes: null });
    await expect(bridge.getAppUpdateStatus()).resolves.toEqual({ status: "available", version: "0.6.0", notes: null });
  });
});

describe("progress subscription", () => {
  it("listens for any target, hands on payloads alone and stops in two steps", async () => {
    const payloads: unknown[] = [];
    const stop = await bridge.onPluginProgress((p) => payloads.push(p));

    const listen = shell.callsOf("plugin:event|listen");
    expect(listen).toHaveLength(1);
    expect(listen[0]).toEqual({ event: "plugin-progress", target: { kind: "Any" }, handler: expect.any(Number) });

    const progress = { pluginId: "p", phase: "verifying", bytesReceived: null, bytesTotal: null };
    shell.emit("plugin-progress", progress);
    shell.emit("something-else", { pluginId: "p" });
    expect(payloads).toEqual([progress]);

    await stop();
    const [{ eventId }] = shell.unregistered;
    expect(shell.unregistered).toEqual([{ event: "plugin-progress", eventId }]);
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([{ event: "plugin-progress", eventId }]);
    shell.emit("plugin-progress", progress);
    expect(payloads).toHaveLength(1);
  });

  it("passes a refused subscription on raw", async () => {
    shell.on("plugin:event|listen", reject("Command plugin:event|listen not allowed by ACL"));
    await expect(rejectionOf(bridge.onPluginProgress(() => {}))).resolves.toBe(
      "Command plugin:event|listen not allowed by ACL",
    );
  });
});

describe("links", () => {
  it("opens the support address and the two legal pages with the default handler", async () => {
    await bridge.openSupportEmail();
    await bridge.openLegalPage("license");
    await bridge.openLegalPage("privacy");
    const opened = shell.callsOf("plugin:opener|open_url");
    expect(opened).toStrictEqual([
      { url: `mailto:${bridge.SUPPORT_EMAIL}` },
      { url: bridge.LEGAL_PAGES.license },
      { url: bridge.LEGAL_PAGES.privacy },
    ]);
    // All on the maker's one domain, whose "downloads." host serves the catalog and the updates.
    expect(opened.map((call) => call.url)).toStrictEqual([
      "mailto:support@vellmoor-fx.com",
      "https://vellmoor-fx.com/license-agreement",
      "https://vellmoor-fx.com/privacy-policy",
    ]);
  });

  it("passes the opener's refusal on raw", async () => {
    shell.on("plugin:opener|open_url", reject("Not allowed to open url mailto:x"));
    await expect(rejectionOf(bridge.openSupportEmail())).resolves.toBe("Not allowed to open url mailto:x");
  });
});

describe("open-source notices", () => {
  function answer(body: string, status = 200) {
    const fetch = vi.fn(async () => new Response(body, { status }));
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  it("fetches the notices file of the page files and returns its text untouched", async () => {
    const fetch = answer("  react 19.0.0 (MIT)\n");
    await expect(bridge.getOpenSourceNotices()).resolves.toBe("  react 19.0.0 (MIT)\n");
    expect(fetch).toHaveBeenCalledWith("/third-party-notices.txt");
  });

  it.each([
    ["the entry document in its place", "\n  <!doctype html><html></html>", 200],
    ["a failed status", "gone", 404],
    ["a server error", "oops", 500],
  ])("gives null for %s", async (_, body, status) => {
    answer(body, status);
    await expect(bridge.getOpenSourceNotices()).resolves.toBeNull();
  });

  it("gives null when the fetch fails and the empty text for an empty file", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("network"))));
    await expect(bridge.getOpenSourceNotices()).resolves.toBeNull();
    answer("");
    await expect(bridge.getOpenSourceNotices()).resolves.toBe("");
  });
});
