import { afterEach, describe, expect, it } from "vitest";
import { holdFocus, markFocus } from "../src/focus";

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
