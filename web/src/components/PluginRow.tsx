import { useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import type { InstallProgress, PluginStatus } from "../types";
import { holdFocus, markFocus, restoreFocus, useAnswerRenewal, type FocusMark } from "../focus";
import { describedBy, useAnswerHeardOnce, type Answer } from "../outcome";
import { lookup } from "../lookup";
import VersionList from "./VersionList";

export const stateLabels: Readonly<Record<string, string>> = {
  notInstalled: "Not installed",
  upToDate: "Up to date",
  updateAvailable: "Update available",
  unmanaged: "Installed outside this app",
  catalogBehind: "Newer than the catalog",
};

export interface PrimaryAction {
  action: "install" | "reinstall" | "update" | "adopt";
  label: string;
  title?: string;
}

const PRIMARY_ACTIONS: Readonly<Record<string, PrimaryAction>> = {
  notInstalled: { action: "install", label: "Install" },
  upToDate: {
    action: "reinstall",
    label: "Reinstall",
    title: "Replace the copy on disk with this version again",
  },
  updateAvailable: { action: "update", label: "Update" },
  unmanaged: {
    action: "adopt",
    label: "Adopt",
    title: "Keep the copy on disk and manage it here",
  },
};

/** The row's main button for a plugin state, or null when it has none. */
export function primaryActionFor(state: unknown): PrimaryAction | null {
  return lookup(PRIMARY_ACTIONS, state) ?? null;
}

export const phaseLabels: Readonly<Record<string, string>> = {
  preparing: "Preparing…",
  downloading: "Downloading…",
  verifying: "Verifying…",
  extracting: "Extracting…",
  waitingForAdmin: "Waiting for approval…",
  installing: "Installing…",
  removing: "Removing…",
};

const UNITS = ["B", "KB", "MB", "GB"] as const;

/** "0 B", "1.5 KB", "10 KB", "2048 GB". */
export function formatBytes(count: number): string {
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 10 ? 0 : 1;
  // Sizes divided by powers of 1024 are exact binary fractions, so toFixed
  // sees the true value and rounds an exact half up.
  return `${value.toFixed(decimals)} ${UNITS[unit]}`;
}

/** The letter shown in place of a plugin's icon. */
export function iconLetter(name: string): string {
  const trimmed = name.trim();
  if (trimmed === "") return "?";
  const [first] = trimmed; // one code point, never half a surrogate pair
  return first.toLocaleUpperCase();
}

function isNonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/** The end of a plugin action: a new record for each action that ends. */
export interface ActionEnd {
  pluginId: string;
}

export interface PluginRowProps {
  plugin: PluginStatus;
  busy: boolean;
  actionsPaused: boolean;
  progress: InstallProgress | null;
  /** The end of this row's action, when no other action started after it. */
  actionEnd?: ActionEnd | null;
  /** How many actions of this plugin have ended (see VersionList). */
  settled?: number;
  /**
   * The outcome of this plugin's last action, and that of its release notes,
   * while they are shown (see outcome.ts).
   */
  answer?: Answer | null;
  notesAnswer?: Answer | null;
  onAction: (pluginId: string, action: string, version?: string) => void;
  onReleaseNotes: (pluginId: string) => void;
}

export default function PluginRow({
  plugin,
  busy,
  actionsPaused,
  progress,
  actionEnd = null,
  settled = 0,
  answer = null,
  notesAnswer = null,
  onAction,
  onReleaseNotes,
}: PluginRowProps) {
  const [versionsOpen, setVersionsOpen] = useState(false);
  const [failedIconUrl, setFailedIconUrl] = useState<string | null>(null);
  // The plugin's name names the row and describes each of its controls, whose
  // labels alone ("Install", "Versions") do not say which plugin they act on.
  const nameId = useId();
  const rowRef = useRef<HTMLLIElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const removeRef = useRef<HTMLButtonElement>(null);
  const notesRef = useRef<HTMLButtonElement>(null);
  // The control of this row that had the focus when its action started;
  // the action disables it (or, in the version list, removes it).
  const focusedAtStart = useRef<FocusMark | null>(null);
  // An end that came before this row was shown is not for it.
  const handledEnd = useRef(actionEnd);

  // Whether the action was started from Remove (else from the main button
  // or the version list): the focus comes back to that button.
  const [fromRemove, setFromRemove] = useState(false);

  const startAction = (action: string, version?: string) => {
    focusedAtStart.current = markFocus(rowRef.current);
    setFromRemove(focusedAtStart.current?.from === removeRef.current);
    if (version === undefined) onAction(plugin.pluginId, action);
    else onAction(plugin.pluginId, action, version);
  };

  // While the action runs, its disabled (or, in the version list, removed)
  // control cannot keep the focus: the row holds it, before the page paints.
  useLayoutEffect(() => {
    if (busy) holdFocus(focusedAtStart.current);
  }, [busy]);

  // When the action ends, the focus comes back to the control that started
  // it, else to the row's main button, Remove, its first usable control or
  // the row itself (see restoreFocus). The main button and Remove, which the
  // action disabled, come back drawn anew (`round` is in their keys), so
  // that a screen reader presents the one that takes the focus, described by
  // the action's outcome (see useHeldFocus): the one of them that started
  // the action, or else the other.
  const [round, setRound] = useState(0);
  const returning = useRef<FocusMark | null>(null);
  useEffect(() => {
    if (busy || actionEnd === null || actionEnd === handledEnd.current) return;
    handledEnd.current = actionEnd;
    returning.current = focusedAtStart.current;
    focusedAtStart.current = null;
    setRound((count) => count + 1);
  }, [busy, actionEnd]);
  useLayoutEffect(() => {
    const mark = returning.current;
    returning.current = null;
    const buttons = [primaryRef.current, removeRef.current];
    restoreFocus(mark, fromRemove ? buttons.reverse() : buttons);
  }, [round]);
  // A failed request for the release notes comes back to its button the same
  // way, where it kept the focus.
  const notesRound = useAnswerRenewal(notesAnswer, notesRef);
  const outcome = useAnswerHeardOnce(answer);
  const notesOutcome = useAnswerHeardOnce(notesAnswer);
  // A control described by an outcome that names the plugin (as a plugin
  // action's message does) is not described by the name besides.
  const describedWith = (own: Answer | null) =>
    describedBy(
      own !== null && isNonEmptyText(plugin.displayName) && own.text.includes(plugin.displayName) ? undefined : nameId,
      own,
    );

  const primary = primaryActionFor(plugin.state);
  const showRemove = plugin.installed === true && plugin.managed === true;
  const versionsAllowed = plugin.state !== "unmanaged" && !actionsPaused;
  const busyPhase = busy ? (progress?.phase ?? "preparing") : null;

  const download = progress?.phase === "downloading" ? progress : null;
  const received = download?.bytesReceived ?? 0;
  const total = download?.bytesTotal ?? null;
  const hasTotal = typeof total === "number" && total > 0;
  const percentage = hasTotal ? Math.min(100, Math.round((received / total) * 100)) : null;

  const installed = plugin.installedVersion;
  const available = plugin.availableVersion;
  const versionText =
    isNonEmptyText(installed) && installed !== available
      ? `${installed} → ${available}`
      : (installed ?? available);

  const iconUrl = plugin.iconUrl;
  const showImage = isNonEmptyText(iconUrl) && iconUrl !== failedIconUrl;
  const hasReleaseNotes = isNonEmptyText(plugin.releaseNotesUrl);
  const notes = Array.isArray(plugin.releaseNotes) ? plugin.releaseNotes : [];

  const primaryPaused = primary !== null && actionsPaused && primary.action !== "adopt";
  const phaseLabel = busyPhase !== null ? (lookup(phaseLabels, busyPhase) ?? null) : null;
  const primaryLabel =
    primary === null ? "" : phaseLabel !== null && busyPhase !== "removing" ? phaseLabel : primary.label;
  // Which button the focus comes back to with the action's outcome, and
  // which that outcome describes.
  const primaryUsable = primary !== null && !primaryPaused;
  const answered: "primary" | "remove" | null =
    fromRemove && showRemove ? "remove" : primaryUsable ? "primary" : showRemove ? "remove" : null;

  return (
    <li className="plugin-row" ref={rowRef} tabIndex={-1} aria-labelledby={nameId}>
      <div className="plugin-icon">
        {showImage ? (
          <img src={iconUrl} alt="" onError={() => setFailedIconUrl(iconUrl)} />
        ) : (
          // The stylesheet draws the letter from data-letter: a letter in the
          // document's text would be read out with the row's text, hidden or
          // not.
          <span
            aria-hidden="true"
            className="plugin-letter"
            data-letter={iconLetter(plugin.displayName ?? "")}
          />
        )}
      </div>

      <div className="plugin-main">
        <div className="plugin-title">
          <h2 className="plugin-name" id={nameId}>
            {plugin.displayName}
          </h2>
          <span className="plugin-version">{versionText}</span>
        </div>
        {isNonEmptyText(plugin.summary) && <p className="plugin-summary">{plugin.summary}</p>}
        <p className="plugin-state">{lookup(stateLabels, plugin.state) ?? ""}</p>
        {plugin.state === "unmanaged" && (
          <p className="plugin-explanation">
            This plugin is already on disk but was not installed here. Adopt keeps that copy and
            lets this app update or remove it.
          </p>
        )}
        {notes.length > 0 && (
          <ul className="plugin-notes" role="list">
            {notes.map((note, index) => (
              <li key={index}>{`· ${note}`}</li>
            ))}
          </ul>
        )}
        {(hasReleaseNotes || versionsAllowed) && (
          <div className="plugin-links">
            {hasReleaseNotes && (
              <button
                key={`notes-${notesRound}-${notesOutcome.renewal}`}
                ref={notesRef}
                type="button"
                className="link-button"
                aria-describedby={describedWith(notesOutcome.answer)}
                onBlur={notesOutcome.left}
                onClick={() => onReleaseNotes(plugin.pluginId)}
              >
                Release notes
              </button>
            )}
            {versionsAllowed && (
              <button
                type="button"
                className="link-button"
                aria-describedby={nameId}
                aria-expanded={versionsOpen}
                onClick={() => setVersionsOpen((open) => !open)}
              >
                {versionsOpen ? "Hide versions" : "Versions"}
              </button>
            )}
          </div>
        )}
        {versionsAllowed && versionsOpen && (
          <VersionList
            pluginId={plugin.pluginId}
            installedVersion={plugin.installedVersion ?? null}
            settled={settled}
            disabled={busy}
            onInstall={(action, version) => {
              setVersionsOpen(false);
              startAction(action, version);
            }}
          />
        )}
        {download && (
          <div className="install-progress">
            <div
              className="install-progress-track"
              role="progressbar"
              aria-label="Download progress"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percentage ?? undefined}
            >
              {percentage !== null ? (
                <div className="install-progress-fill" style={{ width: `${percentage}%` }} />
              ) : (
                <div className="install-progress-indeterminate" />
              )}
            </div>
            <p className="install-progress-caption">
              {hasTotal
                ? `${formatBytes(received)} of ${formatBytes(total)}`
                : formatBytes(received)}
            </p>
          </div>
        )}
      </div>

      <div className="plugin-buttons">
        {showRemove && (
          <button
            key={`remove-${round}-${answered === "remove" ? outcome.renewal : 0}`}
            ref={removeRef}
            type="button"
            className="button-quiet"
            aria-describedby={describedWith(answered === "remove" ? outcome.answer : null)}
            onBlur={answered === "remove" ? outcome.left : undefined}
            disabled={busy}
            onClick={() => startAction("uninstall")}
          >
            {busyPhase === "removing" ? "Removing…" : "Remove"}
          </button>
        )}
        {primary !== null && (
          <button
            key={`primary-${round}-${answered === "primary" ? outcome.renewal : 0}`}
            ref={primaryRef}
            type="button"
            className="button-filled button-primary"
            aria-describedby={describedWith(answered === "primary" ? outcome.answer : null)}
            onBlur={answered === "primary" ? outcome.left : undefined}
            disabled={busy || primaryPaused}
            title={primaryPaused ? "Paused until the catalog loads" : primary.title}
            onClick={() => startAction(primary.action)}
          >
            {primaryLabel}
          </button>
        )}
      </div>

      {/* Each phase of the row's action as a screen reader hears it: a new
          paragraph in a status region, once per phase (the buttons' labels
          change in place, which it does not hear). */}
      <div role="status" className="visually-hidden">
        {phaseLabel !== null && <p key={busyPhase}>{phaseLabel}</p>}
      </div>
    </li>
  );
}
