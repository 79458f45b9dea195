// The desktop's accessibility bus (AT-SPI) for a journey, read the way a
// screen reader reads it: the bus launcher and its registry started inside
// the journey's own session, and accessibility_reader.py (Debian's python
// with the AT-SPI introspection data) listening to it before the program
// starts, as a screen reader that runs when the program opens does. Beside
// it, ScreenReader runs Debian's own screen reader, Orca, on the same bus.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { endProcess, setting, waitFor } from "./harness.mjs";

const READER = path.join(path.dirname(fileURLToPath(import.meta.url)), "accessibility_reader.py");

export class AccessibilityBus {
  // Starts the bus and the reader; `root` is a private folder for the bus's
  // socket. Resolves once the reader listens.
  static async start(root) {
    const bus = new AccessibilityBus();
    try {
      await bus.#start(root);
    } catch (error) {
      await bus.stop();
      throw error;
    }
    return bus;
  }

  constructor() {
    this.events = [];
    this.replies = new Map();
    this.nextRequest = 1;
    this.output = [];
  }

  async #start(root) {
    const runtime = path.join(root, "run");
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    // Each in a process group of its own, which stop() ends whole: the
    // launcher starts the bus daemon and the registry beside itself.
    this.launcher = spawn(setting("VLR_E2E_ATSPI_LAUNCHER"), ["--launch-immediately"], {
      env: { ...process.env, XDG_RUNTIME_DIR: runtime },
      stdio: ["ignore", "ignore", "pipe"],
      detached: true,
    });
    this.launcher.stderr.on("data", (chunk) => this.output.push(String(chunk)));
    this.reader = spawn(setting("VLR_E2E_SYSTEM_PYTHON"), [READER], {
      stdio: ["pipe", "pipe", "pipe"],
      detached: true,
    });
    this.reader.stderr.on("data", (chunk) => this.output.push(String(chunk)));
    readline.createInterface({ input: this.reader.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if ("reply" in message) this.replies.set(message.reply, message);
      else this.events.push(message);
    });
    // Exit is also the end for the bus when the journey fails on its way.
    this.onExit = () => {
      for (const child of [this.reader, this.launcher]) {
        try {
          process.kill(-child.pid, "SIGTERM");
        } catch {
          // nothing left of it
        }
      }
    };
    process.once("exit", this.onExit);
    await this.waitForEvent("the accessibility reader to listen", (e) => e.ready === true);
  }

  async stop() {
    if (this.onExit) process.off("exit", this.onExit);
    this.reader?.stdin.end();
    await endProcess(this.reader, { group: true });
    await endProcess(this.launcher, { group: true });
  }

  // Events from `from` on (an index into events) that pass `test`.
  since(from, test = () => true) {
    return this.events.slice(from).filter(test);
  }

  mark() {
    return this.events.length;
  }

  async waitForEvent(what, test, from = 0) {
    try {
      return await waitFor(what, () => this.events.slice(from).find(test) ?? null);
    } catch (error) {
      error.message += `\n--- accessibility bus ---\n${this.output.join("").slice(-4000)}`;
      throw error;
    }
  }

  async request(body) {
    const id = this.nextRequest++;
    this.reader.stdin.write(`${JSON.stringify({ id, ...body })}\n`);
    const reply = await waitFor(`the reader's answer to ${JSON.stringify(body)}`, () => this.replies.get(id));
    this.replies.delete(id);
    if (reply.error) throw new Error(`accessibility reader: ${reply.error}`);
    return reply;
  }

  // The program's document as the bus shows it (see accessibility_reader.py),
  // or null while it shows none.
  async document(program) {
    return (await this.request({ tree: program })).tree;
  }
}

// Every object of `tree` (itself included) that passes `test`, in order.
export function findAll(tree, test) {
  const found = [];
  const walk = (node) => {
    if (test(node)) found.push(node);
    for (const child of node.children ?? []) walk(child);
  };
  if (tree) walk(tree);
  return found;
}

const SCREEN_READER = path.join(path.dirname(fileURLToPath(import.meta.url)), "screen_reader.py");

