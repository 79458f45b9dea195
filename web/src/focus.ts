import { useCallback, useLayoutEffect, useRef } from "react";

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
 * control starts the task, marks where the focus is; while `running` holds,
 * the area holds it (see holdFocus), and when the task ends it goes back (see
 * restoreFocus). The area carries tabIndex -1, so it takes the focus without
 * being a Tab stop.
 */
export function useHeldFocus<T extends HTMLElement>(running: boolean) {
  const area = useRef<T>(null);
  const mark = useRef<FocusMark | null>(null);
  useLayoutEffect(() => {
    if (running) {
      holdFocus(mark.current);
    } else {
      const ended = mark.current;
      mark.current = null;
      restoreFocus(ended);
    }
  }, [running]);
  const start = useCallback(() => {
    mark.current = markFocus(area.current);
  }, []);
  return { area, start };
}
