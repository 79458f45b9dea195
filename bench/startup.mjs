#!/usr/bin/env node
// Start-up benchmark: the time from starting the application to its plugin
// list on screen with the sample catalog, and the resident memory of the
// application process once loaded, next to the same figures for a bare GTK
// window with one WebKit view showing a static page, measured in the same run.
//
//   xvfb-run -a dbus-run-session -- node bench/startup.mjs [runs] [build-dir]
//
// (or dbus-run-session -- node bench/startup.mjs on a desktop; the private
// session bus keeps a running copy of the application out of the way).
//
// Both programs load their pages from one loopback server. The moment the web
// view asks that server for the picture of the page's last element (the last
// plugin icon of the list; the one image of the static page) counts as
// "shown": by then the elements are in the page. Memory is read two seconds
// later: the resident set of the program's own process, and that plus its
// WebKit helper processes (web content, network). The application is the
// test build (vellmoor-plugins-test), which is the real program with no
// update feed, so that nothing but the loopback server is contacted.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { buildCatalog } from "../examples/catalog/build.mjs";
import { startCatalogServer } from "../examples/catalog/server.mjs";
import { descendants } from "./processes.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const runs = Number(process.argv[2] ?? 5);
const build = path.resolve(process.argv[3] ?? path.join(repo, "build"));
const programs = {
  app: path.join(build, "tests/e2e/vellmoor-plugins-test"),
  bare: path.join(build, "bench/bare_webview"),
};
for (const file of Object.values(programs)) {
  if (!fs.existsSync(file)) {
    console.error(`${file} is missing: build the tests first (scripts/test.sh, or cmake --build build)`);
    process.exit(2);
  }
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.error("No display: run under xvfb-run -a dbus-run-session -- node bench/startup.mjs");
  process.exit(2);
}

const SETTLE_MS = 2000;
const TIMEOUT_MS = 120000;

const root = fs.mkdtempSync(path.join(os.tmpdir(), "vlr-startup-bench-"));
const catalogDir = path.join(root, "catalog");
buildCatalog(catalogDir, path.join(root, "plugins"));
// The static page of the bare window: some text and one picture.
fs.writeFileSync(
  path.join(catalogDir, "bare.html"),
  `<!doctype html><html><head><meta charset="utf-8"><title>Static page</title></head>\n` +
    `<body><h1>A static page</h1><p>One paragraph of text.</p>` +
    `<img src="filmgrain/film-grain.png" alt=""></body></html>\n`,
);
const lastIcon = "/softglow/soft-glow.png";

let waiting = null;
const server = await startCatalogServer(catalogDir, {
  onRequest: (pathname) => waiting?.(pathname),
});

// Resident memory of a process in KiB, from /proc; 0 when it is gone.
function rssKiB(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    return Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

async function measure(kind) {
  const data = fs.mkdtempSync(path.join(root, `${kind}-`));
  const env = { ...process.env, XDG_DATA_HOME: data, NO_AT_BRIDGE: "1" };
  for (const name of ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"]) {
    delete env[name];
  }
  let args = [];
  let signal;
  if (kind === "app") {
    const settings = path.join(data, "Vellmoor Plugins", "settings.json");
    fs.mkdirSync(path.dirname(settings), { recursive: true });
    fs.writeFileSync(
      settings,
      JSON.stringify({ catalogUrl: server.url, channel: "stable", theme: "system", developerMode: true }),
    );
    signal = lastIcon;
  } else {
    args = [new URL("bare.html", server.url).href];
    signal = "/filmgrain/film-grain.png";
  }

  const shown = new Promise((resolve) => {
    waiting = (pathname) => {
      if (pathname === signal) resolve(performance.now());
    };
  });
  const start = performance.now();
  const child = spawn(programs[kind], args, { env, stdio: ["ignore", "ignore", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const end = await Promise.race([
    shown,
    exited.then(() => {
      throw new Error(`${kind} ended before its page was shown`);
    }),
    sleep(TIMEOUT_MS).then(() => {
      throw new Error(`${kind} did not show its page within ${TIMEOUT_MS} ms`);
    }),
  ]);
  waiting = null;
  await sleep(SETTLE_MS);
  const own = rssKiB(child.pid);
  const helpers = descendants(child.pid).reduce((sum, p) => sum + rssKiB(p.pid), 0);
  child.kill("SIGTERM");
  await Promise.race([exited, sleep(10000).then(() => child.kill("SIGKILL"))]);
  return { ms: end - start, own, total: own + helpers };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const results = { app: [], bare: [] };
try {
  // One unmeasured start of each warms the file-system caches.
  await measure("bare");
  await measure("app");
  for (let i = 0; i < runs; i++) {
    for (const kind of ["bare", "app"]) results[kind].push(await measure(kind));
  }
} finally {
  await server.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

const mib = (kib) => (kib / 1024).toFixed(1);
const row = (label, list) => {
  const ms = list.map((r) => r.ms);
  return [
    label.padEnd(36),
    `${median(ms).toFixed(0)} ms (${Math.min(...ms).toFixed(0)}-${Math.max(...ms).toFixed(0)})`.padEnd(24),
    `${mib(median(list.map((r) => r.own)))} MiB`.padEnd(14),
    `${mib(median(list.map((r) => r.total)))} MiB`,
  ].join("");
};
console.log(`Start-up, median of ${runs} runs (range); memory two seconds after the page is shown`);
console.log(
  `${"".padEnd(36)}${"start to page shown".padEnd(24)}${"RSS process".padEnd(14)}RSS with web processes`,
);
console.log(row("Vellmoor Plugins, sample catalog", results.app));
console.log(row("bare GTK window with a WebKit view", results.bare));
