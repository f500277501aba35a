#!/usr/bin/env python3
"""A POSIX POST service, SMTP service, store reader and store writer that know
only what docs/contract.md says: a third party's peer of the tools, run by
peer_e2e.py against the real mbxload, mailkick and mailwait.

  post [--work S | --hold DIR]   the POST service: one run per kick. A run
                                 reads the store and works S seconds, or,
                                 with --hold, until DIR/goN exists (run N)
  smtp (--every S | --hold DIR)  an SMTP service on a timer: a run every S
                                 seconds, or run N when DIR/goN exists
  read                           reads the store once and prints it
  write PATH NAME=TEXT...        makes the store at PATH from the schema file
                                 if it has none, and writes REG_SZ values
                                 through the view

Every line it prints is flushed at once. SIGTERM or SIGINT stops a service:
a run in progress ends at once and sets nothing.
"""

import ctypes
import errno
import fcntl
import os
import re
import signal
import sqlite3
import struct
import sys
import time

KEY = "Software\\Tolvane\\Mail"
REG_SZ = 1
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contract",
                      "store-schema.sql")

libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
for _name in ("sem_wait", "sem_trywait", "sem_post", "sem_close"):
    getattr(libc, _name).argtypes = [ctypes.c_void_p]
libc.sem_getvalue.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
libc.sem_unlink.argtypes = [ctypes.c_char_p]
SEM_FAILED = (None, 0)

stopping = False


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def on_stop(signum, frame):
    global stopping
    stopping = True


class Fail(Exception):
    pass


def os_error(what):
    e = ctypes.get_errno()
    return OSError(e, "%s: %s" % (what, os.strerror(e)))


# --- events: a POSIX named semaphore /N, the file /dev/shm/sem.N ----------

