// Where the keyboard focus goes when a control that had it is disabled or
// taken away (browsers then drop the focus to the body, and the next Tab
// starts again at the top of the page).

/** The control that had the focus when an action started, and its row. */
export interface FocusMark {
  readonly row: HTMLElement;
  readonly from: Element;
}

/** The focused element with its row when the focus lies in `row`, else null. */
export function markFocus(row: HTMLElement | null): FocusMark | null {
  const from = document.activeElement;
  return row !== null && from !== null && row.contains(from) ? { row, from } : null;
}

const CONTROLS = "button, input, select, textarea, a[href]";

function usableIn(row: HTMLElement, element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && row.contains(element) && !element.matches(":disabled");
}

/**
 * Gives the focus back to the control it was taken from, else to the first
 * usable of `preferred`, else to the row's first usable control, else to the
 * row itself (which carries tabIndex -1 for this, so it is no Tab stop).
 * Only while the focus is lost (on the body) or still on that control, never
 * away from where the user has moved it meanwhile; and when the row itself
 * has gone, the focus stays where it is.
 */
export function restoreFocus(
  mark: FocusMark | null,
  preferred: readonly (Element | null)[] = [],
): void {
  if (mark === null || !mark.row.isConnected) return;
  const active = document.activeElement;
  if (active !== null && active !== document.body && active !== mark.from) return;
  const { row } = mark;
  const candidates = [mark.from, ...preferred, ...row.querySelectorAll(CONTROLS)];
  (candidates.find((element) => usableIn(row, element)) ?? row).focus();
}
