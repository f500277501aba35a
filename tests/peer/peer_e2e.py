#!/usr/bin/env python3
"""End-to-end tests of the tools against peer.py, a POST service, SMTP
service, reader and writer written from docs/contract.md alone (POSIX): the
test that the document, not our code, is what a service needs.

Each case runs in a /dev/shm of its own with --private-shm (else CTest keeps
the cases apart) and with a store file of its own. Every process started is
killed when the case ends. Waits are handshakes: a peer's run lasts until
the case lets it end (peer.py --hold), and mailwait's state is read from
the locks it holds, never guessed from the time.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "signal"))
import signal_e2e as e2e  # noqa: E402
from signal_e2e import (KICKED, NOT_RUNNING, POST_LINE, POST_TIMED_OUT, SMTP_LINE,  # noqa: E402
                        SMTP_TIMED_OUT, START_TIMEOUT, WAIT_DELAY, Failure, Proc, check,
                        parse_stamp)

sys.path.insert(0, HERE)
import peer  # noqa: E402

USERS = "shop1 jsmith hunter2 sales info\nbob - - bob\n"
NIGHT = WAIT_DELAY + 2 * START_TIMEOUT  # a mailwait's lines, on a loaded machine


class World:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.procs = []
        subprocess.call(["rm", "-rf", self.work])
        os.makedirs(self.work)
        self.store = os.path.join(self.work, "registry.db")
        self.base = dict(os.environ, TZ="UTC", TOLVANE_REGISTRY=self.store)
        self.holds = os.path.join(self.work, "holds")
        os.mkdir(self.holds)
        if not args.private_shm:
            self.remove_semaphores()

    def command(self, name, args):
        if name.startswith("peer"):
            return [sys.executable, os.path.join(HERE, "peer.py")] + list(args)
        return [getattr(self.args, name)] + list(args)

    def env(self, extra):
        return dict(self.base, **(extra or {}))

    def start(self, name, args):
        return Proc(self, name, args)

    def run(self, name, args):
        proc = Proc(self, name, args)
        rc = proc.finish(START_TIMEOUT)
        return rc, proc.output()

    def hold_dir(self, name):
        """The folder of a peer started with --hold: run N ends its work when
        the case makes goN there."""
        path = os.path.join(self.holds, name)
        os.makedirs(path, exist_ok=True)
        return path

    def release_run(self, run, name="post"):
        open(os.path.join(self.hold_dir(name), "go%d" % run), "w").close()

    def kick(self, want=KICKED):
        rc, out = self.run("mailkick", [])
        check(rc == 0 and out == want, "mailkick: %d %r, wanted %r" % (rc, out, want))

    def install_store(self, values=(("Version", "1 0 0"),)):
        """A store as a service's installer makes it: the schema file, then
        the values written through the view, by the peer."""
        rc, out = self.run("peer-write", ["write", self.store]
                           + ["%s=%s" % v for v in values])
        check(rc == 0, "peer write: %d %r" % (rc, out))

    def load_users(self, install=True):
        if install:
            self.install_store()
        users = os.path.join(self.work, "users.txt")
        with open(users, "w") as f:
            f.write(USERS)
        rc, out = self.run("mbxload", [users])
        check(out == "Version 1.00\n2 entries made (0 removed)\n", "mbxload: %r" % out)

    def start_post(self, *options):
        service = self.start("peer-post", ["post", "--hold", self.hold_dir("post")]
                             + list(options))
        service.wait_line("POST peer waiting for kicks\n", START_TIMEOUT)
        return service

    def stop(self, service):
        service.terminate()
        check(service.finish(START_TIMEOUT) == 0, "the peer did not stop:\n" + service.output())

    def remove_semaphores(self):
        for name in ("PostSignalStart", "PostSignalDone", "SmtpSignalDone"):
            try:
                os.unlink(peer.Semaphore.path(name))
            except FileNotFoundError:
                pass

    def close(self, failed):
        e2e.end_procs(self.procs, failed)
        if not self.args.private_shm:
            self.remove_semaphores()
        if not failed:
            subprocess.call(["rm", "-rf", self.work])


def holds_lock(pid, name):
    """Whether process `pid` holds a flock on the semaphore `name`'s file, as
    /proc/locks shows it: how a case knows that mailwait waits on it."""
    try:
        inode = os.stat(peer.Semaphore.path(name)).st_ino
    except FileNotFoundError:
        return False
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" in fields:
                continue
            if fields[1] == "FLOCK" and fields[4] == str(pid) and \
                    fields[5].rsplit(":", 1)[-1] == str(inode):
                return True
    return False


def wait_for_hold(proc, name, lines, timeout):
    """Waits until mailwait, which has printed `lines` lines, holds `name`:
    it then waits on it. A line more means the wait is already over."""
    deadline = time.monotonic() + timeout
    while not holds_lock(proc.popen.pid, name):
        check(len(proc.lines) <= lines, "mailwait's wait on %s ended at once:\n%s"
              % (name, proc.output()))
        check(time.monotonic() < deadline and proc.popen.poll() is None,
              "mailwait did not come to wait on %s:\n%s" % (name, proc.output()))
        time.sleep(0.1)


def semaphore_value(name):
    sem = peer.Semaphore.open(name)
    try:
        return sem.value()
    finally:
        sem.close()


# --- cases -----------------------------------------------------------------

def case_night_two(world):
    # Night 1: mailwait gives up before the run ends, and the run's set is
    # left in the done event that the service keeps. Night 2 must report
    # POST completed when tonight's run ends, not at once on night 1's set.
    world.load_users()
    service = world.start_post()
    night1 = world.start("mailwait", ["--timeout", "1"])
    world.kick()
    service.wait_line("POST run 1: 2 mailboxes: shop1 bob\n", START_TIMEOUT)
    lines = night1.wait_lines(3, NIGHT)
    parse_stamp(lines[1][1], POST_TIMED_OUT)
    world.release_run(1)
    service.wait_line("POST run 1 done\n", START_TIMEOUT)
    check(semaphore_value("PostSignalDone") == 1, "night 1's set is not kept: the case shows nothing")

    night2 = world.start("mailwait", ["--timeout", "120"])
    world.kick()
    service.wait_line("POST run 2: 2 mailboxes: shop1 bob\n", START_TIMEOUT)
    wait_for_hold(night2, "PostSignalDone", 1, NIGHT)
    time.sleep(2)  # a stale set would end the wait at once: give it the chance
    check(len(night2.lines) == 1, "night 2's POST wait ended before its run:\n" + night2.output())
    released = time.monotonic()
    world.release_run(2)
    lines = night2.wait_lines(2, START_TIMEOUT)
    parse_stamp(lines[1][1], POST_LINE)
    check(lines[1][0] >= released, "POST completed before tonight's run ended")
    world.stop(service)


def case_timer_smtp(world):
    # A timer SMTP run sets a done semaphore that no one holds (left behind
    # by a mailwait that was killed, or by a service that made it and ended):
    # that set ends no later SMTP wait; the first timer run after the POST
    # wait does.
    world.load_users()
    peer.Semaphore.open("SmtpSignalDone", create=True).close()
    smtp = world.start("peer-smtp", ["smtp", "--hold", world.hold_dir("smtp")])
    world.release_run(1, "smtp")
    smtp.wait_line("SMTP run 1 done: set\n", START_TIMEOUT)
    check(semaphore_value("SmtpSignalDone") == 1, "the timer run set nothing: the case shows nothing")

    service = world.start_post()
    wait = world.start("mailwait", ["--timeout", "120"])
    world.kick()
    world.release_run(1)
    service.wait_line("POST run 1 done\n", START_TIMEOUT)
    wait_for_hold(wait, "SmtpSignalDone", 2, NIGHT)
    parse_stamp(wait.lines[1][1], POST_LINE)
    time.sleep(2)  # the old set would end the wait at once: give it the chance
    check(len(wait.lines) == 2, "an old timer set ended the SMTP wait:\n" + wait.output())
    released = time.monotonic()
    world.release_run(2, "smtp")
    smtp.wait_line("SMTP run 2 done: set\n", START_TIMEOUT)
    lines = wait.wait_lines(3, START_TIMEOUT)
    parse_stamp(lines[2][1], SMTP_LINE)
    check(lines[2][0] >= released, "SMTP completed before the timer run")
    check(wait.finish(START_TIMEOUT) == 0, "mailwait exit status")
    world.stop(smtp)
    world.stop(service)


def case_two_services(world):
    # A restart that overlaps the old service: stopping the first leaves the
    # start semaphore to the second, which mailkick still reaches; stopping
    # the second removes it.
    world.load_users()
    first = world.start_post()
    second = world.start_post()
    world.stop(first)
    check(first.output().endswith("POST peer stopped after 0 runs\n"), first.output())
    check(os.path.exists(peer.Semaphore.path("PostSignalStart")),
          "stopping one service removed /PostSignalStart while the other runs")
    world.kick()
    world.release_run(1)
    second.wait_line("POST run 1 done\n", START_TIMEOUT)
    world.stop(second)
    check(not os.path.exists(peer.Semaphore.path("PostSignalStart")),
          "/PostSignalStart left after the last service stopped")
    world.kick(NOT_RUNNING)


def case_killed_kick(world):
    # A POST service killed with a kick pending leaves it in the start
    # semaphore; the next service takes the semaphores over without that
    # kick, and without a done set that no mailwait took.
    world.load_users()
    first = world.start_post()
    world.kick()
    first.wait_line("POST run 1: 2 mailboxes: shop1 bob\n", START_TIMEOUT)
    world.kick()
    check(semaphore_value("PostSignalStart") == 1, "no pending kick: the case shows nothing")
    first.kill()
    # As if the killed service's last run had set its done event too.
    done = peer.Semaphore.open("PostSignalDone")
    done.set()
    done.close()
    second = world.start_post()
    check(semaphore_value("PostSignalStart") == 0, "the kick of a service that is gone stayed")
    check(semaphore_value("PostSignalDone") == 0, "the done set of a service that is gone stayed")
    check(second.output() == "POST peer dropped 1 kick left for a service that is gone\n"
          "POST peer waiting for kicks\n", second.output())
    world.kick()
    world.release_run(1)
    second.wait_line("POST run 1 done\n", START_TIMEOUT)
    world.stop(second)
    check(second.output().endswith("POST peer stopped after 1 run\n"), second.output())


def case_stopped_run(world):
    # A service stopped in the middle of a run sets no done event: the
    # mailwait that waits for that run times out, not "completed".
    world.load_users()
    service = world.start_post()
    wait = world.start("mailwait", ["--timeout", "5"])
    world.kick()
    service.wait_line("POST run 1: 2 mailboxes: shop1 bob\n", START_TIMEOUT)
    wait_for_hold(wait, "PostSignalDone", 1, NIGHT)
    world.stop(service)
    check(service.output().endswith("POST run 1 stopped\nPOST peer stopped after 1 run\n"),
          service.output())
    lines = wait.wait_lines(3, START_TIMEOUT)
    parse_stamp(lines[1][1], POST_TIMED_OUT)
    parse_stamp(lines[2][1], SMTP_TIMED_OUT)


def case_absurd_count(world):
    # Headers whose count is far past the slots, or below 0, or written with
    # runs of blanks: the reader bounds its reads by the names it lists, and
    # reads the count as mbxload does.
    slots = (("M0", "Psales shop1"), ("m1", "Pbob bob"))
    table = (
        ("1 0 2147483647", "Version 1 0: 2147483647 slots claimed, 2 held\n", 2),
        ("1 0 99999999999", "Version 1 0: 2147483647 slots claimed, 2 held\n", 2),
        ("1 0 -5", "Version 1 0: -5 slots claimed, 2 held\n", 0),
        ("\t 1 \t 0   1x", "Version 1 0: 1 slots claimed, 2 held\n", 1),
    )
    for header, first, count in table:
        subprocess.call(["rm", "-f", world.store, world.store + "-wal", world.store + "-shm"])
        world.install_store((("Version", header),) + slots)
        rc, out = world.run("peer-read", ["read"])
        want = first + "".join("M%d %s\n" % (i, t) for i, (_, t) in enumerate(slots[:count]))
        check(rc == 0 and out == want, "reader under %r: %d %r" % (header, rc, out))


def case_store_writer(world):
    # A writer that cannot set SQLITE_FCNTL_PERSIST_WAL keeps -wal and -shm
    # as the contract says, and the store it made takes a load.
    world.install_store()
    for suffix in ("-wal", "-shm"):
        check(os.path.exists(world.store + suffix), "no %s after the peer made the store" % suffix)
    world.load_users(install=False)
    world.install_store((("M5", "Pfar far"),))
    for suffix in ("-wal", "-shm"):
        check(os.path.exists(world.store + suffix), "the peer's write removed " + suffix)
    rc, out = world.run("peer-read", ["read"])
    check(out == "Version 1 0: 2 slots claimed, 6 held\nM0 Psales,info shop1,jsmith,hunter2\n"
          "M1 Pbob bob\n", "reader: %r" % out)


def case_store_by_view(world):
    # A store made from the schema file and filled through the view, as the
    # contract allows, is read by --check and --export.
    world.install_store((("Version", "1 0 2"), ("M0", "Psales shop1"), ("M1", "Pbob bob")))
    users = os.path.join(world.work, "users.txt")
    with open(users, "w") as f:
        f.write(USERS)
    rc, out = world.run("mbxload", ["--check", users])
    check(rc == 0 and out == "Version 1.00\n2 entries would be made (0 removed)\n",
          "--check: %d %r" % (rc, out))
    rc, out = world.run("mbxload", ["--export"])
    check(rc == 0 and out == "shop1 - - sales\nbob - - bob\n", "--export: %d %r" % (rc, out))


CASES = {name[5:]: f for name, f in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--private-shm", action="store_true")
    for program in ("mailwait", "mailkick", "mbxload"):
        parser.add_argument("--" + program, required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()

    if args.private_shm:
        e2e.in_private_shm()
    return e2e.run_case(args.case, lambda: World(args), CASES[args.case])


if __name__ == "__main__":
    sys.exit(main())
