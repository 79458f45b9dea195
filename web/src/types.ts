// Records exchanged with the native side, as the page reads them.

export type Theme = "system" | "light" | "dark";
export type Channel = "stable" | "beta";

export type PluginState =
  | "notInstalled"
  | "upToDate"
  | "updateAvailable"
  | "unmanaged"
  | "catalogBehind";

export type ProgressPhase =
  | "preparing"
  | "downloading"
  | "verifying"
  | "extracting"
  | "waitingForAdmin"
  | "installing"
  | "removing";

export type VersionRelation = "notInstalled" | "newer" | "installed" | "older";

export type PluginAction =
  | "install"
  | "update"
  | "reinstall"
  | "downgrade"
  | "adopt"
  | "uninstall";

export interface ManagerSummary {
  appVersion: string;
  platform: string;
  arch: string;
  catalogUrl: string;
}

export interface PluginStatus {
  pluginId: string;
  displayName: string;
  summary: string | null;
  iconUrl: string | null;
  availableVersion: string;
  installedVersion: string | null;
  releaseNotesUrl: string | null;
  releaseNotes: string[];
  installed: boolean;
  managed: boolean;
  needsUpdate: boolean;
  state: PluginState;
  installPath: string;
  bundleName: string;
}

export interface DashboardState {
  manager: ManagerSummary;
  catalogSource: string;
  channel: Channel;
  plugins: PluginStatus[];
  catalogOffline: boolean;
  catalogCachedAt: string | null;
}

export interface VersionOption {
  version: string;
  releaseDate: string | null;
  releaseNotes: string[];
  isCurrent: boolean;
  relation: VersionRelation;
}

export interface ActivityEntry {
  at: string;
  pluginId: string;
  action: string;
  outcome: "succeeded" | "failed";
  version: string | null;
  summary: string;
  details: string | null;
}

export interface PluginOperationResult {
  pluginId: string;
  action: string;
  version: string;
  message: string;
}

export interface InstallProgress {
  pluginId: string;
  phase: ProgressPhase;
  bytesReceived: number | null;
  bytesTotal: number | null;
}

export interface Preferences {
  theme: Theme;
  developerMode: boolean;
  developerModeLocked: boolean;
}

export type AppUpdateStatus =
  | { status: "notConfigured" }
  | { status: "upToDate" }
  | { status: "available"; version: string; notes: string | null }
  | { status: "unavailable"; message: string };

export interface AppUpdateInstallResult {
  installed: boolean;
  message: string;
}

/** What every failed page command turns into on the page. */
export interface ErrorRecord {
  code: string;
  summary: string;
  details: string;
  catalogUrl?: string;
  channel?: Channel;
}
