#!/usr/bin/env python3
"""Kills the self-update helper of an install directory the moment its transaction reaches a state.

    strike_helper.py SELF_DIR STATE SECONDS [--replaced INSTALL_DIR]

Watches SELF_DIR/pending for the transaction in progress and its state file, from the Linux side
(so that no handle of the watcher stands in the programs' way under Wine), and once the state
reads STATE sends SIGKILL to every process of that transaction's worker.exe: the helper ends where
it stands, without any of its own clean-up, as TerminateProcess leaves it. With --replaced it
waits in STATE until the staged next.exe has become INSTALL_DIR/Tollane.exe (next.exe gone, the
program there). Exit status: 0 struck, 3 the transaction was already past STATE, 4 the moment did
not come within SECONDS.
"""
import os
import re
import signal
import sys
import time

ORDER = ["Prepared", "HandedOff", "Replacing", "AwaitingHealth", "Committed", "RolledBack",
         "Aborted"]


def read_text(path):
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", "replace").strip()
    except OSError:
        return ""


def helper_processes(txid):
    needle = ("\\" + txid + "\\worker.exe").encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/" + entry + "/cmdline", "rb") as file:
                if needle in file.read():
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


def main():
    self_dir, state, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    install = sys.argv[5] if len(sys.argv) == 6 and sys.argv[4] == "--replaced" else None
    deadline = time.monotonic() + seconds
    txid = ""
    while time.monotonic() < deadline:
        if not txid:
            pending = read_text(os.path.join(self_dir, "pending"))
            if re.fullmatch("[0-9A-F]{32}", pending):
                txid = pending
        if txid:
            now = read_text(os.path.join(self_dir, txid, "state"))
            replaced = install is None or (
                not os.path.exists(os.path.join(self_dir, txid, "next.exe")) and
                os.path.exists(os.path.join(install, "Tollane.exe")))
            if now == state and replaced:
                pids = helper_processes(txid)
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                if pids:
                    print("struck the helper of %s in %s%s" %
                          (txid, state, " after the replacement" if install else ""))
                    return 0
            elif now in ORDER and ORDER.index(now) > ORDER.index(state):
                print("missed: the transaction %s was already in %s" % (txid, now))
                return 3
        time.sleep(0.001)
    print("the transaction never reached %s (last: %s)" % (state, txid or "none pending"))
    return 4


if __name__ == "__main__":
    sys.exit(main())
