// What the journeys read from the page and where they click, found by what a
// user sees: tab names, plugin names, button labels.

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
      letter: li.querySelector("[aria-hidden='true']")?.textContent ?? null,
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

// Waits until the row of `name` satisfies `test` and returns it.
export async function waitForRow(app, name, what, test) {
  return app.waitForScript(
    `${name}: ${what}`,
    `const found = (() => {${ROWS}})().find((r) => r.name === arguments[1]);
     return found && (${test.toString()})(found) ? found : null;`,
    STATE_TEXTS,
    name,
  );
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
// labels and its download bar. Read the record with recordedLooks.
export async function recordRowLooks(app, name) {
  await app.execute(
    `const name = arguments[0];
     window.__rowLooks = [];
     const take = () => {
       const li = [...document.querySelectorAll("main > ul > li")]
         .find((li) => li.querySelector("h2")?.textContent === name);
       if (!li) return;
       const bar = li.querySelector("[role='progressbar']");
       const look = {
         buttons: [...li.querySelectorAll("button")].map((b) => b.textContent + (b.disabled ? " (disabled)" : "")),
         bar: bar ? (bar.getAttribute("aria-valuenow") ?? "indeterminate") : null,
         caption: bar ? bar.nextElementSibling?.textContent ?? null : null,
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
