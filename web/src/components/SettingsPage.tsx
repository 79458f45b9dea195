import { useEffect, useRef, useState, type FormEvent } from "react";
import {
  SUPPORT_EMAIL,
  getOpenSourceNotices,
  openLegalPage,
  openSupportEmail,
  type LegalPage,
} from "../bridge";
import { useAnswerRenewal, useHeldFocus } from "../focus";
import { describedBy, useAnswerHeardOnce, type Answer } from "../outcome";
import type { Channel, Preferences, Theme } from "../types";

const THEME_OPTIONS: ReadonlyArray<[Theme, string]> = [
  ["system", "System"],
  ["light", "Light"],
  ["dark", "Dark"],
];

const CHANNEL_OPTIONS: ReadonlyArray<[Channel, string]> = [
  ["stable", "Stable"],
  ["beta", "Beta"],
];

/** True while the component is mounted; answers after that are dropped. */
function useMounted() {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export function SupportSection() {
  const [mailFailed, setMailFailed] = useState(false);
  const mounted = useMounted();

  async function writeMail() {
    setMailFailed(false);
    try {
      await openSupportEmail();
    } catch {
      if (mounted.current) setMailFailed(true);
    }
  }

  return (
    <section className="settings-section" aria-labelledby="support-heading">
      <h2 id="support-heading" className="settings-heading">
        Support
      </h2>
      <p className="settings-sentence">
        Email{" "}
        <button type="button" className="inline-link" onClick={writeMail}>
          {SUPPORT_EMAIL}
        </button>{" "}
        with as much detail as possible: what you were doing, what happened, the plugin and its
        version, your operating system and Resolve version, and the text of any error message.
      </p>
      {mailFailed && (
        <p className="settings-failure">
          {`Could not open your email app. Write to ${SUPPORT_EMAIL} from wherever you read email.`}
        </p>
      )}
    </section>
  );
}

type Notices = { state: "notLoaded" } | { state: "loaded"; text: string } | { state: "none" };

export function AboutSection() {
  const [notices, setNotices] = useState<Notices>({ state: "notLoaded" });
  const mounted = useMounted();

  function openLegal(kind: LegalPage) {
    // Nothing is shown when the page cannot be opened.
    openLegalPage(kind).catch(() => {});
  }

  function toggled(open: boolean) {
    if (!open || notices.state !== "notLoaded") return;
    void getOpenSourceNotices().then((text) => {
      if (mounted.current) setNotices(text === null ? { state: "none" } : { state: "loaded", text });
    });
  }

  return (
    <section className="settings-section" aria-labelledby="about-heading">
      <h2 id="about-heading" className="settings-heading">
        About
      </h2>
      <p className="settings-sentence">
        This app and the plugins it installs are covered by the{" "}
        <button type="button" className="inline-link" onClick={() => openLegal("license")}>
          Software License Agreement
        </button>
        . How the app handles your data is described in the{" "}
        <button type="button" className="inline-link" onClick={() => openLegal("privacy")}>
          Privacy Policy
        </button>
        .
      </p>
      <details className="notices" onToggle={(event) => toggled(event.currentTarget.open)}>
        <summary>Open-source licenses</summary>
        <pre className="notices-text">
          {notices.state === "loaded"
            ? notices.text
            : notices.state === "none"
              ? "The license list is generated when the app is built, and this build does not have one."
              : "Loading…"}
        </pre>
      </details>
    </section>
  );
}

export interface SettingsPageProps {
  source: string | null;
  channel: Channel | null;
  preferences: Preferences | null;
  catalogFailed: boolean;
  disabled: boolean;
  onSave: (url: string | null) => Promise<void>;
  onChannel: (channel: Channel) => Promise<void>;
  onTheme: (theme: Theme) => void;
  onDeveloperMode: (enabled: boolean) => void;
  /**
   * The outcomes of the catalog address and channel changes, of the theme
   * change and of the developer mode change, while they are shown (see
   * outcome.ts).
   */
  catalogAnswer?: Answer | null;
  themeAnswer?: Answer | null;
  developerAnswer?: Answer | null;
  /**
   * The error of the failed catalog load, while it is shown: it describes
   * the catalog field, which takes the focus as it is made while the catalog
   * failed, and so says why, until the field has been left (see outcome.ts).
   */
  failure?: Answer | null;
}

/** The controls of the Advanced settings that start a change that is saved. */
type SavingControl = "save" | "default" | "channel";

export default function SettingsPage({
  source,
  channel,
  preferences,
  catalogFailed,
  disabled,
  onSave,
  onChannel,
  onTheme,
  onDeveloperMode,
  catalogAnswer = null,
  themeAnswer = null,
  developerAnswer = null,
  failure = null,
}: SettingsPageProps) {
  const developerModeOn = preferences?.developerMode === true;
  const [catalogText, setCatalogText] = useState(source ?? "");
  const [saving, setSaving] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(catalogFailed && developerModeOn);
  const mounted = useMounted();

  // The field follows the catalog address in use, and the Advanced section
  // opens when the catalog failed in developer mode. Both adjust during the
  // render that sees the change, so the section is already open when the
  // field is created and takes the focus.
  const [seenSource, setSeenSource] = useState(source);
  if (seenSource !== source) {
    setSeenSource(source);
    setCatalogText(source ?? "");
  }
  const [seenConditions, setSeenConditions] = useState({ catalogFailed, developerModeOn });
  if (
    seenConditions.catalogFailed !== catalogFailed ||
    seenConditions.developerModeOn !== developerModeOn
  ) {
    setSeenConditions({ catalogFailed, developerModeOn });
    if (catalogFailed && developerModeOn) setAdvancedOpen(true);
  }

  // The arrow keys (and letters, Home, End) change a closed select at once.
  // While the keyboard looks through the channels that way, the select shows
  // the one looked at, and the change is made when the user leaves the
  // select or presses Enter. A choice from the open option list, with the
  // pointer or the keyboard, is made at once.
  const [lookedAt, setLookedAt] = useState<Channel | null>(null);
  const keyChanging = useRef(false);
  const [seenChannel, setSeenChannel] = useState(channel);
  if (seenChannel !== channel) {
    setSeenChannel(channel);
    setLookedAt(null);
  }

  const controlsDisabled = disabled || saving;

  // While a change is saved, its control is disabled: the Advanced settings
  // hold the focus, and give it back to that control when the change failed
  // (when it worked, the page shows the plugin list).
  const controls = {
    save: useRef<HTMLButtonElement>(null),
    default: useRef<HTMLButtonElement>(null),
    channel: useRef<HTMLSelectElement>(null),
  };
  const [startedBy, setStartedBy] = useState<SavingControl>("save");
  const held = useHeldFocus<HTMLDivElement>(saving, () => [controls[startedBy].current]);
  // The channel chosen while it is saved, which the select shows meanwhile.
  const [savingChannel, setSavingChannel] = useState<Channel | null>(null);
  if (savingChannel !== null && !saving) setSavingChannel(null);

  // A change's outcome describes the control that started it, which the
  // focus comes back to (see useAnswerHeardOnce).
  const catalogOutcome = useAnswerHeardOnce(catalogAnswer);
  const catalogKey = (control: SavingControl) =>
    `${control}-${held.round}-${startedBy === control ? catalogOutcome.renewal : 0}`;
  const catalogDescription = (control: SavingControl) =>
    describedBy(undefined, startedBy === control ? catalogOutcome.answer : null);
  const themeSelect = useRef<HTMLSelectElement>(null);
  const themeRound = useAnswerRenewal(themeAnswer, themeSelect);
  const themeOutcome = useAnswerHeardOnce(themeAnswer);
  const turnOff = useRef<HTMLButtonElement>(null);
  const turnOffRound = useAnswerRenewal(developerAnswer, turnOff);
  const developerOutcome = useAnswerHeardOnce(developerAnswer);
  const failureOutcome = useAnswerHeardOnce(failure);

  async function runSaving(control: SavingControl, work: () => Promise<void>) {
    setStartedBy(control);
    held.start(controls[control].current);
    setSaving(true);
    try {
      await work();
    } catch {
      // The frame shows failures itself.
    } finally {
      if (mounted.current) setSaving(false);
    }
  }

  function chooseChannel(chosen: Channel) {
    setSavingChannel(chosen);
    void runSaving("channel", () => onChannel(chosen));
  }

  function chooseLookedAt() {
    if (lookedAt === null) return;
    setLookedAt(null);
    if (lookedAt !== channel && !controlsDisabled) chooseChannel(lookedAt);
  }

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (controlsDisabled) return;
    const trimmed = catalogText.trim();
    void runSaving("save", () => onSave(trimmed === "" ? null : trimmed));
  }

  return (
    <div className="settings">
      {preferences !== null && (
        <section className="settings-section" aria-labelledby="appearance-heading">
          <label id="appearance-heading" htmlFor="appearance" className="settings-heading">
            Appearance
          </label>
          <p className="settings-sentence">
            System follows your computer&apos;s light or dark setting.
          </p>
          <select
            key={`${themeRound}-${themeOutcome.renewal}`}
            ref={themeSelect}
            id="appearance"
            className="select"
            aria-describedby={describedBy(undefined, themeOutcome.answer)}
            onBlur={themeOutcome.left}
            value={preferences.theme}
            onChange={(event) => onTheme(event.target.value as Theme)}
          >
            {THEME_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </section>
      )}

      <SupportSection />
      <AboutSection />

      {(channel !== null || developerModeOn) && (
        <details
          className="advanced"
          open={advancedOpen}
          onToggle={(event) => setAdvancedOpen(event.currentTarget.open)}
        >
          <summary>Advanced</summary>
          <div className="advanced-body" ref={held.area} tabIndex={-1}>
            {channel !== null && (
              <div className="advanced-block">
                <label htmlFor="release-channel" className="settings-heading">
                  Release channel
                </label>
                <p className="settings-sentence">
                  Beta offers pre-release versions of plugins that have one, and the stable version
                  of the rest. Switching back to stable does not remove a beta you installed; choose
                  an older version from the plugin to go back.
                </p>
                {/* Made anew as the disclosure opens: for a select made while
                    its disclosure was closed, the engine gives a screen reader
                    an option list without states, often without its options,
                    so that the select is said without its value and a change
                    by the arrow keys is not said at all. */}
                <select
                  key={`${catalogKey("channel")}-${advancedOpen ? "shown" : "hidden"}`}
                  ref={controls.channel}
                  aria-describedby={catalogDescription("channel")}
                  id="release-channel"
                  className="select"
                  value={savingChannel ?? lookedAt ?? channel}
                  disabled={controlsDisabled}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" && lookedAt !== null) {
                      event.preventDefault();
                      chooseLookedAt();
                      return;
                    }
                    // A change that comes while the key is handled is the key's.
                    keyChanging.current = true;
                    setTimeout(() => {
                      keyChanging.current = false;
                    }, 0);
                  }}
                  onChange={(event) => {
                    const chosen = event.target.value as Channel;
                    if (keyChanging.current) {
                      setLookedAt(chosen);
                    } else {
                      setLookedAt(null);
                      chooseChannel(chosen);
                    }
                  }}
                  onBlur={(event) => {
                    if (startedBy === "channel") catalogOutcome.left(event);
                    chooseLookedAt();
                  }}
                >
                  {CHANNEL_OPTIONS.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </div>
            )}
            {developerModeOn && (
              <form className="advanced-block" onSubmit={submit}>
                <label htmlFor="catalog-source" className="settings-heading">
                  Catalog
                </label>
                <p className="settings-sentence">
                  The plugin list is loaded from this URL, or from a path to index.json.
                </p>
                <input
                  // Drawn anew without the failure once it has been heard,
                  // which takes no focus.
                  key={failureOutcome.renewal}
                  id="catalog-source"
                  className="field"
                  type="text"
                  value={catalogText}
                  onChange={(event) => setCatalogText(event.target.value)}
                  disabled={controlsDisabled}
                  spellCheck={false}
                  placeholder="https://… or a path to index.json"
                  aria-describedby={describedBy(undefined, failureOutcome.answer)}
                  onBlur={failureOutcome.left}
                  autoFocus={catalogFailed && failureOutcome.renewal === 0}
                />
                <div className="button-row">
                  <button
                    key={catalogKey("save")}
                    ref={controls.save}
                    aria-describedby={catalogDescription("save")}
                    type="submit"
                    className="button-filled"
                    onBlur={startedBy === "save" ? catalogOutcome.left : undefined}
                    disabled={controlsDisabled}
                  >
                    {saving ? "Saving…" : "Save"}
                  </button>
                  <button
                    key={catalogKey("default")}
                    ref={controls.default}
                    aria-describedby={catalogDescription("default")}
                    type="button"
                    className="button-quiet"
                    onBlur={startedBy === "default" ? catalogOutcome.left : undefined}
                    disabled={controlsDisabled}
                    onClick={() => void runSaving("default", () => onSave(null))}
                  >
                    Use default
                  </button>
                </div>
              </form>
            )}
            {developerModeOn && (
              <div className="advanced-block">
                <p className="settings-heading">Developer mode</p>
                <p className="settings-sentence">
                  {preferences?.developerModeLocked === true
                    ? "Always on in a development build."
                    : "On. The catalog above is in use. Turning it off goes back to the default catalog and keeps the saved one for later."}
                </p>
                {preferences?.developerModeLocked !== true && (
                  <button
                    key={`${turnOffRound}-${developerOutcome.renewal}`}
                    ref={turnOff}
                    type="button"
                    className="button-outlined"
                    aria-describedby={describedBy(undefined, developerOutcome.answer)}
                    onBlur={developerOutcome.left}
                    disabled={controlsDisabled}
                    onClick={() => onDeveloperMode(false)}
                  >
                    Turn off
                  </button>
                )}
              </div>
            )}
          </div>
        </details>
      )}
    </div>
  );
}
