// A Wayland compositor for a journey: mutter nested in the test's X display
// (a window of its own there), with a private runtime folder for its socket.
// mutter offers xdg-activation, so a window it shows takes the focus from
// another one only with a token from a user's action, as on a desktop.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { endProcess, WAIT_MS } from "./harness.mjs";

const SOCKET = "vlr-wayland-0";

export class NestedCompositor {
  // Starts mutter. Returns the compositor, or { skip: reason } when it cannot
  // be started on this machine (not installed, or it ends or never offers
  // its socket); the reason ends with mutter's last lines.
  static async start() {
    if (spawnSync("mutter", ["--version"], { stdio: "ignore" }).error) {
      return { skip: "mutter is not installed (scripts/install-deps.sh installs it)" };
    }
    const compositor = new NestedCompositor();
    try {
      await compositor.#start();
      return compositor;
    } catch (error) {
      const log = compositor.logTail();
      await compositor.stop();
      return { skip: `mutter could not be started: ${error.message}${log ? `\n--- mutter ---\n${log}` : ""}` };
    }
  }

  constructor() {
    // Wayland sockets live in a private runtime folder (mkdtemp: mode 0700).
    this.runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), "vlr-e2e-wayland-"));
    this.log = path.join(this.runtimeDir, "mutter.log");
    this.process = null;
    // What a program needs to show its windows in this compositor, and only
    // there: GTK does not fall back to X11 under GDK_BACKEND=wayland.
    this.env = { XDG_RUNTIME_DIR: this.runtimeDir, WAYLAND_DISPLAY: SOCKET, GDK_BACKEND: "wayland" };
  }

  async #start() {
    const env = {
      ...process.env,
      XDG_RUNTIME_DIR: this.runtimeDir,
      // Its settings stay in memory, away from the account's.
      GSETTINGS_BACKEND: "memory",
      // One screen the size of the test display's.
      MUTTER_DEBUG_DUMMY_MODE_SPECS: "1280x1024",
    };
    delete env.WAYLAND_DISPLAY;
    const log = fs.openSync(this.log, "a");
    this.process = spawn("mutter", ["--nested", "--wayland", "--no-x11", `--wayland-display=${SOCKET}`], {
      env,
      stdio: ["ignore", log, log],
    });
    fs.closeSync(log);
    this.ended = new Promise((resolve) => this.process.once("exit", (code, signal) => resolve(signal ?? code)));
    let status = null;
    this.ended.then((s) => (status = s));
    const socket = path.join(this.runtimeDir, SOCKET);
    const end = Date.now() + WAIT_MS;
    while (!fs.existsSync(socket)) {
      if (status !== null) throw new Error(`it ended (${status}) before it offered its socket`);
      if (Date.now() > end) throw new Error(`it offered no socket within ${WAIT_MS / 1000} s`);
      await sleep(100);
    }
  }

  logTail(lines = 20) {
    if (!fs.existsSync(this.log)) return "";
    return fs.readFileSync(this.log, "utf8").trimEnd().split("\n").slice(-lines).join("\n");
  }

  // Ends mutter (at once if it does not end within 5 s) and removes its
  // runtime folder.
  async stop() {
    await endProcess(this.process);
    fs.rmSync(this.runtimeDir, { recursive: true, force: true });
  }
}
