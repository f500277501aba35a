#!/usr/bin/env python3
"""mbxload among other writers of the mail store, and with its output cut
short: the real program of a build, run as a user would.

  load_lock.py --build native --mbxload bin/mbxload CASE
  load_lock.py --build windows --mbxload bin/mbxload.exe --wine-run wine-run.sh \\
               --locktool bin/loadlock_locktool.exe --regtool bin/mbxload_e2e_regtool.exe CASE

Cases:
  held       another writer holds the lock past 5 s and then commits: the load
             waits, says so once, and loads onto what that writer left
  killed     the holder is killed: the waiting load goes on
  two_loads  two real loads started a second apart: the store and both
             outputs are those of one load after the other, in either order
  foreign    (windows) a lock mutex made by an untrusted owner is refused
  cut        the reader of the output goes away after the first line, or the
             output goes to a full disk: the load is the same
  long_line  (native) a 300 MB line among good lines: refused with the start
             of its echo, the good lines load, in bounded memory

Every wait is for something the programs show (a line, an exit), bounded by
WAIT seconds; only "held" sleeps, to keep the lock past 5 s.
"""

import argparse
import os
import resource
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mailstore import KEY, make_store, slot_name, sz  # noqa: E402

NOTE = b"mbxload: waiting for another load of the mail store to finish\n"
WAIT = 120
SKIP = 77
# Another writer of the SQLite store: takes the write lock, then obeys the
# commands that locktool-win32.cpp takes.
HOLDER = r"""
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("held", flush=True)
for line in sys.stdin:
    command = line.rstrip("\n")
    if command == "release":
        db.execute("COMMIT")
        print("released", flush=True)
        sys.exit(0)
    _, name, text = command.split(" ", 2)
    db.execute("INSERT OR REPLACE INTO reg_values VALUES (?, ?, 1, ?)",
               (sys.argv[2], name, text.encode() + b"\0"))
    print("set", flush=True)
"""


class Failure(Exception):
    pass


def expect(what, got, want):
    if got != want:
        shown = lambda v: repr(v) if len(repr(v)) < 600 else repr(v)[:600] + "..."
        raise Failure("%s: got\n  %s\nwant\n  %s" % (what, shown(got), shown(want)))


def read_line(stream, what):
    """One line of a pipe, waiting at most WAIT seconds for it."""
    line = b""
    deadline = time.monotonic() + WAIT
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise Failure("no line from %s in %d s (so far %r)" % (what, WAIT, line))
        byte = os.read(stream.fileno(), 1)
        if not byte:
            raise Failure("%s ended before a whole line (%r)" % (what, line))
        line += byte
    return line.replace(b"\r\n", b"\n")


class Proc:
    def __init__(self, command, env, cwd, stdout=subprocess.PIPE):
        self.p = subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=stdout, stderr=subprocess.PIPE)

    def send(self, command, answer):
        self.p.stdin.write(command.encode() + b"\n")
        self.p.stdin.flush()
        expect("answer to %r" % command, read_line(self.p.stdout, "the holder"), answer + b"\n")

    def finish(self):
        """Standard output and standard error, once the process has ended."""
        out, err = self.p.communicate(timeout=WAIT)
        if self.p.returncode != 0:
            raise Failure("exit status %d; stderr %r" % (self.p.returncode, err[:2000]))
        return (out or b"").replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")


class Native:
    def __init__(self, options, work):
        self.work = work
        self.mbxload = options.mbxload
        self.store = os.path.join(work, "registry.db")
        self.env = dict(os.environ, TOLVANE_REGISTRY=self.store)

    def setup(self, values):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(self.store + suffix):
                os.remove(self.store + suffix)
        make_store(self.store, [(n, 1, sz(t)) for n, t in values.items()]).close()

    def values(self):
        db = sqlite3.connect(self.store)
        try:
            rows = db.execute("SELECT name, data FROM reg_values").fetchall()
        finally:
            db.close()
        return {n: bytes(d).rstrip(b"\0").decode() for n, d in rows}

    def holder(self):
        holder = Proc([sys.executable, "-c", HOLDER, self.store, KEY], self.env, self.work)
        expect("the holder", read_line(holder.p.stdout, "the holder"), b"held\n")
        return holder

    def load(self, name, **kw):
        return Proc([self.mbxload, name], self.env, self.work, **kw)


