// The outcome of what the user asked for (a notice, or the error shown in
// the banner) and the part of the page that asked for it.
//
// A notice or an error is added to its live region, which a screen reader
// that follows live regions speaks. One that does not (Orca, Debian's own,
// on a WebKitGTK page) speaks what takes the focus: its name and its own
// description, as it first read them of that element. So the control that
// asked takes the focus back as a new control, described by the outcome
// until that has been heard (see useHeldFocus and useAnswerRenewal in
// focus.ts, and useAnswerHeardOnce).

import { useState, type FocusEvent } from "react";

/**
 * The ids of the texts of the notice, of the error summary and of the
 * saved-copy banner (the outcome of a load of the plugin list that Refresh or
 * "Try again" asked for, which brought the saved copy).
 */
export const NOTICE_ID = "page-notice";
export const ERROR_ID = "page-error";
export const OFFLINE_ID = "page-offline";

/**
 * What asked for an outcome: "action:" or "notes:" and a plugin id for a
 * plugin action or a plugin's release notes, or a part of the page:
 * "refresh" (Refresh and "Try again"), "catalog" (the catalog address and the
 * channel), "theme", "developer".
 */
export type Asker = string;

/** One outcome shown, and what asked for it. A new object for each outcome. */
export interface Outcome<T> {
  readonly value: T;
  readonly asker: Asker | null;
}

/**
 * What a control that asked gets: the ids of the texts of its outcomes as
 * its description (with any description of its own before them), what those
 * texts say, and the outcomes themselves, new objects for each outcome.
 */
export interface Answer {
  readonly describedBy: string;
  readonly text: string;
  readonly outcomes: readonly object[];
}

/** `own` (an id or nothing) followed by the ids of `answer`. */
export function describedBy(own: string | undefined, answer: Answer | null | undefined): string | undefined {
  const ids = [own, answer?.describedBy].filter((id): id is string => typeof id === "string" && id !== "");
  return ids.length > 0 ? ids.join(" ") : undefined;
}

/**
 * The answer for the control that the focus comes back to with it, until it
 * has been heard: until the focus leaves that control (`left`, its blur
 * handler), which is then drawn anew (`renewal`, for its key). A screen
 * reader keeps what it read of an element (WebKitGTK tells it of no change
 * of a name or a description), so only a new element loses the description:
 * coming back to the control later does not say the outcome again.
 */
export function useAnswerHeardOnce(answer: Answer | null | undefined) {
  const [heard, setHeard] = useState<readonly object[]>([]);
  const [renewal, setRenewal] = useState(0);
  const fresh = answer != null && answer.outcomes.some((outcome) => !heard.includes(outcome)) ? answer : null;
  return {
    answer: fresh,
    renewal,
    left: (event: FocusEvent<HTMLElement>) => {
      // Not when the window loses the focus, which the control keeps.
      if (fresh === null || document.activeElement === event.currentTarget) return;
      setHeard(fresh.outcomes);
      setRenewal((count) => count + 1);
    },
  };
}
