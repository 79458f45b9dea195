// The outcome of what the user asked for (a notice, or the error shown in
// the banner) and the part of the page that asked for it.
//
// A notice or an error is added to its live region, which a screen reader
// that follows live regions speaks. One that does not (Orca, Debian's own,
// on a WebKitGTK page) speaks what takes the focus: its name and its own
// description. So the control that asked is described by the outcome until
// that has been heard, and takes the focus again as a new control when the
// outcome comes (see useHeldFocus and useAnswerRenewal in focus.ts).

import { useState } from "react";

/** The ids of the texts of the notice and of the error summary. */
export const NOTICE_ID = "page-notice";
export const ERROR_ID = "page-error";

/**
 * What asked for an outcome: "action:" or "notes:" and a plugin id for a
 * plugin action or a plugin's release notes, or a part of the page:
 * "refresh", "catalog" (the catalog address and the channel), "theme",
 * "developer".
 */
export type Asker = string;

/** One outcome shown, and what asked for it. A new object for each outcome. */
export interface Outcome<T> {
  readonly value: T;
  readonly asker: Asker | null;
}

/**
 * What a control that asked gets: the ids of the texts of its outcomes as
 * its description (with any description of its own before them), and the
 * outcomes themselves, new objects for each outcome.
 */
export interface Answer {
  readonly describedBy: string;
  readonly outcomes: readonly object[];
}

/** `own` (an id or nothing) followed by the ids of `answer`. */
export function describedBy(own: string | undefined, answer: Answer | null | undefined): string | undefined {
  const ids = [own, answer?.describedBy].filter((id): id is string => typeof id === "string" && id !== "");
  return ids.length > 0 ? ids.join(" ") : undefined;
}

/**
 * An answer that describes the controls that asked until it has been heard:
 * every one of them until one takes the focus back with it (`took`, by its
 * name, where the focus is given back), then that one alone, until the focus
 * leaves it (`left`, from the blur handlers). So moving on to another
 * control, or coming back later, does not say the outcome again.
 */
export function useAnswerHeardOnce(answer: Answer | null | undefined) {
  const [heard, setHeard] = useState<readonly object[]>([]);
  const [holder, setHolder] = useState<{ outcomes: readonly object[]; control: string } | null>(null);
  const fresh = answer != null && answer.outcomes.some((outcome) => !heard.includes(outcome)) ? answer : null;
  const held =
    fresh !== null && holder !== null && fresh.outcomes.every((outcome) => holder.outcomes.includes(outcome))
      ? holder.control
      : null;
  return {
    answerFor: (control: string) => (fresh !== null && (held === null || held === control) ? fresh : null),
    took: (control: string) => {
      if (fresh !== null && held === null) setHolder({ outcomes: fresh.outcomes, control });
    },
    left: (control: string) => {
      if (fresh !== null && (held === null || held === control)) setHeard(fresh.outcomes);
    },
  };
}
