// What the journeys read from the page and where they click, found by what a
// user sees: tab names, plugin names, button labels.

import assert from "node:assert/strict";

import { contrast } from "./colour.mjs";
import { waitFor } from "./harness.mjs";
import { readPng } from "./png.mjs";

// The phases of an install: their names in progress events, and their labels
// on the row's button.
export const INSTALL_PHASES = [
  ["preparing", "Preparing…"],
  ["downloading", "Downloading…"],
  ["verifying", "Verifying…"],
  ["extracting", "Extracting…"],
  ["waitingForAdmin", "Waiting for approval…"],
  ["installing", "Installing…"],
];

export const STATE_TEXTS = [
  "Not installed",
  "Up to date",
  "Update available",
  "Installed outside this app",
  "Newer than the catalog",
];

// The row of the plugin named `name`, and a button in it.
export const row = (name) => `//main/ul/li[.//h2[normalize-space()='${name}']]`;
export const rowButton = (name, label) => `${row(name)}//button[normalize-space()='${label}']`;
// One of the row's own action buttons (not one of its open version list).
export const rowActionButton = (name, label) =>
  `${row(name)}//div[contains(@class, 'plugin-buttons')]/button[normalize-space()='${label}']`;
export const tab = (label) => `//nav[@aria-label='Pages']//button[normalize-space()='${label}']`;

// Every plugin row as the user sees it.
const ROWS = `
  const states = arguments[0];
  return [...document.querySelectorAll("main > ul > li")].map((li) => {
    const bar = li.querySelector("[role='progressbar']");
    return {
      name: li.querySelector("h2").textContent,
      version: li.querySelector("h2").nextElementSibling?.textContent ?? null,
      state: [...li.querySelectorAll("p")].map((p) => p.textContent).find((t) => states.includes(t)) ?? null,
      icon: li.querySelector("img")?.getAttribute("src") ?? null,
      // The letter in place of a missing icon, which the stylesheet draws.
      letter: (() => {
        const letter = li.querySelector(".plugin-icon [aria-hidden='true']");
        return letter ? getComputedStyle(letter, "::before").content.replace(/^"|"$/g, "") : null;
      })(),
      buttons: [...li.querySelectorAll("button")].map((b) => ({
        label: b.textContent,
        disabled: b.disabled,
        title: b.title || null,
      })),
      progress: bar ? { value: bar.getAttribute("aria-valuenow"), caption: bar.nextElementSibling?.textContent } : null,
    };
  });`;

export async function rows(app) {
  return app.execute(ROWS, STATE_TEXTS);
}

export async function rowOf(app, name) {
  return (await rows(app)).find((r) => r.name === name) ?? null;
}

// Waits until the row of `name` passes every test and returns it. The tests
// run in the page: they may use nothing but their argument.
export async function waitForRow(app, name, what, ...tests) {
  return app.waitForScript(
    `${name}: ${what}`,
    `const found = (() => {${ROWS}})().find((r) => r.name === arguments[1]);
     return found && [${tests.map(String).join(", ")}].every((test) => test(found)) ? found : null;`,
    STATE_TEXTS,
    name,
  );
}

// A row test: no action runs on the row (buttons paused while the catalog is
// offline do not count).
export const idle = (r) =>
  r.buttons.every((b) => !b.label.endsWith("…") && (!b.disabled || b.title === "Paused until the catalog loads"));

// Clicks `label` in the row of `name` and waits until the action it starts
// has ended and the row passes `tests`; returns the row.
export async function act(app, name, label, ...tests) {
  await recordRowLooks(app, name);
  await app.click(rowActionButton(name, label), `${label} of ${name}`);
  return actionEnd(app, name, label, tests);
}

// As act, but from the keyboard.
export async function actWithKeyboard(app, name, label, ...tests) {
  await recordRowLooks(app, name);
  await pressWithKeyboard(app, rowActionButton(name, label));
  return actionEnd(app, name, label, tests);
}

export const ENTER = "\uE007";
export const ESCAPE = "\uE00C";

// Presses the button of `xpath` from the keyboard: it takes the focus and
// `key` (Enter unless told) is pressed on it.
export async function pressWithKeyboard(app, xpath, key = ENTER) {
  const button = await app.find(xpath);
  await app.execute("arguments[0].scrollIntoView({ block: 'center' })", button);
  await button.type(key);
}

// Where the keyboard focus is: "<row>: <button label>" or "<row>: the row",
// where <row> is a plugin's name or a version of an open version list; null
// while it is on the page's body.
const FOCUSED = `
  const active = document.activeElement;
  if (!active || active === document.body) return null;
  const li = active.closest("li");
  const version = li?.parentElement.matches("ul[aria-label='Versions']") ? li.querySelector(".mono").textContent : null;
  const name = version ?? active.closest("main > ul > li")?.querySelector("h2").textContent;
  return name + ": " + (active === li ? "the row" : active.textContent);`;

