#!/usr/bin/env python3
"""End-to-end tests of the real mbxload, mailkick and mailwait of the Windows
build, under Wine, beside a POST service, an SMTP service and a store reader
of the tests' own (peer.c), written from the services' contract alone.

Each case runs in a Wine prefix of its own, as the signal tests' cases do,
and uses their driver's World and Proc.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "signal"))
import signal_e2e as e2e  # noqa: E402
from signal_e2e import (KICKED, NOT_RUNNING, POST_LINE, SMTP_LINE, SMTP_TIMED_OUT,  # noqa: E402
                        START_TIMEOUT, WAIT_DELAY, SLACK, USERS, SHOWN, Failure, Proc, World,
                        check, parse_stamp)

MAILBOXES = "2 mailboxes: shop1 bob\n"
READY = "POST service waiting for kicks\n"


def start_post(world, args=()):
    service = Proc(world, "peer", ["post"] + list(args))
    service.wait_line(READY, START_TIMEOUT)
    return service


def kick(world):
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))


def start_wait(world, args=()):
    wait = Proc(world, "mailwait", list(args))
    (started, _), = wait.wait_lines(1, START_TIMEOUT)
    return wait, started


def finish_wait(wait, smtp_pattern=SMTP_LINE):
    """The two waits' lines, once mailwait has ended: POST completed, then
    the SMTP line of `smtp_pattern`."""
    lines = wait.wait_lines(3, 2 * WAIT_DELAY + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    parse_stamp(lines[1][1], POST_LINE)
    parse_stamp(lines[2][1], smtp_pattern)
    return lines


def case_stale_set(world):
    # An earlier night's run ended with no mailwait waiting and left its set
    # in the done event that the service keeps. Tonight's run outlasts
    # mailwait's sleep: the service cleared the old set as the run began,
    # so the POST wait ends with tonight's run, not when the sleep ends.
    work = 30
    world.load_store()
    service = start_post(world, ["--work", "0,%d" % work])
    kick(world)
    service.wait_line("POST run 1 done\n", START_TIMEOUT)
    Proc(world, "peer", ["smtp", "--every", "1"])
    wait, started = start_wait(world, ["-t", "60"])
    kick(world)
    begun = service.wait_line("POST run 2 begins\n", START_TIMEOUT)
    check(begun < started + WAIT_DELAY - 5, "tonight's run began too late to show anything")
    lines = finish_wait(wait)
    check(lines[1][0] >= begun + work - SLACK,
          "the POST wait ended %.2f s after tonight's run began, before the run's end"
          % (lines[1][0] - begun))
    check("POST run 2: " + MAILBOXES in service.output(), "run 2 read:\n" + service.output())


def case_timer_set(world):
    # The SMTP service on a timer ends a run during tonight's POST wait,
    # when no mailwait waits for SMTP: it opens the done event only to set
    # it, finds none, and the set goes. No SMTP run follows the POST run, so
    # the SMTP wait times out rather than ending at once.
    limit = 3
    start_post(world)
    wait, started = start_wait(world, ["-t", str(limit)])
    smtp = Proc(world, "peer", ["smtp", "--every", "1", "--runs", "1"])
    ran = smtp.wait_line("SMTP service idle\n", START_TIMEOUT)
    kick(world)
    lines = finish_wait(wait, SMTP_TIMED_OUT)
    check(ran < lines[1][0], "the SMTP run came after the POST wait: the case shows nothing")
    check("SMTP run 1 done, no event - error 2\n" in smtp.output(),
          "the SMTP run found an event to set:\n" + smtp.output())
    check(lines[2][0] - lines[1][0] >= limit - SLACK,
          "SMTP gave up %.2f s after POST" % (lines[2][0] - lines[1][0]))


def case_access_lists(world):
    # A service under the local system account. Given the access list such
    # a service gets by default, its start event admits no kick from an
    # administrator: the contract's list for it is what mailkick needs.
    service = start_post(world, ["--default-acl", "--default-start-acl"])
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == "Failed to create event with 5\n", "mailkick: %d %r" % (rc, out))
    service.kill()
    # Its objects went with it once the start event is gone.
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == NOT_RUNNING, "mailkick after the service ended: %d %r" % (rc, out))

    # With the contract's list on the start event and the default on its
    # done event and on the load mutex it made, an administrator's load, the
    # readers, the kick and the wait all work.
    rc, out, _ = world.run("mailsvc", ["install"], START_TIMEOUT)
    check(rc == 0, "install: %d %r" % (rc, out))
    service = start_post(world, ["--default-acl"])
    users = os.path.join(world.work, "users.txt")
    with open(users, "w") as f:
        f.write(USERS)
    rc, out, _ = world.run("mbxload", [users], START_TIMEOUT)
    check(out == "Version 1.00\n2 entries made (0 removed)\n", "mbxload: %r" % out)
    rc, out, _ = world.run("mailsvc", ["show"], START_TIMEOUT)
    check(rc == 0 and out == SHOWN, "mailsvc show: %d %r" % (rc, out))
    Proc(world, "peer", ["smtp", "--every", "1"])
    wait, _ = start_wait(world, ["-t", "60"])
    kick(world)
    service.wait_line("POST run 1: " + MAILBOXES, START_TIMEOUT)
    finish_wait(wait)


def case_short_run(world):
    # A run of 5 s, kicked as mailwait starts, ends long before mailwait
    # makes its done events: the set waits in the done event that the POST
    # service keeps, and the POST wait ends as soon as the sleep is over.
    # The load and the readers take the load mutex that the service made
    # with the contract's access list.
    service = start_post(world, ["--work", "5"])
    world.load_store()
    rc, out, _ = world.run("peer", ["read"], START_TIMEOUT)
    check(rc == 0 and out == "read: " + MAILBOXES, "peer read: %d %r" % (rc, out))
    Proc(world, "peer", ["smtp", "--every", "1"])
    wait, started = start_wait(world, ["-t", "60"])
    kick(world)
    done = service.wait_line("POST run 1 done\n", START_TIMEOUT)
    check(done < started + WAIT_DELAY - 2, "the run ended too late to show anything")
    lines = finish_wait(wait)
    check(lines[1][0] - started <= WAIT_DELAY + 15,
          "the POST wait ended %.2f s after the start line, not at once after the sleep"
          % (lines[1][0] - started))


CASES = {
    "stale_set": case_stale_set,
    "timer_set": case_timer_set,
    "access_lists": case_access_lists,
    "short_run": case_short_run,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True, help="wine-run.sh of the windows build")
    parser.add_argument("--work", required=True, help="a folder of the case's own")
    for program in ("mailwait", "mailkick", "mailsvc", "mbxload", "peer"):
        parser.add_argument("--" + program, required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    args.build = "windows"
    args.private_shm = False

    return e2e.run_case(args.case, lambda: World(args, True), CASES[args.case])


if __name__ == "__main__":
    sys.exit(main())
