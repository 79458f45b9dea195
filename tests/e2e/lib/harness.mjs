// Starts the real application for a journey: a private data folder preset to
// developer mode with the sample catalog served from a loopback server, the
// stand-in authorisation agent first on PATH, and the program launched by
// WebKitWebDriver so that the page can be driven with W3C WebDriver requests.
//
// The suite runs under xvfb-run and dbus-run-session (see CMakeLists.txt), so
// every journey has a display and a session bus of its own.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { buildCatalog } from "../../../examples/catalog/build.mjs";
import { startCatalogServer } from "../../../examples/catalog/server.mjs";
import { Session } from "./webdriver.mjs";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

// Paths the build passes in (tests/e2e/CMakeLists.txt).
export function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the suite through ctest`);
  return value;
}

// Generous waits: the machine that runs the suite may be heavily loaded.
export const WAIT_MS = Number(process.env.VLR_E2E_WAIT_MS || 90000);

export async function waitFor(what, probe, { timeout = WAIT_MS, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${what} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether process `pid` runs: it exists and has not ended (an ended process
// stays a zombie until its parent collects it).
export function processRuns(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// Ends `child`, a process started here, and with `group` its whole process
// group (started detached), also what is left of the group once its leader
// has gone: SIGTERM, then SIGKILL when the process has not ended within
// `graceMs`. Resolves once the process has ended.
export async function endProcess(child, { group = false, graceMs = 5000 } = {}) {
  if (!child?.pid) return;
  const running = child.exitCode === null && child.signalCode === null;
  const ended = running ? new Promise((resolve) => child.once("exit", resolve)) : null;
  const send = (signal) => {
    try {
      if (group) process.kill(-child.pid, signal);
      else if (running) child.kill(signal);
    } catch {
      // nothing left of it
    }
  };
  send("SIGTERM");
  if (!ended || (await Promise.race([ended.then(() => true), sleep(graceMs, false, { ref: false })]))) return;
  send("SIGKILL");
  await ended;
}

const PROXY_VARIABLES = ["http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"];

export class TestApp {
  // Options:
  //   name          names the temporary folder and the screenshots
  //   paceMs        VLR_PROGRESS_PACE_MS of the program
  //   settings      settings.json fields besides the developer-mode catalog
  //   program       the program to start (default: the test build)
  //   env           further environment of the program
  //   unmanaged     place the Vignette bundle by hand before the start
  //   accessibility the program's accessibility bridge on, for a journey that
  //                 reads it through the accessibility bus (see
  //                 accessibility.mjs); off otherwise
  //   beforeLaunch  called with the app once its folders are made, before
  //                 the program starts
  constructor(options = {}) {
    this.options = options;
    this.name = options.name ?? "app";
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), `vlr-e2e-${this.name}-`));
    this.dataHome = path.join(this.root, "data");
    this.dataDir = path.join(this.dataHome, "Vellmoor Plugins");
    this.installRoot = path.join(this.root, "plugins");
    this.catalogDir = path.join(this.root, "catalog");
    this.bin = path.join(this.root, "bin");
    this.log = path.join(this.root, "driver.log");
    this.phaseGate = path.join(this.root, "phase-gate");
    // The program's temporary folder, its own.
    this.tmp = path.join(this.root, "tmp");
    this.programPid = path.join(this.root, "program.pid");
    this.session = null;
    this.requests = [];
  }

  static async start(options) {
    const app = new TestApp(options);
    await app.start();
    return app;
  }

  // Prepares the folders and servers and starts the program.
  async start() {
    try {
      await this.#prepare();
      await this.options.beforeLaunch?.(this);
      await this.launch();
    } catch (error) {
      await this.stop({ keep: true });
      throw error;
    }
  }

  async #prepare() {
    // The catalog's builder makes the install folder, and the bundle placed
    // in it by hand, with modes of their own whatever the caller's umask: the
    // program changes nothing as administrator that its group, which may be
    // shared with other accounts, could write to.
    buildCatalog(this.catalogDir, this.installRoot, { unmanaged: this.options.unmanaged ?? false });
    await this.startCatalogServer();
    this.writeSettings({
      catalogUrl: this.catalog.url,
      channel: "stable",
      theme: "system",
      developerMode: true,
      ...this.options.settings,
    });

    // The stand-in authorisation agent. A journey changes what it does by
    // writing FAKE_PKEXEC_* settings into the control file.
    fs.mkdirSync(this.bin, { recursive: true });
    this.pkexecControl = path.join(this.root, "pkexec.control");
    this.pkexecLog = path.join(this.root, "pkexec.log");
    fs.writeFileSync(
      path.join(this.bin, "pkexec"),
      `#!/bin/sh\n[ -f "$E2E_PKEXEC_CONTROL" ] && . "$E2E_PKEXEC_CONTROL"\nexec /bin/sh "${setting("VLR_E2E_FAKE_PKEXEC")}" "$@"\n`,
      { mode: 0o755 },
    );

    fs.mkdirSync(this.tmp, { mode: 0o700 });

    this.driverPort = await freePort();
    const env = { ...process.env };
    for (const name of PROXY_VARIABLES) delete env[name];
    Object.assign(env, {
      XDG_DATA_HOME: this.dataHome,
      PATH: `${this.bin}:${process.env.PATH}`,
      E2E_PKEXEC_CONTROL: this.pkexecControl,
      FAKE_PKEXEC_LOG: this.pkexecLog,
      VLR_PROGRESS_PACE_MS: String(this.options.paceMs ?? 0),
      VLR_TEST_PHASE_GATE: this.phaseGate,
      TMPDIR: this.tmp,
      NO_AT_BRIDGE: "1",
      ...this.options.env,
    });
    if (this.options.accessibility) delete env.NO_AT_BRIDGE;
    this.env = env;
    const log = fs.openSync(this.log, "a");
    this.driver = spawn("WebKitWebDriver", [`--port=${this.driverPort}`], {
      env,
      stdio: ["ignore", log, log],
    });
    fs.closeSync(log);
    this.driverBase = `http://127.0.0.1:${this.driverPort}`;
    await waitFor("WebKitWebDriver to listen", async () => {
      const response = await fetch(`${this.driverBase}/status`);
      return response.ok && (await response.json()).value?.ready;
    });
  }

  async startCatalogServer(port = 0) {
    this.catalog = await startCatalogServer(this.catalogDir, {
      port,
      onRequest: (p) => this.requests.push(p),
    });
    return this.catalog;
  }

  async stopCatalogServer() {
    await this.catalog.stop();
  }

  writeSettings(settings) {
    fs.mkdirSync(this.dataDir, { recursive: true });
    // No other account may change the folder above the data folder, whatever
    // the umask and the group, which may be shared with other accounts: the
    // program would refuse the data folder.
    fs.chmodSync(this.dataHome, 0o755);
    fs.writeFileSync(path.join(this.dataDir, "settings.json"), JSON.stringify(settings, null, 2));
  }

  readSettings() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, "settings.json"), "utf8"));
  }

  readDataFile(name) {
    const file = path.join(this.dataDir, name);
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : null;
  }

  // Makes the stand-in agent act out `settings` (FAKE_PKEXEC_MODE and the
  // like, without the prefix) from its next call on; nothing: run commands.
  authorisation(settings = {}) {
    const lines = Object.entries(settings).map(
      ([key, value]) => `export FAKE_PKEXEC_${key}='${String(value).replace(/'/g, "'\\''")}'\n`,
    );
    fs.writeFileSync(this.pkexecControl, lines.join(""));
  }

  // Holds every plugin action after each of its progress events until
  // pass(phase) lets that phase ("preparing", "downloading", ...) go on;
  // release() ends the hold.
  holdPhases() {
    fs.rmSync(this.phaseGate, { recursive: true, force: true });
    fs.mkdirSync(this.phaseGate, { recursive: true });
    fs.writeFileSync(path.join(this.phaseGate, "hold"), "");
    return {
      pass: (phase) => fs.writeFileSync(path.join(this.phaseGate, phase), ""),
      release: () => fs.rmSync(path.join(this.phaseGate, "hold"), { force: true }),
    };
  }

  authorisationCalls() {
    if (!fs.existsSync(this.pkexecLog)) return [];
    return fs
      .readFileSync(this.pkexecLog, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => line.split("\t").slice(0, -1));
  }

  // Starts the program through WebKitWebDriver and waits for the page.
  async launch(program = this.options.program ?? setting("VLR_E2E_APP")) {
    // WebKitWebDriver drops the program's output: a launcher that becomes
    // the program keeps it in the log, and notes the program's process id.
    const launcher = path.join(this.bin, "launch-app");
    fs.writeFileSync(
      launcher,
      `#!/bin/sh\necho $$ >"${this.programPid}"\nexec "${program}" "$@" >>"${this.log}" 2>&1\n`,
      { mode: 0o755 },
    );
    this.session = await Session.create(this.driverBase, {
      "webkitgtk:browserOptions": { binary: launcher, args: [] },
    });
    await this.waitForScript("the page", "return document.querySelector('.page') !== null");
  }

  // Ends the program (as closing the window does) and starts it again.
  async restart() {
    await this.quit();
    await this.launch();
  }

  async quit() {
    if (!this.session) return;
    const session = this.session;
    this.session = null;
    await session.delete().catch(() => {});
  }

  // Waits until the program launched last has ended (WebKitWebDriver ends a
  // session without waiting for it).
  async waitForProgramEnd() {
    const pid = fs.readFileSync(this.programPid, "utf8").trim();
    await waitFor(`the program (process ${pid}) to end`, () => !processRuns(pid));
  }

  async stop({ keep = false } = {}) {
    await this.quit();
    await endProcess(this.driver);
    if (this.catalog) await this.catalog.stop().catch(() => {});
    if (keep || process.env.VLR_E2E_KEEP) {
      console.error(`kept ${this.root}`);
    } else {
      fs.rmSync(this.root, { recursive: true, force: true });
    }
  }

  // The last lines the driver and the program wrote, for failure messages.
  logTail(lines = 40) {
    if (!fs.existsSync(this.log)) return "";
    return fs.readFileSync(this.log, "utf8").split("\n").slice(-lines).join("\n");
  }

  // ---------------------------------------------------------------------
  // The page.

  execute(script, ...args) {
    return this.session.execute(script, ...args);
  }

  // Polls `script` until it returns a truthy value, which is returned.
  async waitForScript(what, script, ...args) {
    try {
      return await waitFor(what, () => this.session.execute(script, ...args));
    } catch (error) {
      error.message += `\n--- program output ---\n${this.logTail()}`;
      throw error;
    }
  }

  find(xpath) {
    return this.session.find(xpath);
  }

  findAll(xpath) {
    return this.session.findAll(xpath);
  }

  // Clicks the first element of `xpath` once it exists and is enabled,
  // scrolling it to the middle of its scrolling area first (header and
  // footer stay over the main area's edges).
  async click(xpath, what = xpath) {
    const element = await waitFor(`${what} to be clickable`, async () => {
      const found = await this.session.findAll(xpath);
      if (found.length === 0) return null;
      return (await found[0].enabled()) ? found[0] : null;
    });
    await this.execute("arguments[0].scrollIntoView({ block: 'center' })", element);
    await element.click();
    return element;
  }

  // Brings the first element of `xpath` into view and moves the mouse
  // pointer over it; returns the element.
  async hover(xpath) {
    const element = await waitFor(`${xpath} to exist`, async () => (await this.session.findAll(xpath))[0]);
    await this.execute("arguments[0].scrollIntoView({ block: 'center' })", element);
    await this.session.moveTo(element);
    return element;
  }

  // Chooses `value` in the select with id `id`, as a user does with the
  // pointer. The select is brought into view first: its options are not.
  async choose(id, value) {
    const select = await waitFor(`the select ${id}`, async () => {
      const found = await this.session.findAll(`//select[@id='${id}']`);
      return found.length && (await found[0].enabled()) ? found[0] : null;
    });
    await this.execute("arguments[0].scrollIntoView({ block: 'center' })", select);
    await (await select.find(`./option[@value='${value}']`)).click();
  }

  // Puts the CSS transitions running on `element` (on the whole page when
  // none is given) at their end, so what is read or drawn next does not
  // depend on how fast the page animates.
  async finishTransitions(element = null) {
    await this.execute(
      `for (const a of (arguments[0] ?? document).getAnimations())
         if (a instanceof CSSTransition) a.finish();`,
      element,
    );
  }

  // Saves a picture of the window as VLR_E2E_SCREENSHOTS/name.png, with
  // colour transitions at their end; `top` scrolls the main area up first.
  async screenshot(name, { top = false } = {}) {
    const dir = process.env.VLR_E2E_SCREENSHOTS;
    if (!dir) return;
    if (top) await this.execute("document.querySelector('main')?.scrollTo(0, 0)");
    await this.finishTransitions();
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${name}.png`), await this.session.screenshot());
  }
}
