#!/usr/bin/env python3
"""Who may use the POSIX store, and what a store that cannot be used says.

- A store that cannot be opened or read gives "Service has not been
  installed" on standard output, as always, and one line on standard error
  that names the file and the cause: a folder, a file that is not a store, a
  file the user may not read, a check of a missing store, a read-only disk,
  a FIFO, a socket or a device (refused before anything could block on it).
- A load by a user who may read the store but not write it finds no key it
  may write: "Service has not been installed", "Permission denied".
- A user who may read the store file (0644 in a folder 0755) but write
  nothing there can run mbxload --check and mailsvc show, after any load or
  install by the owner: they leave the -wal and -shm files beside the store
  with its mode, even when the mode was changed after SQLite made them.

The cases that need another user or a mount run only as root, with setpriv;
the rest run as anyone.

usage: store_access.py MBXLOAD MAILSVC
"""

import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile

SKIPPED = 77
NOBODY = 65534
NOT_INSTALLED = "Service has not been installed\n"
USERS = "shop1 jsmith secret sales\nshop2 - - orders\n"
CHECKED = "Version 1.00\n2 entries would be made (0 removed)\n"


def run(cmd, store, as_nobody=False, cwd=None, status=0):
    if as_nobody:
        cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
               "--"] + cmd
    env = dict(os.environ, TOLVANE_REGISTRY=store)
    done = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    if done.returncode != status:
        raise AssertionError("%s: exit status %d, not %d" % (cmd, done.returncode, status))
    return done.stdout.decode(), done.stderr.decode()


def expect(name, got, want):
    if got != want:
        raise AssertionError("%s: got\n%r\nwant\n%r" % (name, got, want))


def expect_cause(name, cmd, store, cause, as_nobody=False):
    # A load ends with 0 whatever happened; a check or an export that cannot
    # read the store with 2.
    failed = 2 if set(cmd) & {"-n", "--check", "--export"} else 0
    out, err = run(cmd, store, as_nobody, status=failed)
    expect(name + ": standard output", out, NOT_INSTALLED)
    expect(name + ": standard error", err, "mbxload: %s: %s\n" % (store, cause))
    print("ok    %s: %s" % (name, cause), flush=True)


def causes(mbxload, users, work):
    folder = os.path.join(work, "folder.db")
    os.mkdir(folder)
    expect_cause("store is a folder", [mbxload, users], folder, "is a folder")
    text = os.path.join(work, "text.db")
    with open(text, "w") as f:
        f.write("this is no database, but long enough to be read as one's header\n" * 20)
    expect_cause("store is not a store", [mbxload, users], text, "not a mail store")
    expect_cause("store is not a store, checked", [mbxload, "-n", users], text,
                 "not a mail store")
    expect_cause("check of a missing store", [mbxload, "--check", users],
                 os.path.join(work, "missing.db"), "No such file or directory")
    expect_cause("export of a store that is not one", [mbxload, "--export"], text,
                 "not a mail store")
    expect_cause("export of a missing store", [mbxload, "--export"],
                 os.path.join(work, "missing.db"), "No such file or directory")
    expect("export makes no store", os.path.exists(os.path.join(work, "missing.db")), False)


def odd_stores(mbxload, mailsvc, users, work):
    """A store path that is a FIFO, a device or a socket is refused before
    anything opens it: an open or a read of one could wait for ever. A
    symbolic link to a store is the store."""
    fifo = os.path.join(work, "fifo.db")
    os.mkfifo(fifo)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(work, "socket.db"))
    try:
        for store in (fifo, os.path.join(work, "socket.db"), "/dev/null", "/dev/zero"):
            for cmd in ([mbxload, users], [mbxload, "--check", users]):
                expect_cause("store is %s" % store, cmd, store, "not a regular file")
            out, err = run([mailsvc, "show"], store, status=1)
            expect("mailsvc show of %s" % store, (out, err),
                   (NOT_INSTALLED + "mailsvc: %s: not a regular file\n" % store, ""))
    finally:
        sock.close()
    real = os.path.join(work, "real.db")
    install(mailsvc, real, 0o600)
    link = os.path.join(work, "link.db")
    os.symlink(real, link)
    out, _ = run([mbxload, users], link)
    expect("load through a link", out, "Version 1.00\n2 entries made (0 removed)\n")
    out, _ = run([mbxload, "--check", users], link)
    expect("check through a link", out, "Version 1.00\n2 entries would be made (0 removed)\n")
    expect("the link stays a link", os.path.islink(link), True)
    print("ok    a FIFO, a socket and devices are no store; a link to one is", flush=True)


