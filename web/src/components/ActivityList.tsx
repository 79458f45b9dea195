import type { ActivityEntry } from "../types";
import { lookup } from "../lookup";
import DetailsText from "./DetailsText";

export const ACTION_LABELS: Readonly<Record<string, string>> = {
  install: "Install",
  update: "Update",
  reinstall: "Reinstall",
  downgrade: "Downgrade",
  adopt: "Adopt",
  uninstall: "Remove",
};

/** The label of an action name; an unknown name is shown as it is. */
export function actionLabel(action: string): string {
  return lookup(ACTION_LABELS, action) ?? action;
}

/** A moment as a medium local date with a short time; other text unchanged. */
export function formatDateTime(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export interface ActivityListProps {
  entries: ActivityEntry[] | null;
  error: string | null;
}

export default function ActivityList({ entries, error }: ActivityListProps) {
  if (typeof error === "string" && error !== "") {
    return <p className="activity-message activity-error">{error}</p>;
  }
  if (Array.isArray(entries) && entries.length === 0) {
    return <p className="activity-message">No actions yet.</p>;
  }
  if (!Array.isArray(entries)) {
    return <p className="activity-message">Loading…</p>;
  }
  return (
    <ul className="activity" role="list">
      {entries.map((entry, index) => {
        const details =
          typeof entry.details === "string" &&
          entry.details !== "" &&
          entry.details !== entry.summary
            ? entry.details
            : null;
        return (
          <li key={`${index}\u0000${entry.at}\u0000${entry.pluginId}\u0000${entry.action}`} className="activity-entry">
            <p className="activity-heading">
              {formatDateTime(entry.at)}
              {" · "}
              <span className="mono">{entry.pluginId}</span>
              {" · "}
              {actionLabel(entry.action)}
              {entry.outcome === "failed" && " · Failed"}
            </p>
            <p className="activity-summary">{entry.summary}</p>
            {details !== null && (
              <details className="details">
                <summary>Details</summary>
                <DetailsText text={details} />
              </details>
            )}
          </li>
        );
      })}
    </ul>
  );
}
