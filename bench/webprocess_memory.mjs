#!/usr/bin/env node
// Memory of the application's web process while the page's tabs are clicked:
// read once the plugin list is shown, after `clicks` clicks from tab to tab
// (Plugins, Activity, Settings, Plugins, ...), and after a minute without
// input; the median of `runs` starts of the program.
//
//   xvfb-run -a dbus-run-session -- node bench/webprocess_memory.mjs [clicks] [runs] [build-dir]
//
// The program is the end-to-end test build (vellmoor-plugins-test), started
// and driven by WebKitWebDriver through the end-to-end harness (tests/e2e/lib)
// with the sample catalog on a loopback server. The figures are those of the
// WebKitWebProcess below the program: its resident set (VmRSS), its
// proportional set (Pss of /proc/PID/smaps_rollup, shared pages divided among
// the processes that map them) and the measure WebKit's memory-pressure
// handler compares with its limit (the private dirty pages of its anonymous
// mappings, heap and stacks).
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { REPO, TestApp } from "../tests/e2e/lib/harness.mjs";
import { tab } from "../tests/e2e/lib/page.mjs";
import { descendants } from "./processes.mjs";

const clicks = Number(process.argv[2] ?? 2000);
const runs = Number(process.argv[3] ?? 1);
const build = path.resolve(process.argv[4] ?? path.join(REPO, "build"));
const IDLE_MS = 60000;
const SETTLE_MS = 2000;
const TABS = ["Activity", "Settings", "Plugins"];

const program = path.join(build, "tests/e2e/vellmoor-plugins-test");
if (!fs.existsSync(program)) {
  console.error(`${program} is missing: build the tests first (cmake --build build)`);
  process.exit(2);
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.error("No display: run under xvfb-run -a dbus-run-session -- node bench/webprocess_memory.mjs");
  process.exit(2);
}
// What the harness takes from the build (tests/e2e/CMakeLists.txt).
process.env.VLR_E2E_APP = program;
process.env.VLR_E2E_FAKE_PKEXEC = path.join(REPO, "tests/elevation/fake-pkexec.sh");

// The web process of the program WebKitWebDriver started.
function webProcess(app) {
  const web = descendants(app.driver.pid).filter((p) => p.name.startsWith("WebKitWebProces"));
  if (web.length !== 1) throw new Error(`expected one web process, found ${web.length}`);
  return web[0].pid;
}

// RSS, PSS and WebKit's footprint measure of `pid`, in KiB.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  let footprint = 0;
  let anonymous = false;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[1];
      anonymous = name === "" || name === "[heap]" || name.startsWith("[stack");
    } else if (anonymous) {
      const dirty = /^Private_Dirty:\s+(\d+)/.exec(line);
      if (dirty) footprint += Number(dirty[1]);
    }
  }
  return {
    rss: Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]),
    pss: Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]),
    footprint,
  };
}

const mib = (kib) => `${(kib / 1024).toFixed(0)}`;
const show = (m) => `RSS ${mib(m.rss)} MiB, PSS ${mib(m.pss)} MiB, footprint ${mib(m.footprint)} MiB`;

// Clicks from tab to tab `count` times, each click waiting for its tab to be
// the one shown.
async function clickTabs(app, count, report) {
  const buttons = new Map();
  for (const label of TABS) buttons.set(label, await app.find(tab(label)));
  for (let i = 0; i < count; i++) {
    const label = TABS[i % TABS.length];
    await buttons.get(label).click();
    await app.waitForScript(
      `the ${label} tab`,
      `return document.querySelector("nav button[aria-current='page']")?.textContent === arguments[0]`,
      label,
    );
    if ((i + 1) % 500 === 0 && i + 1 < count) report(i + 1);
  }
}

async function measure(run) {
  const app = await TestApp.start({ name: "webmem" });
  try {
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length > 0");
    await sleep(SETTLE_MS);
    const pid = webProcess(app);
    const start = memory(pid);
    console.error(`run ${run}: start: ${show(start)}`);
    const began = performance.now();
    await clickTabs(app, clicks, (n) => console.error(`run ${run}: ${n} clicks: ${show(memory(pid))}`));
    const clickMs = performance.now() - began;
    const clicked = memory(pid);
    console.error(`run ${run}: ${clicks} clicks in ${(clickMs / 1000).toFixed(0)} s: ${show(clicked)}`);
    await sleep(IDLE_MS);
    if (webProcess(app) !== pid) throw new Error("the web process was replaced");
    const idle = memory(pid);
    console.error(`run ${run}: a minute idle: ${show(idle)}`);
    return { start, clicked, idle, clickMs };
  } finally {
    await app.stop();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const results = [];
for (let run = 1; run <= runs; run++) results.push(await measure(run));

const cell = (key) => ["rss", "pss", "footprint"].map((m) => mib(median(results.map((r) => r[key][m])))).join(" / ");
console.log(`Web process memory, median of ${runs} run(s), MiB: RSS / PSS / footprint`);
console.log(`${"start".padEnd(18)}${`after ${clicks} clicks`.padEnd(22)}${"after 1 min idle".padEnd(20)}clicking`);
console.log(
  `${cell("start").padEnd(18)}${cell("clicked").padEnd(22)}${cell("idle").padEnd(20)}` +
    `${(median(results.map((r) => r.clickMs)) / clicks).toFixed(1)} ms a click`,
);