// Waits until the keyboard focus is on `expected` (as FOCUSED names it).
export async function waitForFocus(app, expected) {
  await waitFor(`the focus on ${expected}`, async () => {
    const seen = await app.execute(FOCUSED);
    if (seen !== expected) throw new Error(`it is on ${JSON.stringify(seen)}`);
    return true;
  });
}

async function actionEnd(app, name, label, tests) {
  await app.waitForScript(
    `${label} of ${name} to start`,
    `return (window.__rowLooks ?? []).some((look) =>
       look.buttons.some((b) => b.includes("…") || b === "Remove (disabled)"))`,
  );
  return waitForRow(app, name, `the end of ${label}`, idle, ...tests);
}

// Steps of one journey that build on each other: after a failed step the
// later ones are skipped instead of failing on its consequences. A failed
// step leaves a screenshot named after the journey and the step.
export function journey(it, name, app) {
  let broken = null;
  return (step, fn) =>
    it(step, async (t) => {
      if (broken) {
        t.skip(`after the failed step "${broken}"`);
        return;
      }
      try {
        await fn(t);
      } catch (error) {
        broken = step;
        const shot = `failed-${name}-${step.replace(/[^a-z0-9]+/gi, "-").toLowerCase()}`;
        await app()?.screenshot(shot).catch(() => {});
        throw error;
      }
    });
}

export async function openTab(app, label) {
  await app.click(tab(label), `the ${label} tab`);
  await app.waitForScript(
    `the ${label} tab to show`,
    `return document.querySelector("nav button[aria-current='page']")?.textContent === arguments[0]`,
    label,
  );
}

// The texts of the banners above the main area (error, notice, offline).
export async function banners(app) {
  return app.execute(`return [...document.querySelectorAll(".page > div")].map((d) => d.innerText.trim())`);
}

