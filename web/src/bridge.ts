// The one module of the page that talks to the native side. Everything goes
// through the script interface that the application shell injects into the
// page before its script runs.

import { isRecord } from "./lookup";
import type {
  ActivityEntry,
  AppUpdateInstallResult,
  AppUpdateStatus,
  Channel,
  DashboardState,
  ErrorRecord,
  InstallProgress,
  PluginOperationResult,
  Preferences,
  Theme,
  VersionOption,
} from "./types";

interface ShellInternals {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(callback: (value: unknown) => void, once?: boolean): number;
}

interface ShellEventInternals {
  unregisterListener(event: string, eventId: number): void;
}

interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

declare global {
  interface Window {
    __VLR_INTERNALS__?: ShellInternals;
    __VLR_EVENT_INTERNALS__?: ShellEventInternals;
  }
}

export const SUPPORT_EMAIL = "support@vellmoor-fx.com";

export const LEGAL_PAGES = {
  license: "https://vellmoor-fx.com/license-agreement",
  privacy: "https://vellmoor-fx.com/privacy-policy",
} as const;

export type LegalPage = keyof typeof LEGAL_PAGES;

export const PROGRESS_EVENT = "plugin-progress";

const NOTICES_PATH = "/third-party-notices.txt";

function shell(): ShellInternals {
  const internals = window.__VLR_INTERNALS__;
  if (!internals) {
    throw new Error("The application shell is not available.");
  }
  return internals;
}

/** Calls a command; an absent shell becomes a rejection, never a throw. */
async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shell().invoke(cmd, args)) as T;
}

/** Calls a page command and turns any rejection into an error record. */
async function command<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await call<T>(cmd, args);
  } catch (error) {
    throw normalizeError(error);
  }
}

function textOf(value: unknown): string {
  try {
    return String(value);
  } catch {
    // A value without a usable text form, such as an object whose
    // toString throws or one without a prototype.
  }
  try {
    return Object.prototype.toString.call(value);
  } catch {
    return `[${typeof value}]`;
  }
}

/** Turns whatever a command rejected with into an error record. Never throws. */
export function normalizeError(value: unknown): ErrorRecord {
  if (typeof value === "string") {
    try {
      const parsed: unknown = JSON.parse(value);
      if (
        typeof parsed === "object" &&
        parsed !== null &&
        typeof (parsed as { summary?: unknown }).summary === "string"
      ) {
        return parsed as ErrorRecord;
      }
    } catch {
      // Not JSON: a plain message of the shell.
    }
    return { code: "unknown", summary: value, details: value };
  }
  return { code: "unknown", summary: "Something went wrong.", details: textOf(value) };
}

/** An error record as it is, anything else turned into one (see normalizeError). */
export function asErrorRecord(error: unknown): ErrorRecord {
  return isRecord(error) ? (error as ErrorRecord) : normalizeError(error);
}

export function getActivityLog(): Promise<ActivityEntry[]> {
  return command("activity_log");
}

export function getDashboardState(): Promise<DashboardState> {
  return command("dashboard_state");
}

export function applyPluginAction(
  pluginId: string,
  action: string,
  version?: string | null,
): Promise<PluginOperationResult> {
  return command("apply_plugin_action", { pluginId, action, version: version ?? null });
}

export function getPluginVersions(pluginId: string): Promise<VersionOption[]> {
  return command("plugin_versions", { pluginId });
}

export type StopListening = () => Promise<void>;

/** Subscribes to progress events; resolves once the shell confirmed it. */
export async function onPluginProgress(
  handler: (progress: InstallProgress) => void,
): Promise<StopListening> {
  const internals = shell();
  const handlerId = internals.transformCallback((event) => {
    handler((event as ShellEvent<InstallProgress>).payload);
  }, false);
  const eventId = (await internals.invoke("plugin:event|listen", {
    event: PROGRESS_EVENT,
    target: { kind: "Any" },
    handler: handlerId,
  })) as number;
  return async () => {
    window.__VLR_EVENT_INTERNALS__?.unregisterListener(PROGRESS_EVENT, eventId);
    await internals.invoke("plugin:event|unlisten", { event: PROGRESS_EVENT, eventId });
  };
}

export async function getAppUpdateStatus(): Promise<AppUpdateStatus> {
  try {
    return await command<AppUpdateStatus>("app_update_status");
  } catch (error) {
    return { status: "unavailable", message: (error as ErrorRecord).summary };
  }
}

export async function installAppUpdate(): Promise<AppUpdateInstallResult> {
  try {
    return await command<AppUpdateInstallResult>("install_app_update");
  } catch (error) {
    return { installed: false, message: (error as ErrorRecord).summary };
  }
}

export async function openReleaseNotes(pluginId: string): Promise<void> {
  await command("open_release_notes", { pluginId });
}

async function openUrl(url: string): Promise<void> {
  await call("plugin:opener|open_url", { url });
}

export function openSupportEmail(): Promise<void> {
  return openUrl(`mailto:${SUPPORT_EMAIL}`);
}

export function openLegalPage(kind: LegalPage): Promise<void> {
  return openUrl(LEGAL_PAGES[kind]);
}

/**
 * The open-source notices of this build, or null when the build has none.
 * The page files answer an unknown path with the entry document, so an
 * answer that looks like markup means the file is missing.
 */
export async function getOpenSourceNotices(): Promise<string | null> {
  try {
    const response = await fetch(NOTICES_PATH);
    if (!response.ok) return null;
    const text = await response.text();
    if (text.trimStart().startsWith("<")) return null;
    return text;
  } catch {
    return null;
  }
}

export async function setCatalogUrl(url: string | null): Promise<void> {
  await command("set_catalog_url", { url });
}

export async function setChannel(channel: Channel): Promise<void> {
  await command("set_channel", { channel });
}

/** Not normalised: a rejection reaches the caller as the shell gave it. */
export function getPreferences(): Promise<Preferences> {
  return call("preferences");
}

export async function setTheme(theme: Theme): Promise<void> {
  await command("set_theme", { theme });
}

export async function setDeveloperMode(enabled: boolean): Promise<void> {
  await command("set_developer_mode", { enabled });
}
