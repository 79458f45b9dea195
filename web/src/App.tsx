import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import {
  asErrorRecord,
  getActivityLog,
  getDashboardState,
  getPreferences,
  openReleaseNotes,
  setCatalogUrl,
  setChannel,
  setDeveloperMode,
  setTheme,
} from "./bridge";
import type {
  ActivityEntry,
  Channel,
  DashboardState,
  ErrorRecord,
  Preferences,
  Theme,
} from "./types";
import ActivityList from "./components/ActivityList";
import {
  ErrorBanner,
  Footer,
  Header,
  NoticeBox,
  OfflineBanner,
  UpdateBanner,
  type TabId,
} from "./components/Chrome";
import PluginRow from "./components/PluginRow";
import SettingsPage from "./components/SettingsPage";
import { focusLost } from "./focus";
import { lookup } from "./lookup";
import { useAppUpdate } from "./useAppUpdate";
import { usePluginAction } from "./usePluginAction";

export { PAGE_TABS } from "./components/Chrome";

export const DEVELOPER_GESTURE_CLICKS = 5;
export const DEVELOPER_GESTURE_WINDOW_MS = 3000;

/** "system" follows the desktop; "light" and "dark" force a look. */
export function applyThemeAttribute(theme: string) {
  const root = document.documentElement;
  if (theme === "system") {
    root.removeAttribute("data-theme");
  } else {
    root.setAttribute("data-theme", theme);
  }
}

