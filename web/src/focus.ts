import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";

// Where the keyboard focus goes when a control that had it is disabled or
// taken away (browsers then drop the focus to the body, and the next Tab
// starts again at the top of the page).

/**
 * The control that had the focus when an action started, its row, and
 * whether the focus showed there (it does after a key press, not after a
 * click).
 */
export interface FocusMark {
  readonly row: HTMLElement;
  readonly from: Element;
  readonly visible: boolean;
}

/** The focused element with its row when the focus lies in `row`, else null. */
export function markFocus(row: HTMLElement | null): FocusMark | null {
  const from = document.activeElement;
  return row !== null && from !== null && row.contains(from)
    ? { row, from, visible: from.matches(":focus-visible") }
    : null;
}

/**
 * Moves the focus as the mark says: shown where it showed on the pressed
 * control, else not. Engines decide this for a move by script on their own
 * (WebKitGTK shows it unless the user's last focus change was a click, also
 * when a key pressed the control since).
 */
function moveFocus(mark: FocusMark, target: HTMLElement): void {
  // (focusVisible is newer than this TypeScript's DOM types)
  const options: FocusOptions & { focusVisible?: boolean } = { focusVisible: mark.visible };
  target.focus(options);
}

/** Whether the focus is lost: on the page's body, or nowhere. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}

const CONTROLS = "button, input, select, textarea, a[href]";

function usableIn(row: HTMLElement, element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && row.contains(element) && !element.matches(":disabled");
}

/**
 * Whether the focus is still where `mark` left it: lost (on the body), on the
 * control it was taken from, or on the row that holds it meanwhile; not where
 * the user has moved it since.
 */
function stillHeld(mark: FocusMark): boolean {
  const active = document.activeElement;
  return focusLost() || active === mark.from || active === mark.row;
}

/**
 * Keeps the focus in the row while its action runs: on the control it was
 * taken from while that control stays usable, else on the row itself rather
 * than the body (from where the next Tab would start at the top of the
 * page). Only while the focus is still held (see stillHeld).
 */
export function holdFocus(mark: FocusMark | null): void {
  if (mark === null || !mark.row.isConnected || !stillHeld(mark)) return;
  const target = usableIn(mark.row, mark.from) ? mark.from : mark.row;
  if (document.activeElement !== target) moveFocus(mark, target);
}

/**
 * Gives the focus back to the control it was taken from, else to the first
 * usable of `preferred`, else to the row's first usable control, else to the
 * row itself (which carries tabIndex -1 for this, so it is no Tab stop).
 * Only while the focus is still held (see stillHeld), never away from where
 * the user has moved it meanwhile; and when the row itself has gone, the
 * focus stays where it is.
 */
export function restoreFocus(
  mark: FocusMark | null,
  preferred: readonly (Element | null)[] = [],
): void {
  if (mark === null || !mark.row.isConnected || !stillHeld(mark)) return;
  const { row } = mark;
  const candidates = [mark.from, ...preferred, ...row.querySelectorAll(CONTROLS)];
  moveFocus(mark, candidates.find((element) => usableIn(row, element)) ?? row);
}

/**
 * Keeps the focus in an area of the page while a task that one of its
 * controls started runs, as a row does for its action: `start`, called as the
 * control starts the task, marks where the focus is (when it is in the area);
 * while `running` holds, the area holds it (see holdFocus), and when the task
 * ends it goes back (see restoreFocus), first to the control it was taken
 * from, else to the first usable of `preferred`. The area carries tabIndex -1,
 * so it takes the focus without being a Tab stop.
 *
 * The focus goes back to a control drawn anew: `round` changes as the task
 * ends, and a control that puts it in its key is a new element by then, so
 * that a screen reader presents it as it takes the focus, with its
 * description (the task's outcome, see outcome.ts). Orca says nothing when
 * the element that had the focus before the task takes it again.
 */
export function useHeldFocus<T extends HTMLElement>(
  running: boolean,
  preferred: () => readonly (Element | null)[] = () => [],
) {
  const area = useRef<T>(null);
  const mark = useRef<FocusMark | null>(null);
  const ended = useRef<FocusMark | null>(null);
  const [round, setRound] = useState(0);
  const wanted = useRef(preferred);
  wanted.current = preferred;
  useLayoutEffect(() => {
    if (running) {
      holdFocus(mark.current);
    } else if (mark.current !== null) {
      ended.current = mark.current;
      mark.current = null;
      setRound((count) => count + 1);
    }
  }, [running]);
  useLayoutEffect(() => {
    const returning = ended.current;
    ended.current = null;
    restoreFocus(returning, wanted.current());
  }, [round]);
  // `to`: the control to give the focus back to, when not the focused one
  // (a form submitted from its field gives it back to its submit button).
  const start = useCallback((to?: Element | null) => {
    const marked = markFocus(area.current);
    mark.current = marked !== null && to ? { ...marked, from: to } : marked;
  }, []);
  // For a task that started from a control elsewhere, which went away with
  // the focus: the area takes the focus now (shown where `visible` says), and
  // gives it to the first usable of `preferred` when the task ends.
  const take = useCallback((visible: boolean) => {
    const target = area.current;
    if (target === null) return;
    const taken = { row: target, from: wanted.current()[0] ?? target, visible };
    moveFocus(taken, target);
    mark.current = taken;
  }, []);
  return { area, start, take, round };
}

/**
 * For a control whose request answers with an outcome but takes no focus
 * while it runs, such as a select whose choice is stored: when a new outcome
 * comes for it while it has the focus, `round` changes, so that the control,
 * with `round` in its key, is drawn anew and takes the focus again, as a new
 * control described by the outcome (see useHeldFocus). `answer` is what the
 * control gets (see outcome.ts); `control` holds the control.
 */
export function useAnswerRenewal(
  answer: { readonly outcomes: readonly object[] } | null | undefined,
  control: RefObject<HTMLElement | null>,
) {
  const [round, setRound] = useState(0);
  const seen = useRef<readonly object[]>(answer?.outcomes ?? []);
  // Whether the focus showed on the control, while it is drawn anew.
  const returning = useRef<boolean | null>(null);
  useLayoutEffect(() => {
    const outcomes = answer?.outcomes ?? [];
    const fresh = outcomes.some((outcome) => !seen.current.includes(outcome));
    seen.current = outcomes;
    const element = control.current;
    if (!fresh || element === null || document.activeElement !== element) return;
    returning.current = element.matches(":focus-visible");
    setRound((count) => count + 1);
  }, [answer, control]);
  useLayoutEffect(() => {
    const visible = returning.current;
    returning.current = null;
    const element = control.current;
    // Only where the focus was lost with the old control.
    if (visible === null || element === null || !focusLost()) return;
    const options: FocusOptions & { focusVisible?: boolean } = { focusVisible: visible };
    element.focus(options);
  }, [round, control]);
  return round;
}