class Windows:
    def __init__(self, options, work):
        self.work = work
        self.options = options
        self.env = dict(os.environ)

    def run(self, *args):
        done = subprocess.run([self.options.wine_run] + list(args), cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        if done.returncode != 0:
            raise Failure("%s failed: %r %r" % (args, done.stdout, done.stderr))
        return done.stdout.decode("latin-1").split()

    def setup(self, values):
        subprocess.run([self.options.wine_run, "reg", "delete", "HKLM\\" + KEY, "/f"],
                       cwd=self.work, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=WAIT)
        holder = self.holder()
        for name, text in values.items():
            holder.send("set %s %s" % (name, text), b"set")
        holder.send("release", b"released")
        holder.finish()

    def values(self):
        words = self.run(self.options.regtool, "dump")
        if words[:1] != ["key"]:
            raise Failure("no store key: %r" % words[:5])
        words = words[1:]
        return {words[i]: bytes.fromhex(words[i + 2]).rstrip(b"\0").decode("latin-1")
                for i in range(0, len(words), 3)}

    def holder(self, kind="hold"):
        holder = Proc([self.options.wine_run, self.options.locktool, kind], self.env, self.work)
        expect("the holder", read_line(holder.p.stdout, "the holder"), b"held\n")
        return holder

    def load(self, name, **kw):
        return Proc([self.options.wine_run, self.options.mbxload, name], self.env, self.work,
                    **kw)


def write(world, name, lines):
    with open(os.path.join(world.work, name), "wb") as f:
        f.write(b"".join(lines))


def definitions(prefix, count):
    return [b"%s%d - - %s%d\n" % (prefix, i, prefix, i) for i in range(count)]


def slots(prefix, count, total):
    values = {slot_name(i): "P%s%d %s%d" % (prefix, i, prefix, i) for i in range(count)}
    values.update({slot_name(i): "E" for i in range(count, total)})
    return values


OLD = {"Version": "1 5 2", "M0": "Pold0 old0", "M1": "Pold1 old1"}


def case_held(world):
    world.setup(OLD)
    write(world, "users.txt", definitions(b"n", 3))
    holder = world.holder()
    held = time.monotonic()
    for name, text in [("Version", "1 5 5")] + sorted(slots("h", 5, 5).items()):
        holder.send("set %s %s" % (name, text), b"set")
    load = world.load("users.txt")
    expect("the waiting load's note", read_line(load.p.stderr, "the load's stderr"), NOTE)
    time.sleep(max(0.0, 5.5 - (time.monotonic() - held)))
    if load.p.poll() is not None:
        raise Failure("the load ended while the lock was held")
    holder.send("release", b"released")
    holder.finish()
    out, err = load.finish()
    expect("output", out, b"Version 1.05\n3 entries made (2 removed)\n")
    expect("stderr after the note", err, b"")
    expect("store", world.values(), dict(slots("n", 3, 5), Version="1 5 5"))


def case_killed(world):
    world.setup(OLD)
    write(world, "users.txt", definitions(b"n", 3))
    holder = world.holder()
    load = world.load("users.txt")
    expect("the waiting load's note", read_line(load.p.stderr, "the load's stderr"), NOTE)
    holder.p.kill()
    holder.p.wait(timeout=WAIT)
    out, err = load.finish()
    expect("output", out, b"Version 1.05\n3 entries made (0 removed)\n")
    expect("stderr after the note", err, b"")
    expect("store", world.values(), dict(slots("n", 3, 3), Version="1 5 3"))


def case_two_loads(world, big):
    world.setup(OLD)
    write(world, "big.txt", definitions(b"a", big))
    write(world, "small.txt", definitions(b"b", 3))
    first = world.load("big.txt")
    time.sleep(1)
    second = world.load("small.txt")
    (out1, err1), (out2, err2) = first.finish(), second.finish()
    for err in (err1, err2):
        if err not in (b"", NOTE):
            raise Failure("stderr %r" % err[:2000])
    store = world.values()
    if store.get("M0") == "Pb0 b0":  # the small load after the big one
        expect("first output", out1, b"Version 1.05\n%d entries made (0 removed)\n" % big)
        expect("second output", out2, b"Version 1.05\n3 entries made (%d removed)\n" % (big - 3))
        expect("store", store, dict(slots("b", 3, big), Version="1 5 %d" % big))
        print("the second load waited for the first", flush=True)
    else:  # the small one was first to the lock
        expect("second output", out2, b"Version 1.05\n3 entries made (0 removed)\n")
        expect("first output", out1, b"Version 1.05\n%d entries made (0 removed)\n" % big)
        expect("store", store, dict(slots("a", big, big), Version="1 5 %d" % big))
        print("the second load was first to the lock", flush=True)


def case_foreign(world):
    world.setup(OLD)
    write(world, "users.txt", definitions(b"n", 3))
    squatter = world.holder("foreign")
    out, err = world.load("users.txt").finish()
    expect("output", out, b"Could not lock the mail store - error 5: nothing was written\n")
    expect("stderr", err, b"")
    expect("store", world.values(), OLD)
    squatter.p.stdin.close()
    expect("the squatter's exit status", squatter.p.wait(timeout=WAIT), 0)


def case_cut(world):
    # Far more output than a pipe holds, so that writes meet the closed pipe.
    lines = [b"bad%d! - - x%d\n" % (i, i) for i in range(4000)] + definitions(b"g", 5)
    write(world, "users.txt", lines)
    want = dict(slots("g", 5, 5), Version="1 5 5")
    world.setup(OLD)
    load = world.load("users.txt")
    expect("first line", read_line(load.p.stdout, "the load"), b"Version 1.05\n")
    load.p.stdout.close()
    load.p.stdout = None
    out, err = load.finish()
    expect("stderr", err, b"")
    expect("store after the reader went away", world.values(), want)
    world.setup(OLD)
    with open("/dev/full", "wb") as full:
        out, err = world.load("users.txt", stdout=full).finish()
    expect("stderr", err, b"")
    expect("store after a full disk", world.values(), want)


def case_long_line(world, bound):
    world.setup(OLD)
    fifo = os.path.join(world.work, "users.txt")
    os.mkfifo(fifo)
    size = 300 * 1000 * 1000
    kept = 4 * 1024 * 1024

    def feed():
        with open(fifo, "wb") as f:
            f.write(b"g0 - - g0\nbig u pw ")
            chunk = b"x" * (1 << 20)
            for _ in range(size // len(chunk)):
                f.write(chunk)
            f.write(b" a1\ng1 - - g1\n")

    feeder = threading.Thread(target=feed)
    feeder.start()
    load = world.load("users.txt")
    load.p.stdin.close()
    got = {}
    reader = threading.Thread(target=lambda: got.update(out=load.p.stdout.read(),
                                                        err=load.p.stderr.read()))
    reader.start()
    _, status, usage = os.wait4(load.p.pid, 0)
    load.p.returncode = os.waitstatus_to_exitcode(status)
    reader.join(WAIT)
    feeder.join(WAIT)
    expect("exit status", load.p.returncode, 0)
    expect("stderr", got["err"], b"")
    echo = b"--> big u ******** " + b"x" * (kept - len(b"big u pw ")) + b"\n"
    expect("output", got["out"],
           b"Version 1.05\nError parsing line 2\n" + echo + b"2 entries made (0 removed)\n")
    expect("store", world.values(), dict(slots("g", 2, 2), Version="1 5 2"))
    peak = usage.ru_maxrss * 1024
    print("peak memory %.1f MiB" % (peak / 1048576.0), flush=True)
    if bound and peak >= 64 * 1048576:
        raise Failure("peak memory %d bytes, not under 64 MiB" % peak)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", choices=["native", "windows"], required=True)
    parser.add_argument("--mbxload", required=True)
    parser.add_argument("--wine-run")
    parser.add_argument("--locktool")
    parser.add_argument("--regtool")
    parser.add_argument("--no-memory-bound", action="store_true",
                        help="a sanitized build: check the output, not the memory")
    parser.add_argument("case")
    options = parser.parse_args()
    native = options.build == "native"
    cases = {
        "held": case_held,
        "killed": case_killed,
        "two_loads": lambda w: case_two_loads(w, 300000 if native else 20000),
        "cut": case_cut,
    }
    if native:
        cases["long_line"] = lambda w: case_long_line(w, not options.no_memory_bound)
    else:
        cases["foreign"] = case_foreign
    if options.case == "--list":
        print("\n".join(cases))
        return 0
    work = tempfile.mkdtemp(prefix="mbxload-lock-")
    try:
        world = (Native if native else Windows)(options, work)
        cases[options.case](world)
        print("ok    %s" % options.case)
        return 0
    except Failure as e:
        print("FAIL  %s: %s" % (options.case, e))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
