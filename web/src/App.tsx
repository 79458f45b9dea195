import { useCallback, useEffect, useRef, useState } from "react";
import {
  applyPluginAction,
  getActivityLog,
  getAppUpdateStatus,
  getDashboardState,
  getPreferences,
  installAppUpdate,
  normalizeError,
  onPluginProgress,
  openReleaseNotes,
  setCatalogUrl,
  setChannel,
  setDeveloperMode,
  setTheme,
} from "./bridge";
import { isRecord } from "./lookup";
import type {
  ActivityEntry,
  AppUpdateStatus,
  Channel,
  DashboardState,
  ErrorRecord,
  InstallProgress,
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
import PluginRow, { type ActionEnd } from "./components/PluginRow";
import SettingsPage from "./components/SettingsPage";

export { PAGE_TABS } from "./components/Chrome";

export const DEVELOPER_GESTURE_CLICKS = 5;
export const DEVELOPER_GESTURE_WINDOW_MS = 3000;
export const DISMISSED_UPDATE_KEY = "dismissedAppUpdate";

/** The dismissed update version, or null when there is none or storage fails. */
export function readDismissedUpdate(): string | null {
  try {
    return window.localStorage.getItem(DISMISSED_UPDATE_KEY);
  } catch {
    return null;
  }
}

function storeDismissedUpdate(version: string) {
  try {
    window.localStorage.setItem(DISMISSED_UPDATE_KEY, version);
  } catch {
    // The dismissal then lasts for this page's life only.
  }
}

/** "system" follows the desktop; "light" and "dark" force a look. */
export function applyThemeAttribute(theme: string) {
  const root = document.documentElement;
  if (theme === "system") {
    root.removeAttribute("data-theme");
  } else {
    root.setAttribute("data-theme", theme);
  }
}

function asErrorRecord(error: unknown): ErrorRecord {
  return isRecord(error) ? (error as ErrorRecord) : normalizeError(error);
}

export default function App() {
  const [dashboard, setDashboard] = useState<DashboardState | null>(null);
  const [loading, setLoading] = useState(true);
  const [pageError, setPageError] = useState<ErrorRecord | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busyPluginId, setBusyPluginId] = useState<string | null>(null);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [tab, setTab] = useState<TabId>("plugins");
  const [updateStatus, setUpdateStatus] = useState<AppUpdateStatus | null>(null);
  const [updating, setUpdating] = useState(false);
  const [updateFailure, setUpdateFailure] = useState<string | null>(null);
  const [dismissedVersion, setDismissedVersion] = useState<string | null>(readDismissedUpdate);
  const [activityEntries, setActivityEntries] = useState<ActivityEntry[] | null>(null);
  const [activityError, setActivityError] = useState<string | null>(null);
  const [preferences, setPreferences] = useState<Preferences | null>(null);

  // Only the plugin whose action runs gets its progress events through.
  const actionTarget = useRef<string | null>(null);
  // The action started last, and the end of it once it has ended: its row
  // may then take back the focus that the action took from it.
  const lastAction = useRef<ActionEnd | null>(null);
  const [actionEnd, setActionEnd] = useState<ActionEnd | null>(null);
  const clickTimes = useRef<number[]>([]);

  const reloadDashboard = useCallback(async (): Promise<boolean> => {
    setLoading(true);
    try {
      const result = await getDashboardState();
      setDashboard(result);
      setPageError(null);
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

  // Start-up: the update check and the progress subscription.
  useEffect(() => {
    let live = true;
    void getAppUpdateStatus().then((status) => {
      if (live) setUpdateStatus(status);
    });

    let stop: (() => Promise<void>) | null = null;
    const stopQuietly = (fn: () => Promise<void>) => {
      fn().catch(() => {});
    };
    onPluginProgress((payload) => {
      if (!live || typeof payload !== "object" || payload === null) return;
      if (actionTarget.current !== null && payload.pluginId === actionTarget.current) {
        setProgress(payload);
      }
    }).then(
      (stopListening) => {
        if (live) stop = stopListening;
        else stopQuietly(stopListening);
      },
      () => {},
    );
    return () => {
      live = false;
      if (stop) stopQuietly(stop);
    };
  }, []);

  const runPluginAction = useCallback(
    async (pluginId: string, action: string, version?: string | null) => {
      const started: ActionEnd = { pluginId };
      lastAction.current = started;
      actionTarget.current = pluginId;
      setBusyPluginId(pluginId);
      setProgress({ pluginId, phase: "preparing", bytesReceived: null, bytesTotal: null });
      setPageError(null);
      setNotice(null);
      try {
        const result = await applyPluginAction(pluginId, action, version ?? null);
        setNotice(result.message);
        await reloadDashboard();
      } catch (error) {
        setPageError(asErrorRecord(error));
      } finally {
        actionTarget.current = null;
        setProgress(null);
        setBusyPluginId(null);
        if (lastAction.current === started) setActionEnd(started);
        void reloadActivity();
      }
    },
    [reloadDashboard, reloadActivity],
  );

  const showReleaseNotes = useCallback(async (pluginId: string) => {
    setPageError(null);
    try {
      await openReleaseNotes(pluginId);
    } catch (error) {
      setPageError(asErrorRecord(error));
    }
  }, []);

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
      if (await reloadDashboard()) setTab("plugins");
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

  const startAppUpdate = useCallback(async () => {
    setUpdating(true);
    setUpdateFailure(null);
    try {
      const result = await installAppUpdate();
      if (!result.installed) setUpdateFailure(result.message);
    } finally {
      setUpdating(false);
    }
  }, []);

  const dismissAppUpdate = useCallback((version: string) => {
    setDismissedVersion(version);
    storeDismissedUpdate(version);
  }, []);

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
  const availableUpdate = updateStatus?.status === "available" ? updateStatus : null;
  const bannerUpdate = availableUpdate?.version !== dismissedVersion ? availableUpdate : null;

  return (
    <div className="page">
      <Header
        shownTab={shownTab}
        catalogFailed={catalogFailed}
        loading={loading}
        onSelectTab={setTab}
        onRefresh={() => void reloadDashboard()}
      />
      {bannerUpdate && (
        <UpdateBanner
          version={bannerUpdate.version}
          updateFailure={updateFailure}
          updating={updating}
          actionRunning={actionRunning}
          onUpdate={() => void startAppUpdate()}
          onDismiss={dismissAppUpdate}
        />
      )}
      {pageError && (
        <ErrorBanner
          error={pageError}
          catalogFailed={catalogFailed}
          onTryAgain={() => void reloadDashboard()}
        />
      )}
      {notice !== null && <NoticeBox notice={notice} />}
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
            <ul className="plugins">
              {dashboard.plugins.map((plugin) => (
                <PluginRow
                  key={plugin.pluginId}
                  plugin={plugin}
                  busy={busyPluginId === plugin.pluginId}
                  actionsPaused={offline}
                  progress={progress?.pluginId === plugin.pluginId ? progress : null}
                  actionEnd={actionEnd?.pluginId === plugin.pluginId ? actionEnd : null}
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
        updateStatus={updateStatus}
        updateFailure={updateFailure}
        announceFailure={bannerUpdate === null}
        updating={updating}
        actionRunning={actionRunning}
        onVersionClick={countVersionClick}
        onUpdate={() => void startAppUpdate()}
      />
    </div>
  );
}