// Records, from now on, every distinct look of the row of `name`: its button
// labels, its download bar and where the keyboard focus is ("the row", the
// label of a button in the row, "the page" for the body, or "elsewhere";
// with " (shown)" where the focus shows). Read the record with recordedLooks.
export async function recordRowLooks(app, name) {
  await app.execute(
    `const name = arguments[0];
     window.__rowLooks = [];
     const take = () => {
       const li = [...document.querySelectorAll("main > ul > li")]
         .find((li) => li.querySelector("h2")?.textContent === name);
       if (!li) return;
       const bar = li.querySelector("[role='progressbar']");
       const active = document.activeElement;
       const look = {
         buttons: [...li.querySelectorAll("button")].map((b) => b.textContent + (b.disabled ? " (disabled)" : "")),
         bar: bar ? (bar.getAttribute("aria-valuenow") ?? "indeterminate") : null,
         caption: bar ? bar.nextElementSibling?.textContent ?? null : null,
         focus: !active || active === document.body ? "the page"
           : (active === li ? "the row" : li.contains(active) ? active.textContent : "elsewhere") +
             (active.matches(":focus-visible") ? " (shown)" : ""),
       };
       const last = window.__rowLooks[window.__rowLooks.length - 1];
       if (!last || JSON.stringify(last) !== JSON.stringify(look)) window.__rowLooks.push(look);
     };
     take();
     window.__rowObserver?.disconnect();
     window.__rowObserver = new MutationObserver(take);
     window.__rowObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
    name,
  );
}

export async function recordedLooks(app) {
  return app.execute("window.__rowObserver?.disconnect(); return window.__rowLooks ?? []");
}

// Records, from now on, where the keyboard focus is whenever the page or the
// focus changes: "the page" while it is on the body, else the label of the
// focused button or summary, "the Refresh area" (around Refresh in the
// header), "the banner" (the update banner), "the footer" or the element's
// tag name; with " (shown)" where the focus shows. Read the distinct places
// in order with recordedFocus.
export async function recordFocus(app) {
  await app.execute(
    `window.__focusRecord = [];
     const take = () => {
       const el = document.activeElement;
       const name = !el || el === document.body ? "the page"
         : el.matches("button, summary") ? el.textContent
         : el.matches(".refresh-area") ? "the Refresh area"
         : el.matches("footer") ? "the footer"
         : el.matches("[role='status']") ? "the banner"
         : el.tagName.toLowerCase();
       const seen = name + (el && el !== document.body && el.matches(":focus-visible") ? " (shown)" : "");
       if (window.__focusRecord.at(-1) !== seen) window.__focusRecord.push(seen);
     };
     take();
     window.__focusObserver?.disconnect();
     window.__focusObserver = new MutationObserver(take);
     window.__focusObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
     window.__focusTake = () => queueMicrotask(take);
     document.addEventListener("focusin", window.__focusTake);
     document.addEventListener("focusout", window.__focusTake);`,
  );
}

export async function recordedFocus(app) {
  return app.execute(
    `window.__focusObserver?.disconnect();
     document.removeEventListener("focusin", window.__focusTake);
     document.removeEventListener("focusout", window.__focusTake);
     return window.__focusRecord ?? [];`,
  );
}

// Checks a record of recordFocus made while the control labelled `control`
// was pressed and ran its task: from the control on, the focus never lay on
// the page, `holder` held it, shown, and it ended on the control, shown.
export function assertFocusHeld(record, holder, control) {
  const seen = record.join(", ");
  const pressed = record.findIndex((place) => place.startsWith(control));
  assert.ok(pressed >= 0, `on ${control} (${seen})`);
  assert.ok(!record.slice(pressed).includes("the page"), `never on the page (${seen})`);
  assert.ok(record.includes(`${holder} (shown)`), `held by ${holder} (${seen})`);
  assert.equal(record.at(-1), `${control} (shown)`, seen);
}

// Runs `fn(look)` in the light and then the dark look, with colour
// transitions at their end; the page's own theme comes back afterwards.
export async function inEachTheme(app, fn) {
  const theme = await app.execute("return document.documentElement.getAttribute('data-theme')");
  try {
    for (const look of ["light", "dark"]) {
      await app.execute("document.documentElement.setAttribute('data-theme', arguments[0])", look);
      await app.finishTransitions();
      await fn(look);
    }
  } finally {
    await app.execute(
      `const theme = arguments[0], root = document.documentElement;
       if (theme === null) root.removeAttribute("data-theme"); else root.setAttribute("data-theme", theme);`,
      theme,
    );
  }
}

// The window as drawn after the page's last change, with the colour
// transitions that the change started at their end (the engine may start
// them only as it next draws the page).
async function drawn(app) {
  await app.finishTransitions();
  await app.execute("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
  await app.finishTransitions();
  return readPng(await app.session.screenshot());
}

// The least contrast a focus ring has against the colours on either side of
// it.
export const RING_CONTRAST = 3;

// The least width of a focus ring, in CSS pixels: a border that only changes
// its colour (1 px) is not one.
export const RING_WIDTH = 2;

// How far from an element's edge, inwards and outwards, a ring is looked for,
// in screenshot pixels.
const RING_REACH = { inside: 8, outside: 10 };

// Whether two pixels differ by more than the engine's text drawing varies
// between two paintings of the same glyph (a few levels of a channel).
function differ(a, b) {
  const [p, q] = [a, b].map((c) => c.match(/\d+/g).map(Number));
  return p.some((value, i) => Math.abs(value - q[i]) > 24);
}

// The ring across the middle of one side of `box` (an element's box in
// screenshot pixels): the pixels that the focus changed (see differ) between
// the pictures `before` and `after`, from inside to outside. Returns null
// where the focus changed nothing, else { colour, inner, outer, pixels, was,
// gaps }: the ring's most frequent colour, the colours just inside and just
// outside it (null beyond the picture's edge), its pixels with and without
// the focus, and how many pixels between its first and last the focus left
// as they were.
function ringAcross(before, after, box, side) {
  const midX = Math.round((box.left + box.right) / 2);
  const midY = Math.round((box.top + box.bottom) / 2);
  const edge = {
    left: [Math.floor(box.left), midY, -1, 0],
    right: [Math.ceil(box.right) - 1, midY, 1, 0],
    top: [midX, Math.floor(box.top), 0, -1],
    bottom: [midX, Math.ceil(box.bottom) - 1, 0, 1],
  }[side];
  const [x0, y0, dx, dy] = edge;
  const line = [];
  for (let d = -RING_REACH.inside; d <= RING_REACH.outside; d++) {
    const [x, y] = [x0 + d * dx, y0 + d * dy];
    const inside = x >= 0 && y >= 0 && x < after.width && y < after.height;
    line.push(inside ? { before: before.pixel(x, y), after: after.pixel(x, y) } : null);
  }
  const changed = line.flatMap((p, i) => (p && differ(p.before, p.after) ? [i] : []));
  if (changed.length === 0) return null;
  const [first, last] = [changed[0], changed.at(-1)];
  const pixels = line.slice(first, last + 1).map((p) => p.after);
  const was = line.slice(first, last + 1).map((p) => p.before);
  const counts = new Map();
  for (const pixel of pixels) counts.set(pixel, (counts.get(pixel) ?? 0) + 1);
  const colour = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  return {
    colour,
    inner: line[first - 1]?.after ?? null,
    outer: line[last + 1]?.after ?? null,
    pixels,
    was,
    gaps: last - first + 1 - changed.length,
  };
}

// How far a pixel stands out from the ground around an element where it
// shows text: the page's lines, fills and scrollbar stay below it.
const TEXT_CONTRAST = 2;

// The pixels outside `box`, up to RING_REACH.outside from it, that the ring
// of colour `ring` painted over text: over a pixel that stood out from the
// ground around the element (its most frequent colour there) by
// TEXT_CONTRAST at least, such as the letters of its neighbours. Returns
// { ground, count, first }, where first gives up to five of them as
// [x, y, colour before].
function coveredAround(before, after, box, ring) {
  const [left, right] = [Math.floor(box.left), Math.ceil(box.right)];
  const [top, bottom] = [Math.floor(box.top), Math.ceil(box.bottom)];
  const around = [];
  for (let y = Math.max(0, top - RING_REACH.outside); y < Math.min(after.height, bottom + RING_REACH.outside); y++) {
    for (let x = Math.max(0, left - RING_REACH.outside); x < Math.min(after.width, right + RING_REACH.outside); x++) {
      if (x < left || x >= right || y < top || y >= bottom) around.push([x, y, before.pixel(x, y)]);
    }
  }
  const counts = new Map();
  for (const [, , colour] of around) counts.set(colour, (counts.get(colour) ?? 0) + 1);
  const ground = [...counts].sort((a, b) => b[1] - a[1])[0][0];
  const covered = around.filter(
    ([x, y, colour]) => contrast(colour, ground) >= TEXT_CONTRAST && !differ(after.pixel(x, y), ring),
  );
  return { ground, count: covered.length, first: covered.slice(0, 5) };
}

// The focus ring of `element` (an element or an XPath), shown as after a key
// press, in the light and the dark look: on each side one unbroken band at
// least RING_WIDTH wide, mostly of one colour that is the same all round,
// with at least RING_CONTRAST against the colours just inside and just
// outside it, and covering no text around the element. Each
// look is measured on screenshots taken without the focus and with it; the
// one with it is saved as <shot>-light.png and <shot>-dark.png. The element
// keeps the focus.
export async function assertFocusRing(app, element, shot) {
  if (typeof element === "string") element = await app.find(element);
  await app.execute("arguments[0].scrollIntoView({ block: 'center' })", element);
  // The pointer, where nothing is, hovers nothing whose look could be taken
  // for the ring's.
  await app.session.moveToPoint(0, 0);
  await app.waitForScript(
    "the pointer to leave the controls",
    `const at = document.elementFromPoint(0, 0);
     return [...document.querySelectorAll(":hover")].every((element) => element.contains(at));`,
  );
  await inEachTheme(app, async (look) => {
    await app.execute("document.activeElement?.blur()");
    const before = await drawn(app);
    await app.execute("arguments[0].focus({ focusVisible: true })", element);
    assert.ok(await app.execute("return arguments[0].matches(':focus-visible')", element), `${shot} shows its focus`);
    const after = await drawn(app);
    await app.screenshot(`${shot}-${look}`);
    const box = await app.execute(
      `const r = arguments[0].getBoundingClientRect(), k = devicePixelRatio;
       return { left: r.left * k, right: r.right * k, top: r.top * k, bottom: r.bottom * k, scale: k };`,
      element,
    );
    const sides = Object.fromEntries(
      ["left", "right", "top", "bottom"].map((side) => [side, ringAcross(before, after, box, side)]),
    );
    const seen = `${shot}, ${look}: ${JSON.stringify(sides)}`;
    for (const [side, ring] of Object.entries(sides)) {
      assert.ok(ring, `a ring on the ${side} side (${seen})`);
      assert.equal(ring.gaps, 0, `an unbroken ring on the ${side} side (${seen})`);
      assert.ok(ring.pixels.length >= RING_WIDTH * box.scale, `a ring at least ${RING_WIDTH} px wide on the ${side} side (${seen})`);
    }
    const rings = Object.values(sides);
    assert.equal(new Set(rings.map((r) => r.colour)).size, 1, `one ring colour all round (${seen})`);
    const ratios = rings.flatMap((r) => [r.inner, r.outer].filter(Boolean).map((c) => contrast(r.colour, c)));
    const least = Math.min(...ratios);
    assert.ok(least >= RING_CONTRAST, `a contrast of ${least.toFixed(2)} at least (${seen})`);
    const covered = coveredAround(before, after, box, rings[0].colour);
    assert.equal(covered.count, 0, `a ring that covers no neighbouring text (${shot}, ${look}: ${JSON.stringify(covered)})`);
  });
}
