import { afterEach, describe, expect, it, vi } from "vitest";
import { holdFocus, markFocus, restoreFocus } from "../src/focus";

// A row as the page builds it: a list item that takes the focus without
// being a Tab stop, with the control that started an action, another
// control, and a control outside the row.
function build() {
  document.body.innerHTML = `
    <ul><li id="row" tabindex="-1"><button id="pressed">Install</button><button id="other">Versions</button></li></ul>
    <button id="outside">Refresh</button>`;
  const get = (id: string) => document.getElementById(id) as HTMLElement;
  return { row: get("row"), pressed: get("pressed") as HTMLButtonElement, other: get("other"), outside: get("outside") };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("holdFocus while a row's action runs", () => {
  type Page = ReturnType<typeof build>;
  it.each<{ when: string; change: (page: Page) => void; expected: keyof Page | "body" }>([
    { when: "the pressed control stays usable", change: () => {}, expected: "pressed" },
    {
      when: "the pressed control stays usable but the engine dropped the focus",
      change: (page) => page.pressed.blur(),
      expected: "pressed",
    },
    // Engines differ in when they move the focus off a disabled control.
    { when: "the pressed control is disabled, still focused", change: (page) => (page.pressed.disabled = true), expected: "row" },
    {
      when: "the pressed control is disabled and the focus dropped to the body",
      change: (page) => {
        page.pressed.blur();
        page.pressed.disabled = true;
      },
      expected: "row",
    },
    { when: "the pressed control is gone", change: (page) => page.pressed.remove(), expected: "row" },
    {
      when: "the user has moved the focus on",
      change: (page) => {
        page.pressed.disabled = true;
        page.outside.focus();
      },
      expected: "outside",
    },
    {
      when: "the row is gone",
      change: (page) => page.row.remove(),
      expected: "body",
    },
  ])("when $when, the focus is on $expected", ({ change, expected }) => {
    const page = build();
    page.pressed.focus();
    const mark = markFocus(page.row);
    change(page);
    holdFocus(mark);
    expect(document.activeElement).toBe(expected === "body" ? document.body : page[expected]);
  });

  // The engine shows a focus that a key press moved, not one a click moved;
  // a move by script is left to its own rules unless the page says.
  it.each([
    { pressedBy: "a key", shown: true },
    { pressedBy: "a click", shown: false },
  ])("after $pressedBy, the focus moved to the row and back shows as it did before", ({ shown }) => {
    const page = build();
    page.pressed.focus();
    const matches = Element.prototype.matches;
    vi.spyOn(page.pressed, "matches").mockImplementation(function (this: Element, selector: string) {
      return selector === ":focus-visible" ? shown : matches.call(this, selector);
    });
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    const mark = markFocus(page.row);
    page.pressed.disabled = true;
    holdFocus(mark);
    page.pressed.disabled = false;
    restoreFocus(mark);
    expect(focus.mock.contexts).toEqual([page.row, page.pressed]);
    expect(focus.mock.calls).toEqual([[{ focusVisible: shown }], [{ focusVisible: shown }]]);
  });

  it("does nothing for an action whose press left the focus outside the row", () => {
    const page = build();
    page.outside.focus();
    const mark = markFocus(page.row);
    expect(mark).toBeNull();
    page.pressed.disabled = true;
    holdFocus(mark);
    expect(document.activeElement).toBe(page.outside);
  });
});
