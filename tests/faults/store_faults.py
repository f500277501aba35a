#!/usr/bin/env python3
"""mbxload against a store that cannot be written: a read-only file, a
read-only disk and a full disk. A store that may only be read is no key the
load may write: `Service has not been installed`, the cause on standard
error, nothing written and no line reported. A disk that fills during a load loses the transaction: one "Could not set
registry entry" (with the echo of the line whose write showed it, if one
did), no summary, and the store exactly as it was. Where the machine allows
none of the ways to make such a store (mounting needs root), the test says so
and is skipped. Files that other programs made are taken as the contract
allows (a store filled through the view) or refused with their cause
(another program's database, a FIFO for the -wal), and a run that writes
nothing leaves every byte of them.

usage: store_faults.py MBXLOAD
"""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mailstore import KEY, make_store as make_mail_store, schema, slot_name  # noqa: E402

SKIPPED = 77

USERS = "".join("s%d u secret%d a%d\n" % (i, i, i) for i in range(4)) + "s9 - - a9\n"
OLD = {"Version": b"1 2 3\0", "M0": b"Pold0 x\0", "M1": b"Pold1 y\0", "M2": b"Pold2 z\0"}
FAILED = "Service has not been installed\n"
# The load that fills the disk: far more than the space left.
BIG_LINES = 30000
BIG_USERS = "".join("b%d u secret%d a%d\n" % (i, i, i) for i in range(BIG_LINES))
LOST = re.compile(r"Version 1\.02\nCould not set registry entry\n(--> b\d+ u \*{8} a\d+\n)?\Z")


def make_store(path, old=OLD):
    """A store in the layout with a table reg_values: WAL journal, header and
    the slots of `old`."""
    return make_mail_store(path, [(name, 1, data) for name, data in old.items()])


