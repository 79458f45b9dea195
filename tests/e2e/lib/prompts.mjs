// Stand-in prompts held open by a journey (FAKE_PKEXEC_GATE in
// tests/elevation/fake-pkexec.sh): each call of the stand-in agent waits on a
// FIFO of its own in the gate folder until a writer has opened and closed it.
import fs from "node:fs";
import path from "node:path";

import { waitFor } from "./harness.mjs";

// Opens, in `opened` (name -> descriptor), the FIFO of every stand-in prompt
// that waits in the folder `gate`. A stand-in goes on only once its FIFO is
// closed again.
export function openWaitingPrompts(gate, opened) {
  for (const name of fs.readdirSync(gate)) {
    if (opened.has(name)) continue;
    try {
      opened.set(name, fs.openSync(path.join(gate, name), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch (error) {
      // ENXIO: its stand-in is not waiting on it yet; ENOENT: it has gone.
      if (error.code !== "ENXIO" && error.code !== "ENOENT") throw error;
    }
  }
}

// Lets `count` prompts waiting in `gate` go on, all at the same moment: each
// FIFO is opened as its stand-in starts waiting on it, and once they all
// are, all are closed.
export async function answerPromptsTogether(gate, count, what) {
  const opened = new Map();
  try {
    await waitFor(`${what}: ${count} prompts waiting`, () => {
      openWaitingPrompts(gate, opened);
      return opened.size >= count;
    });
  } finally {
    for (const fd of opened.values()) fs.closeSync(fd);
  }
}

// Lets go of every prompt still waiting in the folders `gates`, for a
// journey's end: whatever happened, none is left waiting.
export function releaseWaitingPrompts(gates) {
  for (const gate of gates) {
    const opened = new Map();
    try {
      openWaitingPrompts(gate, opened);
    } catch {
      // Nothing waits there any more.
    } finally {
      for (const fd of opened.values()) fs.closeSync(fd);
    }
  }
}

// A journey's end with prompts held: the program of `app` (a TestApp) ends
// first, and then no stand-in prompt in `gates` is left waiting, whatever
// happened (one that the program did not end, had it gone down, is let go
// of), and none can start afterwards.
export async function endWithPromptsReleased(app, gates) {
  if (app) {
    await app.quit();
    await app.waitForProgramEnd().catch(() => {});
  }
  releaseWaitingPrompts(gates);
  await app?.stop();
}

// The program's processes, its web processes included: those that run with
// the stand-in agent's control file of `app` (a TestApp), but for
// WebKitWebDriver.
export function programProcesses(app) {
  const mark = `\0E2E_PKEXEC_CONTROL=${app.pkexecControl}\0`;
  return fs.readdirSync("/proc").filter((pid) => {
    if (!/^\d+$/.test(pid) || Number(pid) === app.driver.pid) return false;
    try {
      return `\0${fs.readFileSync(`/proc/${pid}/environ`, "latin1")}`.includes(mark);
    } catch {
      return false;  // gone meanwhile
    }
  });
}
