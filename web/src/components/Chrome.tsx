// The fixed parts of the page around its main area: header with the tabs,
// the banners and the footer. They hold no state; App passes everything.
// Where Refresh or Update was pressed, the area around Refresh, the update
// banner or the footer holds the focus while the task runs (see
// useHeldFocus).

import { useLayoutEffect, useRef, type Ref } from "react";
import { focusLost, useHeldFocus } from "../focus";
import { describedBy, ERROR_ID, NOTICE_ID, OFFLINE_ID, useAnswerHeardOnce, type Answer } from "../outcome";
import DetailsText from "./DetailsText";
import type { AppUpdateStatus, DashboardState, ErrorRecord } from "../types";

export type TabId = "plugins" | "activity" | "settings";

export const PAGE_TABS: ReadonlyArray<{ id: TabId; label: string }> = [
  { id: "plugins", label: "Plugins" },
  { id: "activity", label: "Activity" },
  { id: "settings", label: "Settings" },
];

/** The date of the saved catalog copy, for the offline banner. */
export function formatCachedAt(value: string | null | undefined): string {
  if (typeof value !== "string" || value === "") return "earlier";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

/**
 * The header. While the list loads, the area around Refresh (which is
 * disabled meanwhile) holds the focus where Refresh had it, and Refresh has
 * it back when the load ends, described by its outcome. The area is no
 * landmark, unlike the header, which a screen reader would announce as one.
 */
export function Header(props: {
  shownTab: TabId;
  catalogFailed: boolean;
  loading: boolean;
  onSelectTab: (tab: TabId) => void;
  onRefresh: () => void;
  /** Receives the button of the shown tab. */
  currentTabRef?: Ref<HTMLButtonElement>;
  /**
   * The outcome of the last load that Refresh or "Try again" asked for,
   * while it is shown (see outcome.ts).
   */
  answer?: Answer | null;
  /**
   * Set anew where "Try again", which goes away as the list loads, had the
   * focus, and whether it showed there: the area around Refresh takes it
   * as Refresh would have kept it.
   */
  takeFocus?: { readonly visible: boolean } | null;
}) {
  const { shownTab, catalogFailed, loading, onSelectTab, onRefresh, currentTabRef, answer, takeFocus = null } = props;
  const refresh = useRef<HTMLButtonElement>(null);
  const focus = useHeldFocus<HTMLDivElement>(loading, () => [refresh.current]);
  const outcome = useAnswerHeardOnce(answer);
  const { take } = focus;
  useLayoutEffect(() => {
    // Only where the focus went away with "Try again".
    if (takeFocus !== null && focusLost()) take(takeFocus.visible);
  }, [takeFocus, take]);
  return (
    <header className="header">
      <nav className="tabs" aria-label="Pages">
        {PAGE_TABS.map((tab) => (
          <button
            key={tab.id}
            ref={tab.id === shownTab ? currentTabRef : undefined}
            type="button"
            className="tab"
            aria-current={tab.id === shownTab ? "page" : undefined}
            disabled={tab.id === "plugins" && catalogFailed}
            onClick={() => onSelectTab(tab.id)}
          >
            {tab.label}
          </button>
        ))}
      </nav>
      {shownTab === "plugins" && (
        <div className="refresh-area" ref={focus.area} tabIndex={-1}>
          <button
            key={`${focus.round}-${outcome.renewal}`}
            ref={refresh}
            type="button"
            className="refresh text-action"
            aria-describedby={describedBy(undefined, outcome.answer)}
            onBlur={outcome.left}
            disabled={loading}
            onClick={() => {
              focus.start();
              onRefresh();
            }}
          >
            {loading ? "Refreshing…" : "Refresh"}
          </button>
        </div>
      )}
    </header>
  );
}

/** The update banner; as a status region it announces what changes in it. */
export function UpdateBanner(props: {
  version: string;
  updateFailure: string | null;
  updating: boolean;
  actionRunning: boolean;
  onUpdate: () => void;
  onDismiss: (version: string) => void;
}) {
  const { version, updateFailure, updating, actionRunning, onUpdate, onDismiss } = props;
  const focus = useHeldFocus<HTMLDivElement>(updating);
  return (
    <div className="banner banner-update" role="status" ref={focus.area} tabIndex={-1}>
      <div className="banner-text">
        <p>{`Version ${version} of this app is available.`}</p>
        {updateFailure !== null && <p className="banner-failure">{updateFailure}</p>}
      </div>
      <div className="banner-actions">
        <button
          type="button"
          className="strong-action"
          disabled={updating || actionRunning}
          onClick={() => {
            focus.start();
            onUpdate();
          }}
        >
          {updating ? "Updating…" : "Update"}
        </button>
        <button type="button" className="text-action" onClick={() => onDismiss(version)}>
          Dismiss
        </button>
      </div>
    </div>
  );
}

/** A number for each error record, the same for as long as the record lives. */
const errorNumbers = new WeakMap<ErrorRecord, number>();
let errorsSeen = 0;
function errorNumber(error: ErrorRecord): number {
  let number = errorNumbers.get(error);
  if (number === undefined) {
    errorsSeen += 1;
    number = errorsSeen;
    errorNumbers.set(error, number);
  }
  return number;
}

/**
 * The error banner. It is always on the page, drawn only while there is an
 * error: its summary sits in an alert region that exists before any error
 * comes, so that a screen reader speaks each new error once, as its summary is
 * added (each new record replaces the paragraph whole, also one with the same
 * text, since a screen reader hears nothing of a text changed in place). "Try
 * again" and the details stay outside the alert, so that they announce nothing
 * by coming and going.
 */
export function ErrorBanner(props: {
  error: ErrorRecord | null;
  catalogFailed: boolean;
  onTryAgain: () => void;
  /** Receives the alert region, which takes the focus where it was lost. */
  regionRef?: Ref<HTMLDivElement>;
}) {
  const { error, catalogFailed, onTryAgain, regionRef } = props;
  const details = typeof error?.details === "string" ? error.details : "";
  return (
    // Its parts keep their layout while empty: the engine rebuilds what it
    // gives a screen reader of a part whose layout changes, and a rebuilt
    // alert region would say nothing of what came with it.
    <div className={error ? "banner banner-error" : undefined}>
      <div className="banner-line">
        <div
          role="alert"
          ref={regionRef}
          tabIndex={-1}
          className="outcome"
          aria-describedby={error ? ERROR_ID : undefined}
        >
          {error && (
            <p key={errorNumber(error)} id={ERROR_ID}>
              {error.summary}
            </p>
          )}
        </div>
        {error && catalogFailed && (
          <button type="button" className="strong-action" onClick={onTryAgain}>
            Try again
          </button>
        )}
      </div>
      {error && details !== "" && details !== error.summary && (
        // A new error starts with its details closed.
        <details key={`${error.summary}\u0000${details}`} className="details">
          <summary>Details</summary>
          <DetailsText text={details} />
        </details>
      )}
    </div>
  );
}

/**
 * The notice box. It is always on the page, drawn only while there is a
 * notice, as a polite status region that exists before any notice comes: a
 * screen reader speaks each new notice once, as its text is added (a new
 * text replaces the paragraph whole, since a screen reader hears nothing of a
 * text changed in place).
 *
 * The notice describes the box and the alert region the error summary, so
 * that where one takes the focus (see App) a screen reader that speaks the
 * focused object's name and description, and not live regions, says it.
 */
export function NoticeBox({ notice, regionRef }: { notice: string | null; regionRef?: Ref<HTMLDivElement> }) {
  return (
    <div
      role="status"
      ref={regionRef}
      tabIndex={-1}
      className={notice !== null ? "banner banner-notice outcome" : "outcome"}
      aria-describedby={notice !== null ? NOTICE_ID : undefined}
    >
      {notice !== null && (
        <p key={notice} id={NOTICE_ID}>
          {notice}
        </p>
      )}
    </div>
  );
}

/** The text of the offline banner, for the copy saved at `cachedAt`. */
export function offlineText(cachedAt: string | null | undefined): string {
  return (
    `Couldn't load the catalog. Showing the copy saved ${formatCachedAt(cachedAt)}. ` +
    "Install and update are paused until it loads again. Remove still works."
  );
}

/**
 * The offline banner. Its text describes Refresh as the outcome of a load
 * that Refresh or "Try again" asked for (see App).
 */
export function OfflineBanner({ cachedAt }: { cachedAt: string | null }) {
  return (
    <div className="banner banner-offline">
      <p id={OFFLINE_ID}>{offlineText(cachedAt)}</p>
    </div>
  );
}

/**
 * The footer. Why an update did not install shows here as in the update
 * banner; the footer announces it only when `announceFailure` says so (while
 * the banner shows, the banner does).
 */
export function Footer(props: {
  dashboard: DashboardState | null;
  updateStatus: AppUpdateStatus | null;
  updateFailure: string | null;
  announceFailure: boolean;
  updating: boolean;
  actionRunning: boolean;
  onVersionClick: () => void;
  onUpdate: () => void;
}) {
  const { dashboard, updateStatus, updateFailure, updating, actionRunning } = props;
  const focus = useHeldFocus<HTMLElement>(updating);
  const available = updateStatus?.status === "available" ? updateStatus : null;
  const unavailable = updateStatus?.status === "unavailable";
  if (!dashboard && !available && !unavailable && updateFailure === null) return null;
  const manager = dashboard?.manager;
  return (
    <footer className="footer" ref={focus.area} tabIndex={-1}>
      {manager && (
        <p className="footer-version" onClick={props.onVersionClick}>
          {`Version ${manager.appVersion} · ${manager.platform} ${manager.arch}`}
        </p>
      )}
      {available && (
        <p className={manager ? "footer-line" : undefined}>
          {`App version ${available.version} is available.`}{" "}
          <button
            type="button"
            className="text-action footer-update"
            disabled={updating || actionRunning}
            onClick={() => {
              focus.start();
              props.onUpdate();
            }}
          >
            {updating ? "Updating…" : "Update"}
          </button>
        </p>
      )}
      {unavailable && (
        <p className={manager ? "footer-line" : undefined}>Could not check for an app update.</p>
      )}
      <div aria-live={props.announceFailure ? "polite" : "off"}>
        {updateFailure !== null && <p className="footer-line">{updateFailure}</p>}
      </div>
    </footer>
  );
}
