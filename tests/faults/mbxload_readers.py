#!/usr/bin/env python3
"""Readers polling a store while mbxload loads it, the load moving the store
from the layout with a table reg_values to the current one: every read is
answered (none is refused as busy or locked), and each sees, within its read
transaction, exactly the old store or exactly the new one, through the
readers' own queries, with the key and the name in any case.

usage: mbxload_readers.py MBXLOAD
"""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mailstore import KEY, make_store, slot_name, sz  # noqa: E402

OLD_SLOTS = 100_000
LINES = 120_000
READ = "SELECT type, data FROM reg_values WHERE key = ? AND name = ?"


def snapshot(db, key):
    """Version, the number of values and the last slot of the store, read in
    one read transaction as a mail service reads them."""
    db.execute("BEGIN")
    try:
        version = db.execute(READ, (key, "version")).fetchone()
        count = db.execute("SELECT count(*) FROM reg_values WHERE key = ?", (key,)).fetchone()[0]
        last = bytes(version[1]).rstrip(b"\0").split()[-1].decode()
        slot = db.execute(READ, (key, "m%d" % (int(last) - 1))).fetchone()
    finally:
        db.execute("COMMIT")
    return bytes(version[1]), count, (slot[0], bytes(slot[1]))


def main():
    mbxload = sys.argv[1]
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="mbxload-readers-", dir=parent)
    try:
        store = os.path.join(work, "registry.db")
        rows = [("Version", 1, sz("1 2 %d" % OLD_SLOTS))]
        rows += [(slot_name(i), 1, sz("Pold%d o%d,u,pw" % (i, i))) for i in range(OLD_SLOTS)]
        make_store(store, rows).close()
        users = os.path.join(work, "users.txt")
        with open(users, "w") as f:
            for i in range(LINES):
                f.write("n%d u%d p%d a%d\n" % (i, i, i, i))
        old = (sz("1 2 %d" % OLD_SLOTS), OLD_SLOTS + 1,
               (1, sz("Pold%d o%d,u,pw" % (OLD_SLOTS - 1, OLD_SLOTS - 1))))
        new = (sz("1 2 %d" % LINES), LINES + 1,
               (1, sz("Pa%d n%d,u%d,p%d" % (LINES - 1, LINES - 1, LINES - 1, LINES - 1))))

        # As a mail service reads: read-only, with the store's busy timeout.
        reader = sqlite3.connect("file:%s?mode=ro" % store, uri=True, timeout=5,
                                 isolation_level=None)
        proc = subprocess.Popen([mbxload, users], env=dict(os.environ, TOLVANE_REGISTRY=store),
                                stdout=subprocess.PIPE)
        seen = {"old": 0, "new": 0}
        key = KEY.lower()
        while True:
            running = proc.poll() is None
            got = snapshot(reader, key)
            if got == old and seen["new"] == 0:
                seen["old"] += 1
            elif got == new:
                seen["new"] += 1
            else:
                raise AssertionError("a reader saw %r after %r" % (got[:2], seen))
            if not running:
                break
        out = proc.stdout.read()
        proc.wait()
        if out != b"Version 1.02\n%d entries made (%d removed)\n" % (LINES, 0):
            raise AssertionError("the load printed %r" % out)
        (layout,) = reader.execute(
            "SELECT type FROM sqlite_master WHERE name = 'reg_values'").fetchone()
        if layout != "view":
            raise AssertionError("after the load reg_values is a %s" % layout)
        reader.close()
        print("%d reads of the old store, then %d of the new, none refused"
              % (seen["old"], seen["new"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
