#!/usr/bin/env python3
"""mailsvc show, run again and again while loads of two different files take
turns on the store: each show reads "Version" and every slot in one read
transaction, so each prints one whole store, the one file's or the other's,
never a mix. The files differ in length, so the slots past the shorter one
are emptied by every load of it.

usage: mailsvc_readers.py MBXLOAD MAILSVC
"""

import os
import shutil
import subprocess
import sys
import tempfile

LINES = {"a": 30000, "b": 24000}
LOADS = 10


def definitions(tag, lines):
    return "".join("%s%d u%d p%d %s%d\n" % (tag, i, i, i, tag, i) for i in range(lines))


def expected_show(tag, count):
    """What show prints of the store that a load of file `tag` leaves, over a
    store whose count is `count`."""
    lines = LINES[tag]
    out = ['Version "1 0 %d": major 1, minor 0, %d slots' % (count, count)]
    out += ["M%d P mailbox %s%d user u%d password ******** aliases %s%d"
            % (i, tag, i, i, tag, i) for i in range(lines)]
    out += ["M%d E" % i for i in range(lines, count)]
    return "\n".join(out) + "\n"


def main():
    mbxload, mailsvc = sys.argv[1], sys.argv[2]
    parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="mailsvc-readers-", dir=parent)
    try:
        store = os.path.join(work, "registry.db")
        env = dict(os.environ, TOLVANE_REGISTRY=store)
        subprocess.run([mailsvc, "install"], env=env, check=True, stdout=subprocess.DEVNULL)
        files = {}
        for tag, lines in LINES.items():
            files[tag] = os.path.join(work, tag + ".txt")
            with open(files[tag], "w") as f:
                f.write(definitions(tag, lines))
        count = max(LINES.values())
        whole = {expected_show(tag, count): tag for tag in LINES}
        # The first load leaves the count at the longer file's.
        subprocess.run([mbxload, files["a"]], env=env, check=True, stdout=subprocess.DEVNULL)

        loads = subprocess.Popen(
            ["sh", "-c", 'for i in $(seq %d); do "$0" "$1" && "$0" "$2"; done'
             % (LOADS // 2), mbxload, files["b"], files["a"]],
            env=env, stdout=subprocess.PIPE)
        seen = {tag: 0 for tag in LINES}
        while True:
            running = loads.poll() is None
            show = subprocess.run([mailsvc, "show"], env=env, stdout=subprocess.PIPE,
                                  check=True, timeout=60).stdout.decode()
            tag = whole.get(show)
            if tag is None:
                lines = show.splitlines()
                mixed = {t: sum(1 for l in lines if (" mailbox %s" % t) in l) for t in LINES}
                raise AssertionError("show printed a store that is neither file's: %r, %d "
                                     "empty slots" % (mixed, sum(l.endswith(" E") for l in lines)))
            seen[tag] += 1
            if not running:
                break
        out = loads.stdout.read().decode()
        loads.wait()
        want = ("Version 1.00\n%d entries made (%d removed)\n" % (LINES["b"], count - LINES["b"])
                + "Version 1.00\n%d entries made (0 removed)\n" % LINES["a"]) * (LOADS // 2)
        if out != want:
            raise AssertionError("the loads printed %r" % out)
        print("%d shows of one file's store, %d of the other's, none mixed"
              % (seen["a"], seen["b"]), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