def values(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
            raise AssertionError("%s fails its integrity check" % path)
        return {n: bytes(d) for n, d in db.execute("SELECT name, data FROM reg_values")}
    finally:
        db.close()


def run(cmd, store, users, errors=None):
    """Standard output; standard error goes to the list `errors` when given."""
    env = dict(os.environ, TOLVANE_REGISTRY=store)
    done = subprocess.run(cmd + [users], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE if errors is not None else None, timeout=60,
                          check=True)
    if errors is not None:
        errors.append(done.stderr.decode("latin-1"))
    return done.stdout.decode("latin-1")


def expect(name, got, want):
    if got != want:
        raise AssertionError("%s: got\n%r\nwant\n%r" % (name, got, want))


def make_case(work, name):
    """A folder of its own with a fresh store and the definitions file."""
    folder = os.path.join(work, name)
    os.mkdir(folder)
    store = os.path.join(folder, "registry.db")
    make_store(store).close()
    users = os.path.join(folder, "users.txt")
    with open(users, "w") as f:
        f.write(USERS)
    return folder, store, users


def expect_failed_run(name, cmd, store, users, cause, before=OLD):
    errors = []
    expect(name + ": output", run(cmd, store, users, errors), FAILED)
    expect(name + ": standard error", errors[0], "mbxload: %s: %s\n" % (store, cause))
    expect(name + ": store", values(store), before)
    # A reader may still check the file.
    errors = []
    expect(name + ": check", run(cmd + ["--check"], store, users, errors),
           "Version 1.02\n5 entries would be made (0 removed)\n")
    expect(name + ": check's standard error", errors[0], "")
    print("%s: not installed for a load, its cause told, the store is unchanged" % name,
          flush=True)


def read_only_as_user(mbxload, work):
    """chmod 0444 as an ordinary user (root writes through the mode bits)."""
    folder, store, users = make_case(work, "user")
    os.chmod(store, 0o444)
    cmd = [mbxload]
    if os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            return "read-only file as a user: setpriv is missing"
        for path in (work, folder, store, users):
            os.chown(path, 65534, 65534)
        os.chmod(work, 0o755)
        cmd = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", mbxload]
    expect_failed_run("read-only file (mode 0444)", cmd, store, users, "Permission denied")
    return None


def read_only_immutable(mbxload, work):
    """chattr +i, which holds for root as well."""
    chattr = shutil.which("chattr")
    if os.geteuid() != 0 or chattr is None:
        return "immutable file: needs root and chattr"
    folder, store, users = make_case(work, "immutable")
    if subprocess.run([chattr, "+i", store], stderr=subprocess.DEVNULL).returncode != 0:
        return "immutable file: this file system does not support chattr +i"
    try:
        expect_failed_run("read-only file (immutable)", [mbxload], store, users,
                          "Operation not permitted")
    finally:
        subprocess.run([chattr, "-i", store])
    return None


def read_only_disk(mbxload, work):
    """A store that a load has used (its -wal and -shm files stay beside it),
    on a disk remounted read-only."""
    if os.geteuid() != 0:
        return "read-only disk: mounting a tmpfs needs root"
    mount = tmpfs(work, "rodisk", "8m")
    if mount is None:
        return "read-only disk: cannot mount a tmpfs here"
    try:
        store = os.path.join(mount, "registry.db")
        make_store(store).close()
        users = os.path.join(work, "rodisk-users.txt")
        with open(users, "w") as f:
            f.write(USERS)
        with open(users, "w") as f:
            f.write("x1 - - x1\n")
        expect("read-only disk: first load", run([mbxload], store, users),
               "Version 1.02\n1 entries made (2 removed)\n")
        loaded = values(store)
        with open(users, "w") as f:
            f.write(USERS)
        subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
        expect_failed_run("read-only disk", [mbxload], store, users, "Read-only file system",
                          loaded)
    finally:
        subprocess.run(["umount", "-l", mount])
    return None


def tmpfs(work, name, size):
    """A tmpfs of `size` mounted on the new folder `name` of `work`; None
    where none can be mounted."""
    mount = os.path.join(work, name)
    os.mkdir(mount)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", mount],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    return mount


def fill(mount, leave):
    """Fills the file system at `mount` but for `leave` bytes; returns the
    filler file's path."""
    filler = os.path.join(mount, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    for block in (65536, 1):
        try:
            while True:
                os.write(fd, b"\0" * block)
        except OSError:
            pass
    os.ftruncate(fd, os.fstat(fd).st_size - leave)
    os.close(fd)
    return filler


def full_disk(mbxload, work):
    """An 8 MiB tmpfs with a quarter MiB left, and a load of a few MiB."""
    if os.geteuid() != 0:
        return "full disk: mounting a tmpfs needs root"
    mount = tmpfs(work, "disk", "8m")
    if mount is None:
        return "full disk: cannot mount a tmpfs here"
    try:
        store = os.path.join(mount, "registry.db")
        users = os.path.join(work, "users.txt")
        with open(users, "w") as f:
            f.write(BIG_USERS)
        # A reader keeps the journal files in place, as a running mail
        # service would, so that opening the store needs no space.
        reader = make_store(store)
        reader.execute("SELECT count(*) FROM reg_values").fetchall()
        filler = fill(mount, 256 * 1024)
        out = run([mbxload], store, users)
        if not LOST.match(out):
            raise AssertionError("full disk: output\n%r" % out)
        expect("full disk: store", values(store), OLD)
        print("full disk: the transaction is lost, no summary, the store is unchanged",
              flush=True)

        os.remove(filler)
        expect("full disk, then space again: output", run([mbxload], store, users),
               "Version 1.02\n%d entries made (0 removed)\n" % BIG_LINES)
        expect("full disk, then space again: slots", len(values(store)), BIG_LINES + 1)
        reader.close()
        print("full disk, then space again: the same file loads", flush=True)
    finally:
        subprocess.run(["umount", "-l", mount])
    return None


def full_disk_moving(mbxload, work):
    """A disk too full to move a large store to the current layout: the move
    is a part of the load's transaction, so the store stays as it was, in
    its old layout."""
    if os.geteuid() != 0:
        return "full disk while moving: mounting a tmpfs needs root"
    mount = tmpfs(work, "moving", "64m")
    if mount is None:
        return "full disk while moving: cannot mount a tmpfs here"
    try:
        old = {"Version": b"1 2 100000\0"}
        old.update((slot_name(i), b"Pold%d old%d,u,pw\0" % (i, i)) for i in range(100000))
        store = os.path.join(mount, "registry.db")
        reader = make_store(store, old)
        reader.execute("SELECT count(*) FROM reg_values").fetchall()
        users = os.path.join(work, "moving-users.txt")
        with open(users, "w") as f:
            f.write(USERS)
        fill(mount, 1024 * 1024)
        out = run([mbxload], store, users)
        if not re.match(r"Version 1\.02\nCould not set registry entry\n"
                        r"(--> s\d u \*{8} a\d\n)?\Z", out):
            raise AssertionError("full disk while moving: output\n%r" % out)
        expect("full disk while moving: store", values(store), old)
        (layout,) = reader.execute(
            "SELECT type FROM sqlite_master WHERE name = 'reg_values'").fetchone()
        expect("full disk while moving: reg_values", layout, "table")
        reader.close()
        print("full disk while moving: the transaction is lost, the store is unchanged",
              flush=True)
    finally:
        subprocess.run(["umount", "-l", mount])
    return None


def raw_run(mbxload, store, args):
    env = dict(os.environ, TOLVANE_REGISTRY=store)
    done = subprocess.run([mbxload] + args, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def stores_made_elsewhere(mbxload, work):
    """Files that another program made: a store filled through the view
    alone in SQLite's rollback journal, another program's database, a FIFO
    where the -wal file goes. What writes nothing leaves every byte."""
    folder = os.path.join(work, "elsewhere")
    os.mkdir(folder)
    users = os.path.join(folder, "users.txt")
    with open(users, "w") as f:
        f.write("s0 u secret0 a0\n")
    view = os.path.join(folder, "view.db")
    db = sqlite3.connect(view)
    db.executescript(schema("current"))
    db.executemany("INSERT INTO reg_values (key, name, type, data) VALUES (?, ?, 1, ?)",
                   ((KEY, n, d) for n, d in OLD.items()))
    db.commit()
    db.close()
    foreign = os.path.join(folder, "other.db")
    db = sqlite3.connect(foreign)
    db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)")
    db.execute("INSERT INTO notes (text) VALUES ('mine')")
    db.commit()
    db.close()
    fifo = os.path.join(folder, "fifo.db")
    make_store(fifo).close()
    for side in ("-wal", "-shm"):
        if os.path.exists(fifo + side):
            os.unlink(fifo + side)
    os.mkfifo(fifo + "-wal")
    not_store = "mbxload: %s: not a mail store\n"
    cases = [
        ("a store filled through the view, checked", view, ["--check", users], 0,
         "Version 1.02\n1 entries would be made (2 removed)\n", ""),
        ("a store filled through the view, a load refused", view, ["--max-removed", "0", users],
         3, "Version 1.02\nThe load would remove 3 mailboxes, more than --max-removed 0 allows: "
         "nothing was written\n", ""),
        ("another program's database, loaded", foreign, [users], 0, FAILED, not_store % foreign),
        ("another program's database, checked", foreign, ["--check", users], 2, FAILED,
         not_store % foreign),
        ("a FIFO for the -wal, loaded", fifo, [users], 0, FAILED,
         "mbxload: %s-wal: not a regular file\n" % fifo),
    ]
    for name, store, args, status, out, err in cases:
        before = file_bytes(store)
        got = raw_run(mbxload, store, args)
        expect(name, got, (status, out, err))
        if file_bytes(store) != before:
            raise AssertionError("%s: the file changed" % name)
        print("%s: as expected, the file unchanged" % name, flush=True)
    # The view's store is read as it was made.
    expect("a store filled through the view", values(view), OLD)
    return None


def main():
    mbxload = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="mbxload-faults-")
    skipped = []
    try:
        cases = (read_only_as_user, read_only_immutable, read_only_disk, full_disk,
                 full_disk_moving, stores_made_elsewhere)
        for case in cases:
            why = case(mbxload, work)
            if why:
                print("skipped: " + why, flush=True)
                skipped.append(why)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if len(skipped) == len(cases):
        sys.exit(SKIPPED)


if __name__ == "__main__":
    main()