class Semaphore:
    """An open semaphore with a descriptor of its file, for the locks."""

    def __init__(self, name, handle, fd):
        self.name, self.handle, self.fd = name, handle, fd

    @staticmethod
    def path(name):
        return "/dev/shm/sem." + name

    @classmethod
    def open(cls, name, create=False, exclusive=False):
        """sem_open (O_CREAT: mode 0600, value 0), then the file by its path.
        Raises OSError (ENOENT, EEXIST ...) as sem_open fails."""
        flags = (os.O_CREAT | (os.O_EXCL if exclusive else 0)) if create else 0
        old = os.umask(0o077)
        try:
            handle = libc.sem_open(("/" + name).encode(), flags, 0o600, 0)
        finally:
            os.umask(old)
        if handle in SEM_FAILED:
            raise os_error("sem_open /" + name)
        try:
            fd = os.open(cls.path(name), os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            libc.sem_close(handle)
            raise
        return cls(name, handle, fd)

    def close(self):
        os.close(self.fd)
        libc.sem_close(self.handle)

    def value(self):
        v = ctypes.c_int()
        if libc.sem_getvalue(self.handle, ctypes.byref(v)) != 0:
            raise os_error("sem_getvalue")
        return v.value

    def leads_here(self):
        """Whether the name still leads to the file of our descriptor."""
        try:
            st = os.stat(self.path(self.name))
        except FileNotFoundError:
            return False
        mine = os.fstat(self.fd)
        return (st.st_dev, st.st_ino) == (mine.st_dev, mine.st_ino)

    def set_lock(self, on):
        """The set lock: an OFD record lock, exclusive, on the whole file."""
        lock = struct.pack("hhqqi4x", fcntl.F_WRLCK if on else fcntl.F_UNLCK, os.SEEK_SET, 0, 0, 0)
        while True:
            try:
                fcntl.fcntl(self.fd, fcntl.F_OFD_SETLKW, lock)
                return
            except InterruptedError:
                continue

    def set(self):
        """Post only when the value is 0, under the set lock."""
        self.set_lock(True)
        try:
            if self.value() == 0 and libc.sem_post(self.handle) != 0:
                raise os_error("sem_post")
        finally:
            self.set_lock(False)

    def drop_sets(self):
        """Takes every pending set; under the set lock when the caller holds it."""
        dropped = 0
        while libc.sem_trywait(self.handle) == 0:
            dropped += 1
        return dropped

    def clear(self):
        self.set_lock(True)
        try:
            return self.drop_sets()
        finally:
            self.set_lock(False)

    def try_exclusive(self):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    def wait(self):
        """sem_wait, retried on EINTR; False when a stop request came."""
        while not stopping:
            if libc.sem_wait(self.handle) == 0:
                return True
            if ctypes.get_errno() != errno.EINTR:
                raise os_error("sem_wait")
        return False


def hold(name, create, take_over=False):
    """Opens (or creates) the semaphore and holds it: LOCK_SH on its file, and
    the name checked to still lead there. With take_over, a semaphore that
    existed and that no one held loses its pending sets. Returns it and how
    many sets were dropped."""
    while True:
        existed = False
        try:
            sem = Semaphore.open(name, create=create, exclusive=create)
        except FileExistsError:
            existed = True
            sem = Semaphore.open(name)
        dropped = 0
        if existed and take_over:
            sem.set_lock(True)
            try:
                if sem.try_exclusive():
                    dropped = sem.drop_sets()
                fcntl.flock(sem.fd, fcntl.LOCK_SH)
            finally:
                sem.set_lock(False)
        else:
            fcntl.flock(sem.fd, fcntl.LOCK_SH)
        if sem.leads_here():
            return sem, dropped
        sem.close()


def release(sem, remove):
    """Lets go of a held semaphore; with remove, takes the name away when no
    one else holds it and the name still leads to its file."""
    fcntl.flock(sem.fd, fcntl.LOCK_UN)
    if remove and sem.try_exclusive() and sem.leads_here():
        libc.sem_unlink(("/" + sem.name).encode())
    sem.close()


# --- the store ------------------------------------------------------------

def store_path():
    return os.environ.get("TOLVANE_REGISTRY") or "/var/lib/tolvane/registry.db"


def split_header(text):
    """Major, minor and count: fields split at runs of blanks and tabs, each
    read as atoi reads a number, stopping at 2147483647 past 32 bits."""
    numbers = []
    for field in (re.split(r"[ \t]+", text.lstrip(" \t")) + ["", "", ""])[:3]:
        m = re.match(r"[ \t\n\v\f\r]*([+-]?)([0-9]*)", field)
        n = int(m.group(2) or "0")
        n = -n if m.group(1) == "-" else n
        numbers.append(max(-2147483648, min(2147483647, n)))
    return numbers


def read_store():
    """(major, minor, count, held, slots): slots as [(index, text or None)],
    read in one statement, bounded by the value names the key lists."""
    path = store_path()
    if not os.path.exists(path):
        raise Fail("%s: No such file or directory" % path)
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    try:
        rows = db.execute("SELECT name, type, data FROM reg_values WHERE key = ?",
                          (KEY,)).fetchall()
    finally:
        db.close()
    values = {name.upper(): (type_, bytes(data)) for name, type_, data in rows}
    version = values.get("VERSION")
    if version is None or version[0] != REG_SZ:
        raise Fail("no usable Version")
    text = version[1].split(b"\0", 1)[0].decode("latin-1")
    major, minor, count = split_header(text)
    indexes = [int(n[1:]) for n in values if re.fullmatch(r"M(0|[1-9][0-9]*)", n)]
    held = max(indexes) + 1 if indexes else 0
    last = min(count, held) - 1
    slots = []
    for i in range(last + 1):
        value = values.get("M%d" % i)
        if value is None or value[0] != REG_SZ:
            slots.append((i, None))
        else:
            slots.append((i, value[1].split(b"\0", 1)[0].decode("latin-1")))
    return major, minor, count, held, slots


def mailboxes(slots):
    """The mailbox names of the P slots, by the contract's slot rule."""
    names = []
    for _, text in slots:
        if text and text[0] == "P":
            rest = text[1:]
            cut = re.search(r"[ \t]", rest)
            spec = rest[cut.end():] if cut else ""
            names.append(spec.split(",", 2)[0])
    return names


def write_store(path, values):
    """Makes the store from the schema file when the file has no reg_values,
    writes REG_SZ values through the view, and keeps -wal and -shm: a
    read-only connection that has read stays open until the read-write one
    has closed (Python cannot set SQLITE_FCNTL_PERSIST_WAL)."""
    fresh = not os.path.exists(path)
    if fresh:
        os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600))
    keeper = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    keeper.execute("SELECT 1 FROM sqlite_master").fetchall()
    db = sqlite3.connect(path, timeout=5, isolation_level=None)
    try:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'reg_values'").fetchone():
            with open(SCHEMA) as f:
                db.executescript(f.read())
            db.execute("PRAGMA journal_mode=WAL").fetchall()
            # The read-only connection must see the file in WAL mode too.
            keeper.close()
            keeper = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
            keeper.execute("SELECT 1 FROM sqlite_master").fetchall()
        db.execute("BEGIN IMMEDIATE")
        for name, text in values:
            db.execute("INSERT OR REPLACE INTO reg_values (key, name, type, data) "
                       "VALUES (?, ?, ?, ?)", (KEY, name, REG_SZ, text.encode() + b"\0"))
        db.execute("COMMIT")
    finally:
        db.close()
        keeper.close()


