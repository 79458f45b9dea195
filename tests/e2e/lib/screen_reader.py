#!/usr/bin/python3
"""Runs Debian's own screen reader, Orca, and reports what it says.

Run with Debian's python inside the session whose accessibility bus the
journey started (see accessibility.mjs). Usage:

  screen_reader.py FOLDER

FOLDER is a private, empty folder for Orca's settings, home and log. Orca
speaks through a speech server; none runs here, and none is started
(SPEECHD_CMD names a command that refuses), so Orca says nothing aloud. What
it would say it logs, with --debug-file, as lines such as

  12:00:00.000000 - SPEECH OUTPUT: 'Cancel push button.'

The log is a pseudo-terminal held here, on which Orca's output is written a
line at a time (Orca does not flush a log file, and would hold back what it
said last until it ends). It writes one JSON object per line on standard
output:

  {"speech": TEXT}    for each line Orca says, in order;
  {"focus": OBJECT, "notify": BOOL}
                      where Orca moves its focus (its "locus of focus") to
                      OBJECT ("ROLE | NAME"), saying it (notify) or not;
  {"focusEvent": OBJECT}
                      where Orca takes up an object's taking the focus;
  {"ended": CODE}     when Orca has ended.

All in the order of Orca's log.

It ends Orca, and then itself, when standard input closes or on SIGTERM.
Orca's own output and its whole log are kept in FOLDER (orca.out, orca.log).
"""

import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import threading
import tty

SPEECH = re.compile(r" - SPEECH OUTPUT: '(.*?)'(?: voice=\S+)?(?:\{.*\})?\s*$")
FOCUS = re.compile(r" - ORCA: Changing locusOfFocus from .* to \[(.*)\]\. Notify: (True|False)\s*$")
FOCUS_EVENT = re.compile(r" - EVENT MANAGER: Dequeued object:state-changed:focused \[(.*)\] \(1,")


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    folder = os.path.abspath(sys.argv[1])
    home = os.path.join(folder, "home")
    stubs = os.path.join(folder, "bin")
    runtime = os.path.join(folder, "run")
    for path in (home, stubs, runtime):
        os.makedirs(path, mode=0o700, exist_ok=True)

    # Orca refuses to start while another Orca of this account runs anywhere
    # on the machine (it looks with pgrep), and journeys of other builds may
    # run one at the same time: this one sees none.
    pgrep = os.path.join(stubs, "pgrep")
    with open(pgrep, "w") as stub:
        stub.write("#!/bin/sh\n# No other screen reader for this journey.\nexit 1\n")
    os.chmod(pgrep, 0o755)

    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
        "PATH": stubs + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
        # No speech server, and none started for Orca.
        "SPEECHD_CMD": "/bin/false",
        # Orca turns the desktop's accessibility setting on: in memory here.
        "GSETTINGS_BACKEND": "memory",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "LANGUAGE": "",
    })

    master, slave = pty.openpty()
    tty.setraw(slave)
    log_path = os.path.join(folder, "orca.log")
    with open(os.path.join(folder, "orca.out"), "wb") as out:
        orca = subprocess.Popen(
            ["/usr/bin/orca", "--debug-file", os.ttyname(slave), "--user-prefs", os.path.join(folder, "prefs"),
             "--disable", "braille,sound"],
            env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, close_fds=True,
        )

    # Orca ends on SIGTERM once it has shut down; one that hangs is killed.
    def stop(*_args):
        if orca.poll() is None:
            orca.terminate()
            killer = threading.Timer(10, lambda: orca.poll() is None and orca.kill())
            killer.daemon = True
            killer.start()

    signal.signal(signal.SIGTERM, lambda *_: stop())
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()

    # The log is read while Orca runs, and to its end once Orca has ended (the
    # terminal stays open here, so a read waits rather than failing).
    pending = b""
    with open(log_path, "wb") as log:
        while True:
            ended = orca.poll() is not None
            readable, _, _ = select.select([master], [], [], 0 if ended else 0.5)
            chunk = os.read(master, 65536) if readable else b""
            if not chunk:
                if ended:
                    break
                continue
            log.write(chunk)
            log.flush()
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                text = line.decode("utf-8", "replace")
                match = SPEECH.search(text)
                if match:
                    send({"speech": match.group(1)})
                    continue
                match = FOCUS.search(text)
                if match:
                    send({"focus": match.group(1), "notify": match.group(2) == "True"})
                    continue
                match = FOCUS_EVENT.search(text)
                if match:
                    send({"focusEvent": match.group(1)})
    send({"ended": orca.wait()})


if __name__ == "__main__":
    main()
