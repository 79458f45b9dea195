import type { DashboardState, PluginStatus, Preferences } from "../src/types";

export function plugin(overrides: Partial<PluginStatus> = {}): PluginStatus {
  return {
    pluginId: "com.vellmoor.glow",
    displayName: "Glow",
    summary: "Soft light bloom",
    iconUrl: null,
    availableVersion: "1.3.0",
    installedVersion: null,
    releaseNotesUrl: null,
    releaseNotes: [],
    installed: false,
    managed: false,
    needsUpdate: false,
    state: "notInstalled",
    installPath: "/usr/OFX/Plugins",
    bundleName: "Glow.ofx.bundle",
    ...overrides,
  };
}

export function dashboard(
  plugins: PluginStatus[] = [plugin()],
  overrides: Partial<DashboardState> = {},
): DashboardState {
  return {
    manager: {
      appVersion: "0.5.0",
      platform: "linux",
      arch: "x86_64",
      catalogUrl: "https://catalog.test/catalog/index.json",
    },
    catalogSource: "https://catalog.test/catalog/index.json",
    channel: "stable",
    plugins,
    catalogOffline: false,
    catalogCachedAt: null,
    ...overrides,
  };
}

export function preferences(overrides: Partial<Preferences> = {}): Preferences {
  return { theme: "system", developerMode: false, developerModeLocked: false, ...overrides };
}
