// How the journeys end the processes they start (endProcess): one that
// ignores SIGTERM is still ended, a second or so later, and so is the rest
// of its process group when the group is to end.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { describe, it } from "node:test";

import { endProcess, processRuns, waitFor } from "./harness.mjs";

describe("endProcess", () => {
  for (const group of [false, true]) {
    it(`ends a ${group ? "process group" : "process"} that ignores SIGTERM`, { timeout: 60000 }, async () => {
      // The leader, and a process it starts in its group, ignore SIGTERM;
      // the leader names the other once both do.
      const child = spawn("/bin/sh", ["-c", "trap '' TERM; sleep 300 & echo $!; wait"], {
        detached: true,
        stdio: ["ignore", "pipe", "ignore"],
      });
      const [line] = await once(child.stdout, "data");
      const other = String(line).trim();
      try {
        await endProcess(child, { group, graceMs: 500 });
        assert.equal(child.signalCode, "SIGKILL");
        if (group) await waitFor("the rest of the group to end", () => !processRuns(other), { timeout: 10000 });
      } finally {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {
          // nothing left of it
        }
      }
    });
  }
});