export default function App() {
  const [dashboard, setDashboard] = useState<DashboardState | null>(null);
  const [loading, setLoading] = useState(true);
  const [pageError, setPageError] = useState<ErrorRecord | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [tab, setTab] = useState<TabId>("plugins");
  const [activityEntries, setActivityEntries] = useState<ActivityEntry[] | null>(null);
  const [activityError, setActivityError] = useState<string | null>(null);
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const clickTimes = useRef<number[]>([]);

  // A successful load clears the error banner, unless `keepError` holds for
  // the error it shows.
  const reloadDashboard = useCallback(async (keepError?: (shown: ErrorRecord) => boolean): Promise<boolean> => {
    setLoading(true);
    try {
      const result = await getDashboardState();
      setDashboard(result);
      setPageError((shown) => (shown !== null && keepError?.(shown) ? shown : null));
      return true;
    } catch (error) {
      setPageError(asErrorRecord(error));
      return false;
    } finally {
      setLoading(false);
    }
  }, []);

  const reloadActivity = useCallback(async () => {
    try {
      const entries = await getActivityLog();
      setActivityEntries(entries);
      setActivityError(null);
    } catch (error) {
      setActivityError(asErrorRecord(error).summary);
    }
  }, []);

  // Start-up: the dashboard and the preferences.
  useEffect(() => {
    void reloadDashboard();
    getPreferences()
      .then((result) => {
        setPreferences(result);
        applyThemeAttribute(result.theme);
      })
      .catch(() => {
        // Without preferences the page follows the system's look and
        // developer mode counts as off.
      });
  }, [reloadDashboard]);

  // The activity log at start-up and at every change of tab.
  useEffect(() => {
    void reloadActivity();
  }, [tab, reloadActivity]);

  // Start-up, after the dashboard, the preferences and the activity log: the
  // update check and the progress subscription.
  const update = useAppUpdate();
  const { busyPluginId, progress, actionEnd, settled, runPluginAction } = usePluginAction({
    reloadDashboard,
    reloadActivity,
    setPageError,
    setNotice,
  });

  const showReleaseNotes = useCallback(async (pluginId: string) => {
    setPageError(null);
    try {
      await openReleaseNotes(pluginId);
    } catch (error) {
      setPageError(asErrorRecord(error));
    }
  }, []);

  // When a change of the catalog switches to the plugin list, the Settings
  // page goes, and with it the control that had the focus: the focus then goes
  // to the Plugins tab, which says where the user is now.
  const currentTab = useRef<HTMLButtonElement>(null);
  const [switchedToPlugins, setSwitchedToPlugins] = useState(0);

  const changeCatalog = useCallback(
    async (store: () => Promise<void>) => {
      setTab("settings");
      setNotice(null);
      setPageError(null);
      try {
        await store();
      } catch (error) {
        setPageError(asErrorRecord(error));
        return;
      }
      setDashboard(null);
      if (await reloadDashboard()) {
        setTab("plugins");
        setSwitchedToPlugins((count) => count + 1);
      }
    },
    [reloadDashboard],
  );

  const saveCatalogUrl = useCallback(
    (url: string | null) => changeCatalog(() => setCatalogUrl(url)),
    [changeCatalog],
  );

  const changeChannel = useCallback(
    (channel: Channel) => changeCatalog(() => setChannel(channel)),
    [changeCatalog],
  );

  const changeTheme = useCallback(async (theme: Theme) => {
    setPreferences((current) => (current ? { ...current, theme } : current));
    applyThemeAttribute(theme);
    try {
      await setTheme(theme);
    } catch (error) {
      setPageError(asErrorRecord(error));
    }
  }, []);

  const changeDeveloperMode = useCallback(
    async (enabled: boolean) => {
      setNotice(null);
      setPageError(null);
      try {
        await setDeveloperMode(enabled);
      } catch (error) {
        setPageError(asErrorRecord(error));
        return;
      }
      let result: Preferences;
      try {
        result = await getPreferences();
      } catch {
        return;
      }
      setPreferences(result);
      setNotice(
        enabled
          ? "Developer mode is on. The catalog source is under Settings › Advanced."
          : "Developer mode is off.",
      );
      setDashboard(null);
      await reloadDashboard();
    },
    [reloadDashboard],
  );

  const countVersionClick = useCallback(() => {
    if (preferences === null || preferences.developerMode) return;
    const now = Date.now();
    const recent = [...clickTimes.current, now].filter(
      (time) => now - time < DEVELOPER_GESTURE_WINDOW_MS,
    );
    if (recent.length >= DEVELOPER_GESTURE_CLICKS) {
      clickTimes.current = [];
      void changeDeveloperMode(true);
    } else {
      clickTimes.current = recent;
    }
  }, [preferences, changeDeveloperMode]);

  const catalogFailed = !loading && dashboard === null && pageError !== null;
  const shownSource = dashboard
    ? dashboard.catalogSource
    : typeof pageError?.catalogUrl === "string"
      ? pageError.catalogUrl
      : null;
  const shownChannel: Channel | null = dashboard
    ? dashboard.channel
    : typeof pageError?.channel === "string"
      ? pageError.channel
      : null;
  const offline = dashboard?.catalogOffline === true;
  const shownTab: TabId = tab === "plugins" && catalogFailed ? "settings" : tab;
  const actionRunning = busyPluginId !== null;

  useLayoutEffect(() => {
    // Only where the focus was lost, never away from where the user put it.
    if (switchedToPlugins > 0 && focusLost()) currentTab.current?.focus();
  }, [switchedToPlugins]);

  const availableUpdate = update.updateStatus?.status === "available" ? update.updateStatus : null;
  const bannerUpdate =
    availableUpdate?.version !== update.dismissedVersion ? availableUpdate : null;

  return (
    <div className="page">
      <Header
        shownTab={shownTab}
        catalogFailed={catalogFailed}
        loading={loading}
        onSelectTab={setTab}
        onRefresh={() => void reloadDashboard()}
        currentTabRef={currentTab}
      />
      {bannerUpdate && (
        <UpdateBanner
          version={bannerUpdate.version}
          updateFailure={update.updateFailure}
          updating={update.updating}
          actionRunning={actionRunning}
          onUpdate={() => void update.startAppUpdate()}
          onDismiss={update.dismissAppUpdate}
        />
      )}
      <ErrorBanner
        error={pageError}
        catalogFailed={catalogFailed}
        onTryAgain={() => void reloadDashboard()}
      />
      <NoticeBox notice={notice} />
      {offline && shownTab === "plugins" && (
        <OfflineBanner cachedAt={dashboard?.catalogCachedAt ?? null} />
      )}
      <main className="main">
        {shownTab === "activity" && <ActivityList entries={activityEntries} error={activityError} />}
        {shownTab === "settings" && (
          <SettingsPage
            source={shownSource}
            channel={shownChannel}
            preferences={preferences}
            catalogFailed={catalogFailed}
            disabled={actionRunning}
            onSave={saveCatalogUrl}
            onChannel={changeChannel}
            onTheme={(theme) => void changeTheme(theme)}
            onDeveloperMode={(enabled) => void changeDeveloperMode(enabled)}
          />
        )}
        {shownTab === "plugins" &&
          dashboard &&
          (dashboard.plugins.length === 0 ? (
            !loading && <p className="empty">No plugins in the catalog yet.</p>
          ) : (
            <ul className="plugins" role="list">
              {dashboard.plugins.map((plugin) => (
                <PluginRow
                  key={plugin.pluginId}
                  plugin={plugin}
                  busy={busyPluginId === plugin.pluginId}
                  actionsPaused={offline}
                  progress={progress?.pluginId === plugin.pluginId ? progress : null}
                  actionEnd={actionEnd?.pluginId === plugin.pluginId ? actionEnd : null}
                  settled={lookup(settled, plugin.pluginId) ?? 0}
                  onAction={(pluginId, action, version) =>
                    void runPluginAction(pluginId, action, version)
                  }
                  onReleaseNotes={(pluginId) => void showReleaseNotes(pluginId)}
                />
              ))}
            </ul>
          ))}
      </main>
      <Footer
        dashboard={dashboard}
        updateStatus={update.updateStatus}
        updateFailure={update.updateFailure}
        announceFailure={bannerUpdate === null}
        updating={update.updating}
        actionRunning={actionRunning}
        onVersionClick={countVersionClick}
        onUpdate={() => void update.startAppUpdate()}
      />
    </div>
  );
}