# --- the programs ---------------------------------------------------------

def work(run, seconds, hold_dir):
    """A run's work; False when a stop request ended it."""
    deadline = time.monotonic() + (seconds or 0)
    go = os.path.join(hold_dir, "go%d" % run) if hold_dir else None
    while not stopping:
        if go is not None:
            if os.path.exists(go):
                return True
        elif time.monotonic() >= deadline:
            return True
        time.sleep(0.05)
    return False


def post_service(args):
    seconds, hold_dir = option(args, "--work", float), option(args, "--hold", str)
    start, dropped = hold("PostSignalStart", create=True, take_over=True)
    done, _ = hold("PostSignalDone", create=True, take_over=True)
    if dropped:
        say("POST peer dropped %d kick%s left for a service that is gone"
            % (dropped, "" if dropped == 1 else "s"))
    say("POST peer waiting for kicks")
    runs = 0
    while start.wait():
        runs += 1
        done.clear()
        try:
            major, minor, count, held, slots = read_store()
            say("POST run %d: %d mailboxes: %s" % (runs, len(mailboxes(slots)),
                                                    " ".join(mailboxes(slots))))
        except (Fail, sqlite3.Error, OSError) as e:
            say("POST run %d: store: %s" % (runs, e))
        if not work(runs, seconds, hold_dir):
            say("POST run %d stopped" % runs)
            break
        done.set()
        say("POST run %d done" % runs)
    release(done, remove=False)
    release(start, remove=True)
    say("POST peer stopped after %d run%s" % (runs, "" if runs == 1 else "s"))


def smtp_service(args):
    every, hold_dir = option(args, "--every", float), option(args, "--hold", str)
    say("SMTP peer running")
    runs = 0
    while True:
        if not work(runs + 1, every, hold_dir):
            break
        runs += 1
        # Opened only to set it: no lock held, no set kept.
        try:
            sem = Semaphore.open("SmtpSignalDone")
        except FileNotFoundError:
            say("SMTP run %d done: nobody waits" % runs)
            continue
        try:
            sem.set()
        finally:
            sem.close()
        say("SMTP run %d done: set" % runs)
    say("SMTP peer stopped after %d run%s" % (runs, "" if runs == 1 else "s"))


def reader(args):
    try:
        major, minor, count, held, slots = read_store()
    except (Fail, sqlite3.Error) as e:
        say("store: %s" % e)
        return 1
    say("Version %d %d: %d slots claimed, %d held" % (major, minor, count, held))
    for i, text in slots:
        say("M%d %s" % (i, "(empty)" if text is None else text))
    return 0


def writer(args):
    values = [a.split("=", 1) for a in args[1:]]
    write_store(args[0], values)
    return 0


def option(args, name, kind):
    if name in args:
        return kind(args[args.index(name) + 1])
    return None


def main():
    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    command, args = sys.argv[1], sys.argv[2:]
    if command == "post":
        post_service(args)
    elif command == "smtp":
        smtp_service(args)
    elif command == "read":
        return reader(args)
    elif command == "write":
        return writer(args)
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
