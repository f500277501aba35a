#!/usr/bin/env python3
"""Kills mbxload (SIGKILL) at random moments of a 100 000-line load, again and
again on the same store, and checks after every kill what the mail services
rely on: the store opens, "Version" parses, and every slot holds a whole value,
the old one or the new one. Then one run of the same file must leave exactly
the store that one uninterrupted run leaves.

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

KEY = "Software\\Tolvane\\Mail"
LINES = 100_000
OLD_SLOTS = 5_000  # overwritten first; every slot after them grows the count

SCHEMA = """
CREATE TABLE reg_keys (path TEXT PRIMARY KEY COLLATE NOCASE);
CREATE TABLE reg_values (key TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (key, name));
"""


def sz(text):
    return text.encode() + b"\0"


def old_text(i):
    return "Pold%d old%d,u,pw" % (i, i)


def new_text(i):
    return "Pa%d,b%d m%d,u%d,p%d" % (i, i, i, i, i)


def make_store(path):
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.execute("INSERT INTO reg_keys VALUES (?)", (KEY,))
    rows = [(KEY, "Version", 1, sz("1 2 %d" % OLD_SLOTS))]
    rows += [(KEY, "M%d" % i, 1, sz(old_text(i))) for i in range(OLD_SLOTS)]
    db.executemany("INSERT INTO reg_values VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def read_store(path):
    """Every value of the store key, as {name: (type, data)}."""
    db = sqlite3.connect(path)
    try:
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise AssertionError("store fails its integrity check")
        rows = db.execute("SELECT name, type, data FROM reg_values WHERE key = ?", (KEY,))
        return {name: (type_, bytes(data)) for name, type_, data in rows}
    finally:
        db.close()


def check_whole(values, after_kill):
    """Each slot old or new, never torn; the count covers the slots written."""
    type_, data = values["Version"]
    if type_ != 1 or not data.endswith(b"\0"):
        raise AssertionError("Version is not a terminated REG_SZ: %r" % (data,))
    fields = data[:-1].decode().split(" ")
    if len(fields) != 3 or fields[:2] != ["1", "2"] or not fields[2].isdigit():
        raise AssertionError("Version does not parse: %r" % (data,))
    count = int(fields[2])
    if not OLD_SLOTS <= count <= LINES:
        raise AssertionError("Version counts %d slots" % count)
    for name, (type_, data) in values.items():
        if name == "Version":
            continue
        i = int(name[1:])
        whole = {sz(new_text(i))} | ({sz(old_text(i))} if i < OLD_SLOTS else set())
        if type_ != 1 or data not in whole:
            raise AssertionError("%s holds %r" % (name, data))
        # The slot is written before the header, so a kill between the two
        # leaves one slot just past the count.
        if i > count or (i == count and not after_kill):
            raise AssertionError("%s lies past the count %d" % (name, count))
    return count


def env_for(path):
    env = dict(os.environ)
    env["TOLVANE_REGISTRY"] = path
    return env


def run(mbxload, users, store):
    start = time.monotonic()
    out = subprocess.run([mbxload, users], env=env_for(store), stdout=subprocess.PIPE,
                         check=True).stdout
    return out, time.monotonic() - start


def main():
    mbxload = sys.argv[1]
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed %d" % seed, flush=True)

    # A memory file system where there is one: the test measures kills, not disks.
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="mbxload-kill-", dir=parent)
    try:
        users = os.path.join(work, "users.txt")
        with open(users, "w") as f:
            for i in range(LINES):
                f.write("m%d u%d p%d a%d b%d\n" % (i, i, i, i, i))
        pristine = os.path.join(work, "pristine.db")
        make_store(pristine)

        reference = os.path.join(work, "reference.db")
        shutil.copy(pristine, reference)
        want_out, full = run(mbxload, users, reference)
        want = read_store(reference)
        if want_out != b"Version 1.02\n100000 entries made (0 removed)\n":
            raise AssertionError("uninterrupted run printed %r" % want_out)
        check_whole(want, after_kill=False)
        print("uninterrupted run: %.2f s" % full, flush=True)

        store = os.path.join(work, "killed.db")
        shutil.copy(pristine, store)
        landed = 0
        tries = 0
        counts = []
        while landed < kills:
            tries += 1
            if tries > kills * 3:
                raise AssertionError("only %d of %d kills landed inside a run" % (landed, tries))
            proc = subprocess.Popen([mbxload, users], env=env_for(store), stdout=subprocess.PIPE)
            # The version line comes once the store is open; kill after it, at
            # a random moment within the first sixth of a whole run.
            if proc.stdout.readline() != b"Version 1.02\n":
                raise AssertionError("no version line")
            time.sleep(rng.uniform(0, full / 6))
            still_running = proc.poll() is None
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
            if still_running:
                landed += 1
                counts.append(check_whole(read_store(store), after_kill=True))
        print("%d kills (%d tries); counts after them: %s" % (landed, tries, counts), flush=True)

        got_out, _ = run(mbxload, users, store)
        got = read_store(store)
        if got_out != want_out:
            raise AssertionError("run after the kills printed %r" % got_out)
        if got != want:
            diff = sorted(n for n in set(got) | set(want) if got.get(n) != want.get(n))
            raise AssertionError("store differs from an uninterrupted run's in %d values: %s"
                                 % (len(diff), diff[:10]))
        print("a run after the kills leaves the store of an uninterrupted run")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
