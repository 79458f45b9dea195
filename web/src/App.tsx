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
  offlineText,
  UpdateBanner,
  type TabId,
} from "./components/Chrome";
import PluginRow from "./components/PluginRow";
import SettingsPage from "./components/SettingsPage";
import { focusLost } from "./focus";
import { lookup } from "./lookup";
import type { Answer, Asker, Outcome } from "./outcome";
import { ERROR_ID, NOTICE_ID, OFFLINE_ID } from "./outcome";
import { useAppUpdate } from "./useAppUpdate";
import { usePluginAction, type ReloadOptions } from "./usePluginAction";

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
  const [loading, setLoading] = useState(true);
  const [tab, setTab] = useState<TabId>("plugins");
  const [activityEntries, setActivityEntries] = useState<ActivityEntry[] | null>(null);
  const [activityError, setActivityError] = useState<string | null>(null);
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const clickTimes = useRef<number[]>([]);

  // The plugin list, the notice and the error shown, each with what asked
  // for it (see outcome.ts); what is shown is the outcome's. The list has
  // one only where it answers the load that brought it (see reloadDashboard).
  const [loaded, setLoaded] = useState<Outcome<DashboardState> | null>(null);
  const [noticeOutcome, setNoticeOutcome] = useState<Outcome<string> | null>(null);
  const [errorOutcome, setErrorOutcome] = useState<Outcome<ErrorRecord> | null>(null);
  const dashboard = loaded?.value ?? null;
  const notice = noticeOutcome?.value ?? null;
  const pageError = errorOutcome?.value ?? null;
  const showNotice = useCallback((text: string | null, asker: Asker | null = null) => {
    setNoticeOutcome(text === null ? null : { value: text, asker });
  }, []);
  const showError = useCallback((record: ErrorRecord | null, asker: Asker | null = null) => {
    setErrorOutcome(record === null ? null : { value: record, asker });
  }, []);
  // Whether the focus was on a control as each asker last asked (see below).
  const askedWithFocus = useRef(new Map<Asker, boolean>());
  const ask = useCallback((asker: Asker) => {
    askedWithFocus.current.set(asker, !focusLost());
  }, []);

  // Loads the plugin list for `asker`: its failure answers `asker`, and so
  // does the list where `answers` holds, for Refresh and "Try again", which
  // ask for the list alone (after a plugin action or a change of the
  // settings, the list only follows what was asked for). A successful load
  // clears the error banner, unless `keepError` holds for the error it shows.
  const reloadDashboard = useCallback(
    async (asker: Asker | null = null, { keepError, answers = false }: ReloadOptions = {}): Promise<boolean> => {
      if (asker !== null) ask(asker);
      setLoading(true);
      try {
        const result = await getDashboardState();
        setLoaded({ value: result, asker: answers ? asker : null });
        setErrorOutcome((shown) => (shown !== null && keepError?.(shown.value) ? shown : null));
        return true;
      } catch (error) {
        showError(asErrorRecord(error), asker);
        return false;
      } finally {
        setLoading(false);
      }
    },
    [showError, ask],
  );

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
    showError,
    showNotice,
    ask,
  });

  const showReleaseNotes = useCallback(
    async (pluginId: string) => {
      ask(`notes:${pluginId}`);
      showError(null);
      try {
        await openReleaseNotes(pluginId);
      } catch (error) {
        showError(asErrorRecord(error), `notes:${pluginId}`);
      }
    },
    [showError, ask],
  );

  // When a change of the catalog switches to the plugin list, the Settings
  // page goes, and with it the control that had the focus: the focus then goes
  // to the Plugins tab, which says where the user is now.
  const currentTab = useRef<HTMLButtonElement>(null);
  const [switchedToPlugins, setSwitchedToPlugins] = useState(0);

  const changeCatalog = useCallback(
    async (store: () => Promise<void>) => {
      ask("catalog");
      setTab("settings");
      showNotice(null);
      showError(null);
      try {
        await store();
      } catch (error) {
        showError(asErrorRecord(error), "catalog");
        return;
      }
      setLoaded(null);
      if (await reloadDashboard("catalog")) {
        setTab("plugins");
        setSwitchedToPlugins((count) => count + 1);
      }
    },
    [reloadDashboard, showNotice, showError, ask],
  );

  const saveCatalogUrl = useCallback(
    (url: string | null) => changeCatalog(() => setCatalogUrl(url)),
    [changeCatalog],
  );

  const changeChannel = useCallback(
    (channel: Channel) => changeCatalog(() => setChannel(channel)),
    [changeCatalog],
  );

  const changeTheme = useCallback(
    async (theme: Theme) => {
      ask("theme");
      setPreferences((current) => (current ? { ...current, theme } : current));
      applyThemeAttribute(theme);
      try {
        await setTheme(theme);
      } catch (error) {
        showError(asErrorRecord(error), "theme");
      }
    },
    [showError, ask],
  );

  const changeDeveloperMode = useCallback(
    async (enabled: boolean) => {
      ask("developer");
      showNotice(null);
      showError(null);
      try {
        await setDeveloperMode(enabled);
      } catch (error) {
        showError(asErrorRecord(error), "developer");
        return;
      }
      let result: Preferences;
      try {
        result = await getPreferences();
      } catch {
        return;
      }
      setPreferences(result);
      showNotice(
        enabled
          ? "Developer mode is on. The catalog source is under Settings › Advanced."
          : "Developer mode is off.",
        "developer",
      );
      setLoaded(null);
      await reloadDashboard("developer");
    },
    [reloadDashboard, showNotice, showError, ask],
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

  // What the control that asked gets (see outcome.ts): the ids of the
  // notice, of the saved-copy banner and of the error summary shown for it,
  // while they are shown.
  const showsOffline = offline && shownTab === "plugins";
  const answerTo = (asker: Asker): Answer | null => {
    const answered: [string, string, object][] = [];
    if (noticeOutcome !== null && noticeOutcome.asker === asker) {
      answered.push([NOTICE_ID, noticeOutcome.value, noticeOutcome]);
    }
    if (loaded !== null && loaded.asker === asker && showsOffline) {
      answered.push([OFFLINE_ID, offlineText(loaded.value.catalogCachedAt), loaded]);
    }
    if (errorOutcome !== null && errorOutcome.asker === asker) {
      answered.push([ERROR_ID, errorOutcome.value.summary, errorOutcome]);
    }
    return answered.length > 0
      ? {
          describedBy: answered.map(([id]) => id).join(" "),
          text: answered.map(([, text]) => text).join(" "),
          outcomes: answered.map(([, , outcome]) => outcome),
        }
      : null;
  };

  // The error of a failed load that no control of the Settings page asked
  // for (the one at start-up, or one that Refresh or "Try again" asked for,
  // which are gone with the plugin list), for the catalog field there.
  const failureAnswer: Answer | null =
    errorOutcome !== null && (errorOutcome.asker === null || errorOutcome.asker === "refresh")
      ? { describedBy: ERROR_ID, text: errorOutcome.value.summary, outcomes: [errorOutcome] }
      : null;

  // "Try again" goes away as the list loads: where it had the focus, the area
  // around Refresh takes it over, and Refresh has it when the load ends.
  const [retried, setRetried] = useState<{ visible: boolean } | null>(null);
  const tryAgain = () => {
    const pressed = document.activeElement;
    if (!focusLost() && pressed !== null) setRetried({ visible: pressed.matches(":focus-visible") });
    void reloadDashboard("refresh", { answers: true });
  };

  // An outcome takes the focus in its box where the control that asked for
  // it went away with the focus (as "Try again" does while the list loads,
  // or "Turn off" when it has turned developer mode off): a screen reader
  // then speaks it, and the next Tab goes on from there. Where the focus was
  // on no control as the user asked (after a click that gives none), it
  // stays where it is.
  const noticeBox = useRef<HTMLDivElement>(null);
  const errorBox = useRef<HTMLDivElement>(null);
  const tookFocus = (outcome: Outcome<unknown> | null) =>
    outcome?.asker != null && askedWithFocus.current.get(outcome.asker) === true && focusLost();
  useLayoutEffect(() => {
    if (tookFocus(noticeOutcome)) noticeBox.current?.focus();
  }, [noticeOutcome]);
  useLayoutEffect(() => {
    if (tookFocus(errorOutcome)) errorBox.current?.focus();
  }, [errorOutcome]);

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
        onRefresh={() => void reloadDashboard("refresh", { answers: true })}
        currentTabRef={currentTab}
        answer={answerTo("refresh")}
        takeFocus={retried}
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
        onTryAgain={tryAgain}
        regionRef={errorBox}
      />
      <NoticeBox notice={notice} regionRef={noticeBox} />
      {showsOffline && (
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
            catalogAnswer={answerTo("catalog")}
            themeAnswer={answerTo("theme")}
            developerAnswer={answerTo("developer")}
            failure={catalogFailed ? failureAnswer : null}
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
                  answer={answerTo(`action:${plugin.pluginId}`)}
                  notesAnswer={answerTo(`notes:${plugin.pluginId}`)}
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