// Debian's own screen reader, Orca, on the journey's accessibility bus (see
// screen_reader.py): what it says, in order, as it would say it aloud.
// Started after the bus and before the program, as a screen reader that runs
// when the program opens.
export class ScreenReader {
  // Starts Orca with its settings, home and log in `folder`, a private folder
  // that it creates. Resolves once Orca has said that it is on.
  static async start(folder) {
    const reader = new ScreenReader(folder);
    try {
      await reader.#start();
    } catch (error) {
      await reader.stop();
      throw error;
    }
    return reader;
  }

  constructor(folder) {
    this.folder = folder;
    this.spoken = [];
    // What Orca said, where it moved its focus and the focus events it took
    // up, in order (see screen_reader.py).
    this.log = [];
    this.output = [];
  }

  async #start() {
    fs.mkdirSync(this.folder, { recursive: true, mode: 0o700 });
    // In a process group of its own, which stop() ends whole.
    this.process = spawn(setting("VLR_E2E_SYSTEM_PYTHON"), [SCREEN_READER, this.folder], {
      stdio: ["pipe", "pipe", "pipe"],
      detached: true,
    });
    this.process.stderr.on("data", (chunk) => this.output.push(String(chunk)));
    readline.createInterface({ input: this.process.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if ("speech" in message) this.spoken.push(message.speech);
      if (!("ended" in message)) this.log.push(message);
    });
    this.onExit = () => {
      try {
        process.kill(-this.process.pid, "SIGTERM");
      } catch {
        // nothing left of it
      }
    };
    process.once("exit", this.onExit);
    await this.waitForSpeech("Orca to start", () => true);
  }

  // Ends Orca: it shuts down when told, and is killed when it does not.
  async stop() {
    if (this.onExit) process.off("exit", this.onExit);
    this.process?.stdin.end();
    await endProcess(this.process, { group: true, graceMs: 20000 });
  }

  mark() {
    return this.spoken.length;
  }

  // The lines said from `from` on (an index into spoken).
  since(from) {
    return this.spoken.slice(from);
  }

  // Where the log stands, and what it holds from such a mark on.
  logMark() {
    return this.log.length;
  }

  logSince(from) {
    return this.log.slice(from);
  }

  // Whether Orca, from `from` (a logMark) on, took `object` ("ROLE | NAME")
  // for presented without saying it: it moved its focus there silently, and
  // then took up the object's taking the focus with its focus already there,
  // which it says nothing of. Orca 43 does so for a text field that takes the
  // focus by script where WebKitGTK tells it of the field's caret before the
  // focus: it follows the caret of a focused field without a word, as after a
  // key press in the field.
  tookFocusSilently(object, from) {
    const log = this.logSince(from);
    const moved = log.findIndex((e) => e.focus === object && e.notify === false);
    if (moved < 0) return false;
    for (const entry of log.slice(moved + 1)) {
      if ("focus" in entry || "speech" in entry) return false;
      if (entry.focusEvent === object) return true;
    }
    return false;
  }

  // Waits until a line said from `from` on passes `test`; returns its index.
  async waitForSpeech(what, test, from = 0) {
    try {
      return await waitFor(`Orca to say ${what}`, () => {
        const index = this.spoken.findIndex((line, i) => i >= from && test(line));
        return index >= 0 ? { index } : null;
      }).then((found) => found.index);
    } catch (error) {
      error.message +=
        `\n--- Orca said ---\n${this.since(from).join("\n")}` +
        `\n--- screen reader ---\n${this.output.join("").slice(-2000)}` +
        `\n--- Orca's log: ${this.keepLog()} ---`;
      throw error;
    }
  }

  // A copy of Orca's log as it is now, kept beside the journeys' screenshots
  // (VLR_E2E_SCREENSHOTS), where it outlives the journey's temporary folder;
  // returns its path (that of the log itself where there is no such folder).
  keepLog() {
    const log = path.join(this.folder, "orca.log");
    const folder = process.env.VLR_E2E_SCREENSHOTS;
    if (!folder) return log;
    try {
      fs.mkdirSync(folder, { recursive: true });
      const kept = path.join(folder, `orca-${new Date().toISOString().replace(/[:.]/g, "-")}.log`);
      fs.copyFileSync(log, kept);
      return kept;
    } catch (error) {
      return `${log} (not kept: ${error.message})`;
    }
  }
}