def install(mailsvc, store, mode):
    out, _ = run([mailsvc, "install"], store)
    expect("install", out, 'Store installed: Version "1 0 0"\n')
    os.chmod(store, mode)


def readers(mbxload, mailsvc, users, work):
    """As root: the owner root, the reader nobody."""
    folder = os.path.join(work, "shared")
    os.mkdir(folder, 0o755)
    store = os.path.join(folder, "registry.db")
    # The store is made private, as always, and opened up afterwards, when
    # SQLite's -wal and -shm files already have the private mode.
    install(mailsvc, store, 0o644)
    for name in ("-wal", "-shm"):
        expect("install leaves " + name, os.path.exists(store + name), True)
    out, _ = run([mbxload, users], store)
    expect("load", out, "Version 1.00\n2 entries made (0 removed)\n")
    for name in ("", "-wal", "-shm"):
        expect("mode of registry.db" + name, os.stat(store + name).st_mode & 0o777, 0o644)
    out, err = run([mbxload, "--check", users], store, as_nobody=True)
    expect("check by a reader", (out, err), (CHECKED, ""))
    out, _ = run([mailsvc, "show"], store, as_nobody=True)
    expect("mailsvc show by a reader", out.splitlines()[0],
           'Version "1 0 2": major 1, minor 0, 2 slots')
    out, err = run([mbxload, "--export"], store, as_nobody=True)
    expect("export by a reader", (out, err),
           ("shop1 jsmith secret sales\nshop2 - - orders\n", ""))
    print("ok    a reader of a 0644 store checks it, exports it and reads it after a load",
          flush=True)
    # A reader may not load it: no key to write to, and nothing written.
    before = open(store, "rb").read()
    expect_cause("load by a reader", [mbxload, users], store, "Permission denied",
                 as_nobody=True)
    expect("load by a reader leaves the store", open(store, "rb").read(), before)

    # Without the -shm file, a reader who may not make it is told so.
    for name in ("-wal", "-shm"):
        os.remove(store + name)
    expect_cause("check without -shm", [mbxload, "--check", users], store,
                 "cannot create its -shm file: Permission denied", as_nobody=True)

    # The private store of the default: a reader is refused.
    os.chmod(store, 0o600)
    expect_cause("check of a private store", [mbxload, "--check", users], store,
                 "Permission denied", as_nobody=True)
    expect_cause("load of a private store", [mbxload, users], store, "Permission denied",
                 as_nobody=True)
    expect_cause("export of a private store", [mbxload, "--export"], store,
                 "Permission denied", as_nobody=True)


def read_only_disk(mbxload, users, work):
    """A tmpfs holding a store, remounted read-only."""
    mount = os.path.join(work, "disk")
    os.mkdir(mount)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", mount],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return "read-only disk: cannot mount a tmpfs here"
    try:
        store = os.path.join(mount, "registry.db")
        db = sqlite3.connect(store)
        db.execute("PRAGMA journal_mode=WAL").fetchall()
        db.execute("CREATE TABLE t (x)")
        db.commit()
        db.close()  # the last connection: SQLite removes -wal and -shm
        subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
        expect_cause("read-only disk", [mbxload, users], store,
                     "cannot create its -shm file: Read-only file system")
        expect_cause("read-only disk, exported", [mbxload, "--export"], store,
                     "cannot create its -shm file: Read-only file system")
    finally:
        subprocess.run(["umount", "-l", mount])
    return None


def main():
    mbxload = os.path.abspath(sys.argv[1])
    mailsvc = os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="store-access-")
    try:
        os.chmod(work, 0o755)
        users = os.path.join(work, "users.txt")
        with open(users, "w") as f:
            f.write(USERS)
        os.chmod(users, 0o644)
        causes(mbxload, users, work)
        odd_stores(mbxload, mailsvc, users, work)
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            print("skipped: another user and a mount need root and setpriv", flush=True)
            return 0
        # nobody runs copies of the programs: the build tree may be closed to it.
        programs = os.path.join(work, "bin")
        os.mkdir(programs, 0o755)
        mbxload, mailsvc = (shutil.copy2(p, programs) for p in (mbxload, mailsvc))
        readers(mbxload, mailsvc, users, work)
        why = read_only_disk(mbxload, users, work)
        if why:
            print("skipped: " + why, flush=True)
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", work])
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
