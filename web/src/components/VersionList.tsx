import { useEffect, useId, useLayoutEffect, useRef, useState, type SyntheticEvent } from "react";
import { getPluginVersions, normalizeError } from "../bridge";
import { holdFocus, markFocus, restoreFocus, type FocusMark } from "../focus";
import { isRecord } from "../lookup";
import type { ErrorRecord, VersionOption } from "../types";

/** A release date as a medium local date, or null when it does not read as one. */
export function formatReleaseDate(text: string | null | undefined): string | null {
  if (typeof text !== "string" || text === "") return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleDateString(undefined, { dateStyle: "medium" });
}

export interface VersionListProps {
  pluginId: string;
  installedVersion: string | null;
  /**
   * How many actions of the plugin have ended: each, and each change of the
   * installed version, may change what the rows' buttons do, so the list
   * loads again and offers none of them meanwhile.
   */
  settled?: number;
  disabled: boolean;
  onInstall: (action: "install" | "downgrade", version: string) => void;
}

export default function VersionList({
  pluginId,
  installedVersion,
  settled = 0,
  disabled,
  onInstall,
}: VersionListProps) {
  const [versions, setVersions] = useState<VersionOption[] | null>(null);
  const [failure, setFailure] = useState<ErrorRecord | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  // Opening or cancelling a confirmation takes away the button that was
  // pressed; the focus then goes to what its row shows instead. An opened
  // confirmation takes it on "Cancel", never on the confirm button, which a
  // held or repeated Enter meant for "Downgrade" would otherwise press.
  const pressedAt = useRef<FocusMark | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLUListElement>(null);
  // Ids of each row's version and of the confirmation's question.
  const idPrefix = useId();

  const confirm = (version: string | null, event: SyntheticEvent<HTMLElement>) => {
    pressedAt.current = markFocus(event.currentTarget.closest("li"));
    setConfirming(version);
  };

  useLayoutEffect(() => {
    const mark = pressedAt.current;
    pressedAt.current = null;
    if (confirming === null || mark === null) {
      restoreFocus(mark, [cancelRef.current]);
      return;
    }
    // An opened confirmation is an alert dialog whose question a screen
    // reader speaks as the focus enters it: Orca as it presents "Cancel" in
    // the dialog that it came into from the row's Downgrade, which is why
    // that button stays, disabled, while its row confirms (Orca presents no
    // dialog around a focus that came from a control that is gone). The
    // engine tells a screen reader of the new dialog only as it next draws
    // the page: until then the row holds the focus, and it moves on to
    // "Cancel" once a frame has been drawn with the question.
    holdFocus(mark);
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => restoreFocus(mark, [cancelRef.current]));
    });
    return () => cancelAnimationFrame(frame);
  }, [confirming]);

  useEffect(() => {
    let current = true;
    // A list that loads again goes with the focus in it: the row keeps it.
    const list = panel.current;
    if (list !== null && list.contains(document.activeElement)) {
      list.closest<HTMLElement>(".plugin-row")?.focus();
    }
    setVersions(null);
    setFailure(null);
    setConfirming(null);
    getPluginVersions(pluginId).then(
      (list) => {
        if (current) setVersions(Array.isArray(list) ? list : []);
      },
      (error: unknown) => {
        if (current) setFailure(isRecord(error) ? (error as ErrorRecord) : normalizeError(error));
      },
    );
    return () => {
      current = false;
    };
  }, [pluginId, installedVersion, settled]);

  if (failure) {
    return <p className="versions-status">{`Couldn't load the versions. ${failure.summary}`}</p>;
  }
  if (!versions) {
    return <p className="versions-status">Loading versions…</p>;
  }

  return (
    <ul className="versions" role="list" aria-label="Versions" ref={panel}>
      {versions.map((option, row) => {
        const date = formatReleaseDate(option.releaseDate);
        const suffix =
          (option.isCurrent === true ? " · Latest" : "") +
          (option.relation === "installed" ? " · Installed" : "") +
          (date !== null ? ` · ${date}` : "");
        const isConfirming = confirming === option.version;
        const older = option.relation === "older";
        const notes = Array.isArray(option.releaseNotes) ? option.releaseNotes : [];
        // The version, a heading, names its row and describes the row's
        // button.
        const versionId = `${idPrefix}-${row}`;
        return (
          <li
            key={option.version}
            className="version-row"
            tabIndex={-1}
            aria-labelledby={versionId}
            onKeyDown={(event) => {
              // Escape cancels an open confirmation, as Cancel does.
              if (isConfirming && event.key === "Escape") confirm(null, event);
            }}
          >
            <div className="version-main">
              <div className="version-line">
                <h3 className="version-name mono" id={versionId}>
                  {option.version}
                </h3>
                {suffix !== "" && <span className="muted">{suffix}</span>}
              </div>
              {notes.map((note, index) => (
                <p key={index} className="version-note">{`· ${note}`}</p>
              ))}
              {isConfirming && (
                // Named by its question, a heading, and described by the
                // sentence after it, which a screen reader speaks as the
                // focus comes into the dialog. It is no live region as well,
                // so that one that also speaks live regions says them once.
                <div
                  className="version-confirm"
                  role="alertdialog"
                  aria-live="off"
                  aria-labelledby={`${idPrefix}-question`}
                  aria-describedby={`${idPrefix}-consequence`}
                >
                  <div className="version-confirm-text">
                    <h4 className="version-question" id={`${idPrefix}-question`}>
                      {`Replace ${installedVersion ?? "the installed copy"} with ${option.version}?`}
                    </h4>{" "}
                    <p className="version-consequence" id={`${idPrefix}-consequence`}>
                      {"The plugin may behave differently, including settings and effects saved by the newer version."}
                    </p>
                  </div>
                  <div className="version-confirm-buttons">
                    <button
                      type="button"
                      className="button-filled button-small"
                      disabled={disabled}
                      onClick={() => {
                        setConfirming(null);
                        onInstall("downgrade", option.version);
                      }}
                    >
                      {`Downgrade to ${option.version}`}
                    </button>
                    <button
                      ref={cancelRef}
                      type="button"
                      className="button-plain button-small"
                      onClick={(event) => confirm(null, event)}
                    >
                      Cancel
                    </button>
                  </div>
                </div>
              )}
            </div>
            {option.relation !== "installed" && (
              <button
                type="button"
                className="button-quiet"
                aria-describedby={versionId}
                disabled={disabled || isConfirming}
                onClick={(event) =>
                  older ? confirm(option.version, event) : onInstall("install", option.version)
                }
              >
                {older ? "Downgrade" : "Install"}
              </button>
            )}
          </li>
        );
      })}
    </ul>
  );
}
