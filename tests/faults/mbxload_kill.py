#!/usr/bin/env python3
"""Kills mbxload (SIGKILL) at random moments of a 200 000-line load over a
store of 20 000 old slots, each time on a fresh copy of that store, and checks
after every kill what a load in one transaction promises the mail services:
the store passes SQLite's integrity check and is, value for value, exactly
the old store or exactly the store that an uninterrupted run leaves. A few
more kills land the moment a reader sees the new store, inside the checkpoint
or the exit that follows the commit; those must leave the new store.

usage: mbxload_kill.py MBXLOAD [KILLS] [SEED]
"""

import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mailstore import KEY, make_store as make_mail_store, read_values, slot_name, sz  # noqa: E402

LINES = 200_000
OLD_SLOTS = 20_000

def make_store(path):
    """A store of OLD_SLOTS slots in the layout with a table reg_values: every
    run moves it to the current one inside its transaction, so kills land in
    the move as well. Closing the last connection leaves one file."""
    rows = [("Version", 1, sz("1 2 %d" % OLD_SLOTS))]
    rows += [(slot_name(i), 1, sz("Pold%d old%d,u,pw" % (i, i))) for i in range(OLD_SLOTS)]
    make_mail_store(path, rows).close()


def read_store(path):
    """Every value of the store key, as {name: (type, data)}, once the store
    has passed its integrity check."""
    db = sqlite3.connect(path)
    try:
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise AssertionError("store fails its integrity check")
        return read_values(db)
    finally:
        db.close()


def committed(path):
    """Whether a reader sees the new store yet."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=0)
        try:
            row = db.execute("SELECT data FROM reg_values WHERE key = ? AND name = 'Version'",
                             (KEY,)).fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return False
    return row is not None and bytes(row[0]) == sz("1 2 %d" % LINES)


def copy_store(source, target):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(target + suffix):
            os.remove(target + suffix)
    shutil.copy(source, target)


def env_for(path):
    env = dict(os.environ)
    env["TOLVANE_REGISTRY"] = path
    return env


def main():
    mbxload = sys.argv[1]
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed %d" % seed, flush=True)

    # A memory file system where there is one: the test is about kills, and
    # a kill leaves the page cache to the kernel, which writes it anyway.
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="mbxload-kill-", dir=parent)
    try:
        users = os.path.join(work, "users.txt")
        with open(users, "w") as f:
            for i in range(LINES):
                f.write("m%d u%d p%d a%d b%d\n" % (i, i, i, i, i))
        pristine = os.path.join(work, "pristine.db")
        make_store(pristine)
        old = read_store(pristine)

        reference = os.path.join(work, "reference.db")
        copy_store(pristine, reference)
        start = time.monotonic()
        out = subprocess.run([mbxload, users], env=env_for(reference), stdout=subprocess.PIPE,
                             check=True).stdout
        full = time.monotonic() - start
        if out != b"Version 1.02\n%d entries made (0 removed)\n" % LINES:
            raise AssertionError("uninterrupted run printed %r" % out)
        new = read_store(reference)
        if len(new) != LINES + 1 or new["Version"] != (1, sz("1 2 %d" % LINES)):
            raise AssertionError("uninterrupted run left %d values" % len(new))
        print("uninterrupted run: %.2f s" % full, flush=True)

        # Two runs at a time, each on a store of its own (the test reserves
        # two processors): the kills land at random moments all the same.
        stores = [os.path.join(work, "killed-%d.db" % n) for n in range(2)]
        store = stores[0]
        landed = tries = 0
        outcomes = {"old": 0, "new": 0}
        while landed < kills:
            if tries > kills * 4:
                raise AssertionError("only %d of %d kills landed inside a run" % (landed, tries))
            runs = []
            for store in stores:
                tries += 1
                copy_store(pristine, store)
                proc = subprocess.Popen([mbxload, users], env=env_for(store),
                                        stdout=subprocess.DEVNULL)
                # Any moment of a run: before the lock, while moving the
                # store or loading, committing and checkpointing; every
                # third in the first fifth, where the move is.
                delay = rng.uniform(0, full if tries % 3 else full / 5)
                runs.append((time.monotonic() + delay, proc, store))
            killed = []
            for deadline, proc, store in sorted(runs, key=lambda r: r[0]):
                time.sleep(max(0.0, deadline - time.monotonic()))
                if proc.poll() is None:
                    killed.append(store)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            for store in killed:
                landed += 1
                got = read_store(store)
                if got == old:
                    outcomes["old"] += 1
                elif got == new:
                    outcomes["new"] += 1
                else:
                    diff = sorted(n for n in set(got) | set(new) if got.get(n) != new.get(n))
                    raise AssertionError("after kill %d the store is neither the old nor the new"
                                         " one; %d values differ from the new: %s"
                                         % (landed, len(diff), diff[:10]))
        # And a few kills the moment a reader sees the new store: during the
        # checkpoint that follows the commit, or the exit.
        late = 0
        for _ in range(max(2, kills // 5)):
            tries += 1
            copy_store(pristine, store)
            proc = subprocess.Popen([mbxload, users], env=env_for(store),
                                    stdout=subprocess.DEVNULL)
            while proc.poll() is None and not committed(store):
                time.sleep(0.002)
            running = proc.poll() is None
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            if running:
                late += 1
                if read_store(store) != new:
                    raise AssertionError("killed after the commit, the store is not the new one")
        print("%d kills after the commit was seen" % late, flush=True)
        print("%d kills (%d tries): %d left the old store, %d the new one"
              % (landed, tries, outcomes["old"], outcomes["new"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
