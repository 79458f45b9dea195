// Closing the window while an install waits for the administrator's
// approval: the program ends the prompt and removes its temporary folders
// before it ends, and a script run on an approval given afterwards installs
// nothing.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { processRuns, TestApp, waitFor } from "./lib/harness.mjs";
import { journey, rowButton } from "./lib/page.mjs";

describe("quit", () => {
  let app;
  const step = journey(it, "quit", () => app);
  before(async () => {
    app = await TestApp.start({ name: "quit" });
    await app.waitForScript("the plugin list", "return document.querySelectorAll('main > ul > li').length === 5");
  });
  after(async () => {
    await app?.stop();
  });

  // The program's own folders in its temporary folder.
  const leftovers = () => fs.readdirSync(app.tmp).filter((name) => name.startsWith("vlr-"));

  step("a quit while the prompt is open ends it and leaves nothing behind", async () => {
    // The stand-in agent opens the script it was given, notes its process
    // and then holds its prompt open until the journey answers it (or ten
    // minutes have passed); then it runs the script it opened, as an
    // approved pkexec that can no longer be stopped would.
    const agentPid = path.join(app.root, "agent.pid");
    const answer = path.join(app.root, "answer");
    const scriptStatus = path.join(app.root, "script.status");
    const scriptErr = path.join(app.root, "script.err");
    app.authorisation({
      BEFORE:
        `exec 3< "$2"; echo $PPID $$ > '${agentPid}'; i=0; ` +
        `while [ ! -e '${answer}' ]; do sleep 0.05; i=$((i+1)); [ $i -lt 12000 ] || exit 1; done; ` +
        `shift 2; /bin/sh /dev/fd/3 "$@" 2> '${scriptErr}'; echo $? > '${scriptStatus}'`,
    });
    try {
      await app.click(rowButton("Film Grain", "Install"), "Install of Film Grain");
      await app.waitForScript(
        "Waiting for approval… on the button",
        "return [...document.querySelectorAll('main button')].some((b) => b.textContent === arguments[0])",
        "Waiting for approval…",
      );
      const [prompt, holder] = (await waitFor("the agent", () => fs.existsSync(agentPid) && fs.readFileSync(agentPid, "utf8").trim()))
        .split(" ");
      assert.deepEqual(
        leftovers().map((name) => name.replace(/[0-9]+$/, "")).sort(),
        ["vlr-elevation-", "vlr-staging-"],
        "the package is staged and the script written",
      );

      await app.quit();
      await app.waitForProgramEnd();

      assert.deepEqual(leftovers(), [], "no staging or script folder is left");
      assert.ok(!processRuns(prompt), "the prompt was ended with the program");
      // Whatever of the agent still runs now answers the prompt and runs the
      // script: it stops at its first command, the creation of the marker
      // that would tell the program the prompt was accepted.
      fs.writeFileSync(answer, "");
      await waitFor("the agent's prompt to end", () => !processRuns(holder));
      assert.notEqual(fs.readFileSync(scriptStatus, "utf8"), "0\n", "the script failed");
      assert.match(fs.readFileSync(scriptErr, "utf8"), /started/, "it stopped at the marker's creation");
      assert.ok(!fs.existsSync(path.join(app.installRoot, "FilmGrain.ofx.bundle")), "nothing was installed");
      assert.equal(app.authorisationCalls().length, 1);

      const [entry] = app.readDataFile("activity-log.json").entries;
      assert.deepEqual(
        [entry.pluginId, entry.action, entry.outcome, entry.summary],
        [
          "com.vellmoor.sample.filmgrain",
          "install",
          "failed",
          "The administrator prompt was cancelled. Nothing was changed.",
        ],
      );
    } finally {
      fs.writeFileSync(answer, "");
      app.authorisation({});
    }
  });
});
