#!/usr/bin/env python3
"""End-to-end tests of mailkick and mailwait: the real programs of one build,
with their real 5 and 30 second delays, against the mailsvc stand-in
services.

Each case sets up its own world so that cases can run side by side:
  native   a private /dev/shm (a mount namespace with a tmpfs of its own) when
           --private-shm is given, so the semaphores of one case are invisible
           to every other; otherwise the machine's /dev/shm, and CTest must
           keep the cases apart. A store file of its own in either case.
  windows  a Wine prefix of its own for every case that uses events, since
           Wine's event names are shared by a whole prefix; the zones case,
           which makes no event, runs in the build's prefix.

Every process started is killed when the case ends, pass or fail.
"""

import argparse
import datetime
import errno
import functools
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

NAMES = ("PostSignalStart", "PostSignalDone", "SmtpSignalDone")
KICKED = "Kicked post service\n"
NOT_RUNNING = "The POST service is not currently running\n"
USERS = "shop1 jsmith hunter2 sales info\nbob - - bob\n"
SHOWN = ('Version "1 0 2": major 1, minor 0, 2 slots\n'
         "M0 P mailbox shop1 user jsmith password ******** aliases sales,info\n"
         "M1 P mailbox bob aliases bob\n")
USERS_SEEN = "POST run {run}: 2 mailboxes: shop1 bob\n"

DAYS = ("Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
STAMP = re.compile(r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat), ([1-9]|[12][0-9]|3[01]) "
                   r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9]|[1-9][0-9]) "
                   r"([01][0-9]|2[0-3]):([0-5][0-9]):([0-5][0-9]) GMT[-+][0-9][0-9]:[0-5][0-9]")
START_LINE = re.compile(r"Wait for POST/SMTP started at (" + STAMP.pattern + ")\n")
POST_LINE = re.compile(r"Wait for POST completed at (" + STAMP.pattern + ")\n")
SMTP_LINE = re.compile(r"Wait for SMTP completed at (" + STAMP.pattern + ")\n")
POST_TIMED_OUT = re.compile(r"Wait for POST timed out at (" + STAMP.pattern + ")\n")
SMTP_TIMED_OUT = re.compile(r"Wait for SMTP timed out at (" + STAMP.pattern + ")\n")
TIMEOUT_RANGE = ": give whole seconds from 1 to 86400\n"

# (TZ, zone text): the base offset, never the daylight one. Between them the
# northern and the southern zones have daylight saving time on every day of
# the year; two are not whole hours.
ZONES = (
    ("UTC", "GMT-00:00"),
    ("Europe/London", "GMT-00:00"),
    ("America/New_York", "GMT-05:00"),
    ("America/St_Johns", "GMT-03:30"),
    ("Asia/Kolkata", "GMT+05:30"),
    ("Australia/Sydney", "GMT+10:00"),
    ("Australia/Adelaide", "GMT+09:30"),
)

# Generous bounds for a loaded 2-core machine running Wine; the cases wait for
# events, not for time, wherever they can.
START_TIMEOUT = 60.0
KICK_DELAY = 5.0
WAIT_DELAY = 30.0
CASE_LIMIT = 170  # seconds; CTest's own limit is above it
SLACK = 0.2  # clock and scheduling granularity below the programs' own delays


class Failure(Exception):
    pass


class Skip(Exception):
    """The case cannot run on this machine; the driver exits with SKIPPED."""


SKIPPED = 77  # the exit status that CTest counts as a skip


def check(condition, message):
    if not condition:
        raise Failure(message)


class Proc:
    """A program of the build, its standard output read line by line as it
    arrives, each line with the time it was read."""

    def __init__(self, world, name, args, env=None, umask=None, prefix=()):
        self.name = name
        self.args = list(args)
        self.lines = []  # (monotonic time, text with "\n")
        self.cond = threading.Condition()
        self.done = False
        self.stderr = open(os.path.join(world.work, "%s-%d.err" % (name, len(world.procs))), "w+b")
        self.started = time.monotonic()
        command = list(prefix) + world.command(name, args)
        if umask is not None:
            command = ["sh", "-c", "umask %o && exec \"$@\"" % umask, "sh"] + command
        self.popen = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=self.stderr, env=world.env(env), start_new_session=True)
        world.procs.append(self)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.popen.stdout.readline, b""):
            now = time.monotonic()
            # A Windows console program in text mode ends its lines with \r\n.
            text = raw.decode("latin-1").replace("\r\n", "\n")
            with self.cond:
                self.lines.append((now, text))
                self.cond.notify_all()
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def output(self):
        with self.cond:
            return "".join(text for _, text in self.lines)

    def wait_lines(self, count, timeout):
        """Waits until `count` lines have arrived; returns them as (time, text)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.lines) < count and not self.done:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            check(len(self.lines) >= count,
                  "%s: %d lines after %.0f s, wanted %d; output so far:\n%s"
                  % (self.name, len(self.lines), timeout, count,
                     "".join(text for _, text in self.lines)))
            return list(self.lines[:count])

    def wait_line(self, text, timeout):
        """Waits for a line equal to `text`; returns the time it arrived."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for when, line in self.lines:
                    if line == text:
                        return when
                left = deadline - time.monotonic()
                check(left > 0 and not self.done,
                      "%s: no line %r within %.0f s; output:\n%s"
                      % (self.name, text, timeout, "".join(t for _, t in self.lines)))
                self.cond.wait(left)

    def finish(self, timeout):
        """Waits for the program to end; returns its exit status."""
        try:
            rc = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end within %.0f s; output:\n%s"
                          % (self.name, timeout, self.output()))
        self.reader.join(5)
        return rc

    def terminate(self):
        self.popen.send_signal(signal.SIGTERM)

    def kill(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.popen.wait()

    def diagnostics(self):
        self.stderr.seek(0)
        err = self.stderr.read().decode("latin-1")
        lines = self.output().splitlines(True)
        if len(lines) > 40:
            lines = lines[:20] + ["[... %d lines ...]\n" % (len(lines) - 40)] + lines[-20:]
        return "--- %s %s (status %s)\nstdout:\n%sstderr:\n%s\n" % (
            self.name, " ".join(self.args), self.popen.poll(), "".join(lines) or "(none)\n",
            err[-4000:] if err.strip() else "(none)")


class World:
    """One case's programs, store and event name space."""

    def __init__(self, args, own_events):
        self.args = args
        self.work = args.work
        self.procs = []
        self.windows = args.build == "windows"
        self.prefix = None
        self.base_env = dict(os.environ)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.base_env["TZ"] = "UTC"
        if self.windows:
            if own_events:
                self.prefix = os.path.join(self.work, "prefix")
                self.base_env["WINEPREFIX"] = self.prefix
                try:
                    self.runner("--start")
                except Failure:
                    self.close(True)
                    raise
        else:
            self.base_env["TOLVANE_REGISTRY"] = os.path.join(self.work, "registry.db")
            if own_events and not args.private_shm:
                self.remove_semaphores()

    def runner(self, option):
        done = subprocess.run([self.args.runner, option], env=self.base_env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        check(done.returncode == 0, "%s %s failed with %d\nstdout:\n%s\nstderr:\n%s"
              % (self.args.runner, option, done.returncode,
                 done.stdout.decode("latin-1"), done.stderr.decode("latin-1")))

    def command(self, name, args):
        # Wine's own programs, such as reg, by their bare names.
        program = getattr(self.args, name, None) or name
        return ([self.args.runner] if self.windows else []) + [program] + list(args)

    def env(self, extra):
        env = dict(self.base_env)
        env.update(extra or {})
        return env

    def run(self, name, args, timeout, env=None):
        """Runs a program to its end; returns (status, output, seconds taken)."""
        proc = Proc(self, name, args, env)
        rc = proc.finish(timeout)
        return rc, proc.output(), proc.lines[-1][0] - proc.started if proc.lines else None

    def event_name(self, name):
        """The name of the services' event `name` as a peer in the global name
        space writes it: on Windows the tools' events are there, where a
        service in session 0 sees them under the bare name."""
        return "Global\\" + name if self.windows else name

    def semaphore_exists(self, name):
        return os.path.exists("/dev/shm/sem." + name)

    def remove_semaphores(self):
        for name in NAMES:
            path = "/dev/shm/sem." + name
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)  # a squatter of our own
            elif os.path.lexists(path):
                os.unlink(path)

    def check_done_event(self, name, timeout):
        """Waits for mailwait to make the done event `name`, then checks that
        only the running user (and local system, or root) may use it, and
        that those two may do everything with it."""
        if self.windows:
            rc, out, _ = self.run("eventtool", ["acl", self.event_name(name), str(int(timeout))],
                                  timeout + 30)
            lines = out.splitlines()
            check(rc == 0 and lines and lines[0].startswith("user S-"),
                  "eventtool acl %s: %d %r" % (name, rc, out))
            user = lines[0].split()[1]
            entries = {}
            for line in lines[1:]:
                m = re.fullmatch(r"allow (S-[0-9-]+) 0x([0-9a-f]{8}) flags 0", line)
                check(m is not None, "%s: unexpected access list entry %r" % (name, line))
                entries[m.group(1)] = int(m.group(2), 16)
            check(sorted(entries) == sorted([user, "S-1-5-18"]) and len(lines) == 3,
                  "%s admits %s, not exactly the user %s and S-1-5-18"
                  % (name, lines[1:], user))
            for sid, mask in entries.items():
                # EVENT_ALL_ACCESS: a service may create the event again.
                check(mask == 0x001f0003, "%s: %s has rights 0x%08x, not every right"
                      % (name, sid, mask))
            return
        path = "/dev/shm/sem." + name
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            check(time.monotonic() < deadline, "mailwait made no %s within %.0f s" % (path, timeout))
            time.sleep(0.1)
        st = os.stat(path)
        check(st.st_mode & 0o7777 == 0o600 and st.st_uid == os.getuid(),
              "%s has mode %o, owner %d" % (path, st.st_mode & 0o7777, st.st_uid))

    def close(self, failed):
        end_procs(self.procs, failed)
        if self.windows and self.prefix:
            subprocess.call([self.args.runner, "--stop"], env=self.base_env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
            self.kill_prefix_leftovers()
        elif not self.windows and not self.args.private_shm:
            self.remove_semaphores()
        if not failed:
            shutil.rmtree(self.work, ignore_errors=True)

    def kill_prefix_leftovers(self):
        """Ends whatever still runs for this case's prefix once it is stopped:
        a server that missed the stop would outlive the case."""
        mark = ("WINEPREFIX=" + self.prefix).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                os.kill(int(pid), signal.SIGKILL)
                print("killed %s, left running in the prefix" % pid)
            except OSError:
                pass
        shutil.rmtree(self.prefix, ignore_errors=True)

    def load_store(self, install=()):
        """Installs the store (with `install`'s options), loads USERS into it
        and checks that the services read them."""
        rc, out, _ = self.run("mailsvc", ["install"] + list(install), START_TIMEOUT)
        check(rc == 0 and out == 'Store installed: Version "1 0 0"\n', "install: %d %r" % (rc, out))
        users = os.path.join(self.work, "users.txt")
        with open(users, "w") as f:
            f.write(USERS)
        # Wine maps the Unix path to a drive of its own.
        rc, out, _ = self.run("mbxload", [users], START_TIMEOUT)
        check(out == "Version 1.00\n2 entries made (0 removed)\n", "mbxload: %r" % out)
        rc, out, _ = self.run("mailsvc", ["show"], START_TIMEOUT)
        check(rc == 0 and out == SHOWN, "mailsvc show: %d %r" % (rc, out))

    def start_service(self, args):
        service = Proc(self, "mailsvc", args)
        ready = ("POST and SMTP services" if args[0] == "services" else "POST service")
        service.wait_line(ready + " waiting for kicks\n", START_TIMEOUT)
        if not self.windows:
            check(self.semaphore_exists("PostSignalStart"), "no /PostSignalStart while running")
        return service

    def stop_service(self, service, runs):
        """Stops a service that must have made exactly `runs` runs by now."""
        time.sleep(2)
        check("POST run %d:" % (runs + 1) not in service.output(),
              "an extra run:\n" + service.output())
        if self.windows:
            # No console to send Ctrl-C to under Wine.
            service.kill()
            return
        service.terminate()
        check(service.finish(10) == 0, "mailsvc did not stop cleanly")
        kind = service.lines[0][1].split(" waiting")[0]
        last = service.lines[-1][1]
        check(last == "%s stopped after %d run%s\n" % (kind, runs, "" if runs == 1 else "s"),
              "mailsvc's last line: %r" % last)
        check(not self.semaphore_exists("PostSignalStart"), "/PostSignalStart left behind")


def parse_stamp(line, pattern):
    m = pattern.fullmatch(line)
    check(m is not None, "not a well-formed line: %r" % line)
    return m.group(1)


def check_stamp(stamp, before, after, zone):
    """The clock part is UTC, taken between `before` and `after`; the zone
    part is `zone`."""
    check(stamp.endswith(" " + zone), "zone of %r is not %s" % (stamp, zone))
    shown = stamp[:-len(zone) - 1]
    moment = before.replace(microsecond=0) - datetime.timedelta(seconds=1)
    candidates = []
    while moment <= after + datetime.timedelta(seconds=1):
        candidates.append("%s, %d %s %d %02d:%02d:%02d" % (
            DAYS[(moment.weekday() + 1) % 7], moment.day, MONTHS[moment.month - 1],
            (moment.year - 1900) % 100, moment.hour, moment.minute, moment.second))
        moment += datetime.timedelta(seconds=1)
    check(shown in candidates, "stamp %r is not a UTC time between %s and %s"
          % (stamp, before.isoformat(), after.isoformat()))


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


# --- cases ---------------------------------------------------------------

def case_kick_no_service(world):
    rc, out, took = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0, "mailkick exit status %d" % rc)
    check(out == NOT_RUNNING, "mailkick printed %r" % out)
    check(took >= KICK_DELAY - SLACK, "the line came after %.2f s, before the 5 s delay" % took)


def case_kick_running(world):
    world.load_store()
    service = world.start_service(["post", "--runs", "1"])
    rc, out, took = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))
    check(took >= KICK_DELAY - SLACK, "kicked after %.2f s" % took)
    check(service.finish(START_TIMEOUT) == 0, "mailsvc failed")
    check(service.output() == "POST service waiting for kicks\n" + USERS_SEEN.format(run=1)
          + "POST run 1 done\nPOST service stopped after 1 run\n",
          "mailsvc printed:\n" + service.output())
    # Once the service has stopped, its start event is gone, here as on
    # Windows: mailkick finds no service.
    if not world.windows:
        check(not world.semaphore_exists("PostSignalStart"), "/PostSignalStart left behind")
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == NOT_RUNNING, "mailkick after the service stopped: %r" % out)


def case_kick_twice(world):
    # Each POST run takes long enough for more kicks to land while one runs:
    # they set an event that is already set, and one more run follows. They
    # start together, as from batch jobs started at the same time, and so set
    # the event at nearly the same instant: one set must be left, not three.
    work = 12
    service = world.start_service(["post", "--work", str(work)])
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(out == KICKED, "first mailkick: %r" % out)
    service.wait_lines(2, START_TIMEOUT)
    kicks = [Proc(world, "mailkick", []) for _ in range(3)]
    for kick in kicks:
        rc = kick.finish(START_TIMEOUT)
        check(rc == 0, "mailkick exit status %d" % rc)
        check(kick.output() == KICKED, "mailkick during a run: %r" % kick.output())
    check("POST run 1 done\n" not in service.output(),
          "the run ended before both kicks landed; output:\n" + service.output())
    service.wait_line("POST run 2 done\n", 2 * work + START_TIMEOUT)
    world.stop_service(service, 2)


def case_kick_dead_service(world):
    # A POST service that was killed is not running, though on POSIX its
    # start semaphore stays behind; a service started again is kicked as ever.
    service = world.start_service(["post"])
    service.kill()
    if not world.windows:
        check(world.semaphore_exists("PostSignalStart"),
              "the killed service left no /PostSignalStart: the case shows nothing")
    rc, out, took = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == NOT_RUNNING, "mailkick after the service was killed: %d %r"
          % (rc, out))
    check(took >= KICK_DELAY - SLACK, "the line came after %.2f s" % took)
    world.load_store()
    service = world.start_service(["post", "--runs", "1"])
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick of the service started again: %r" % out)
    check(service.finish(START_TIMEOUT) == 0, "mailsvc failed:\n" + service.output())
    check(USERS_SEEN.format(run=1) in service.output(), "no run:\n" + service.output())


def case_full_wait(world):
    world.load_store()
    # Not --runs 1: on Windows an event goes with its last handle, and the SMTP
    # set would be lost if the service ended before mailwait opened the event.
    service = world.start_service(["services"])
    zone = {"TZ": "Asia/Kolkata"}  # local time far from UTC: the clock must stay UTC
    before = utcnow()
    wait = Proc(world, "mailwait", [], zone)
    (started, line), = wait.wait_lines(1, START_TIMEOUT)
    check_stamp(parse_stamp(line, START_LINE), before, utcnow(), "GMT+05:30")

    # Kicked so that the set lands after mailwait's 30 s sleep has ended.
    time.sleep(max(0.0, started + WAIT_DELAY - KICK_DELAY + 1 - time.monotonic()))
    kick_started = time.monotonic()
    kick = Proc(world, "mailkick", [])
    lines = wait.wait_lines(3, KICK_DELAY + START_TIMEOUT)
    after = utcnow()
    check(wait.finish(START_TIMEOUT) == 0, "mailwait exit status")
    check(kick.finish(START_TIMEOUT) == 0 and kick.output() == KICKED,
          "mailkick: %r" % kick.output())
    check(len(wait.lines) == 3, "mailwait printed more:\n" + wait.output())

    (post_at, post), (smtp_at, smtp) = lines[1], lines[2]
    check_stamp(parse_stamp(post, POST_LINE), before, after, "GMT+05:30")
    check_stamp(parse_stamp(smtp, SMTP_LINE), before, after, "GMT+05:30")
    check(post_at >= kick_started + KICK_DELAY - SLACK,
          "the POST wait ended %.2f s after the kick started, before its set"
          % (post_at - kick_started))
    check(smtp_at >= post_at, "SMTP line before POST line")
    # The service prints its line after setting the event, so mailwait may
    # print first.
    service.wait_line("SMTP run 1 done\n", START_TIMEOUT)
    check(service.output() == "POST and SMTP services waiting for kicks\n"
          + USERS_SEEN.format(run=1) + "POST run 1 done\nSMTP run 1 done\n",
          "mailsvc printed:\n" + service.output())
    world.stop_service(service, 1)


def case_done_preset(world):
    # The service runs, and sets both done events, while mailwait still
    # sleeps: the sets wait in the events the service holds, and both of
    # mailwait's waits end as soon as its 30 s sleep is over.
    service = world.start_service(["services"])
    wait = Proc(world, "mailwait", [])
    (started, _), = wait.wait_lines(1, START_TIMEOUT)
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(out == KICKED, "mailkick: %r" % out)
    service.wait_line("SMTP run 1 done\n", START_TIMEOUT)
    check(time.monotonic() < started + WAIT_DELAY - 2,
          "the service ran too late to come before mailwait's events")

    lines = wait.wait_lines(3, WAIT_DELAY + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0, "mailwait exit status")
    check(len(wait.lines) == 3, "mailwait printed more:\n" + wait.output())
    parse_stamp(lines[1][1], POST_LINE)
    parse_stamp(lines[2][1], SMTP_LINE)
    post_after = lines[1][0] - started
    check(WAIT_DELAY - SLACK <= post_after <= WAIT_DELAY + 15,
          "the POST wait ended %.2f s after the start line, not at once after the sleep"
          % post_after)
    world.stop_service(service, 1)


def case_zones(world):
    # The day's daylight state of each zone, as this machine's zoneinfo has it.
    in_dst = []
    saved = os.environ.get("TZ")
    for tz, _ in ZONES:
        os.environ["TZ"] = tz
        time.tzset()
        if time.localtime().tm_isdst > 0:
            in_dst.append(tz)
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()
    check(in_dst, "no zone of the table has daylight saving time today: is zoneinfo installed?")
    print("in daylight saving time today: " + ", ".join(in_dst))

    # The start line comes before the 30 s sleep; nothing is created before
    # it ends, so each mailwait is stopped as soon as its line is read.
    before = utcnow()
    waits = [(Proc(world, "mailwait", [], {"TZ": tz}), tz, zone) for tz, zone in ZONES]
    for proc, tz, zone in waits:
        (_, line), = proc.wait_lines(1, START_TIMEOUT)
        after = utcnow()
        proc.kill()
        try:
            check_stamp(parse_stamp(line, START_LINE), before, after, zone)
        except Failure as e:
            raise Failure("TZ=%s: %s" % (tz, e))


def case_done_security(world, create):
    # mailwait makes both done events itself, under a umask that would let
    # everyone in; the services then open them, or (`create`) create them
    # again, as a service may.
    services = ["--create"] if create else []
    wait = Proc(world, "mailwait", [], umask=0)
    wait.wait_lines(1, START_TIMEOUT)
    world.check_done_event("PostSignalDone", WAIT_DELAY + START_TIMEOUT)
    service = world.start_service(["post", "--runs", "1"] + services)
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(out == KICKED, "mailkick: %r" % out)
    parse_stamp(wait.wait_lines(2, START_TIMEOUT)[1][1], POST_LINE)
    check(service.finish(START_TIMEOUT) == 0, "mailsvc post failed")
    world.check_done_event("SmtpSignalDone", START_TIMEOUT)
    smtp = Proc(world, "mailsvc", ["smtp", "--every", "1", "--runs", "1"] + services)
    lines = wait.wait_lines(3, START_TIMEOUT)
    parse_stamp(lines[2][1], SMTP_LINE)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    check(smtp.finish(START_TIMEOUT) == 0, "mailsvc smtp failed")


# A POSIX semaphore made by another user: the user nobody, who makes it open
# to everyone and already set, then ends.
FOREIGN_SEMAPHORE = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
libc.umask(0)
if libc.sem_open(sys.argv[1].encode(), 0o100 | 0o200, 0o666, 1) in (None, 0, 2**64 - 1):
    sys.exit("sem_open: errno %d" % ctypes.get_errno())
"""


def squat_not_an_event(world, name):
    # Something that is not an event holds the name.
    if world.windows:
        squatter = Proc(world, "eventtool", ["squat", world.event_name(name), "300"])
        squatter.wait_line("holding %s\n" % world.event_name(name), START_TIMEOUT)
        return 6  # ERROR_INVALID_HANDLE: the name belongs to another kind of object
    os.mkdir("/dev/shm/sem." + name)
    return errno.EISDIR


def squat_foreign_event(world, name):
    # Another account made the event first, open to everyone and already set:
    # mailwait must not take that set for the end of a run.
    if world.windows:
        squatter = Proc(world, "eventtool", ["foreign", world.event_name(name), "300"])
        squatter.wait_line("holding %s\n" % world.event_name(name), START_TIMEOUT)
        return 5  # ERROR_ACCESS_DENIED
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        raise Skip("making a semaphore as the user nobody needs root and setpriv")
    rc = subprocess.call(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          sys.executable, "-c", FOREIGN_SEMAPHORE, "/" + name],
                         stdin=subprocess.DEVNULL)
    check(rc == 0, "the user nobody could not make /%s: %d" % (name, rc))
    st = os.stat("/dev/shm/sem." + name)
    check(st.st_uid != 0 and st.st_uid != os.geteuid(), "/%s is not another user's" % name)
    return errno.EACCES


def case_post_create_fails(world, squat):
    # The POST done event cannot be had: the POST phase fails with the
    # system's error, and the SMTP phase still waits.
    error = squat(world, "PostSignalDone")
    smtp = Proc(world, "mailsvc", ["smtp", "--every", "1"])
    smtp.wait_line("SMTP service running every 1 s\n", START_TIMEOUT)
    wait = Proc(world, "mailwait", [])
    lines = wait.wait_lines(3, WAIT_DELAY + 2 * START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0, "mailwait exit status")
    check(len(wait.lines) == 3, "mailwait printed more:\n" + wait.output())
    parse_stamp(lines[0][1], START_LINE)
    check(lines[1][1] == "Could not create post signal event - error %d\n" % error,
          "POST phase: %r" % lines[1][1])
    check(lines[1][0] - lines[0][0] >= WAIT_DELAY - SLACK, "the create came before the sleep ended")
    parse_stamp(lines[2][1], SMTP_LINE)
    if not world.windows:
        smtp.terminate()
        check(smtp.finish(10) == 0 and smtp.lines[-1][1].startswith("SMTP service stopped after "),
              "mailsvc smtp did not stop cleanly:\n" + smtp.output())


def case_night_after_set(world):
    # Run 1 ends while no mailwait waits (a night-1 mailwait that gave up,
    # or none), and the services, which keep their done events, hold its
    # sets. Tonight's run begins before mailwait's wait and ends after it has
    # begun: it clears the old sets as it begins, so both waits end with its
    # end, not at once after mailwait's sleep. Run 2 follows a kick that
    # lands during run 1, so that the case needs no sleep of its own.
    work = 15
    world.load_store()
    service = world.start_service(["services", "--work", str(work)])
    wait = Proc(world, "mailwait", [])
    (started, _), = wait.wait_lines(1, START_TIMEOUT)
    first = Proc(world, "mailkick", [])
    service.wait_line(USERS_SEEN.format(run=1), KICK_DELAY + START_TIMEOUT)
    second = Proc(world, "mailkick", [])
    for kick in (first, second):
        check(kick.finish(START_TIMEOUT) == 0 and kick.output() == KICKED,
              "mailkick: %r" % kick.output())
    check("POST run 1 done\n" not in service.output(),
          "run 1 ended before the second kick landed:\n" + service.output())
    service.wait_line("SMTP run 1 done\n", work + START_TIMEOUT)
    run2 = service.wait_line(USERS_SEEN.format(run=2), START_TIMEOUT)
    check(run2 < started + WAIT_DELAY,
          "run 2 began %.2f s after the start line, after the POST wait began: the case "
          "shows nothing" % (run2 - started))
    lines = wait.wait_lines(3, work + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    parse_stamp(lines[1][1], POST_LINE)
    parse_stamp(lines[2][1], SMTP_LINE)
    for (at, line) in lines[1:]:
        check(at >= run2 + work - SLACK, "%r came %.2f s after run 2 began, before it ended"
              % (line, at - run2))
    world.stop_service(service, 2)


def case_smtp_timer_set_left(world):
    # An SMTP service on a timer ends a run while no mailwait waits for it.
    # It keeps no done event, so that set goes; the SMTP wait, which begins
    # after the POST wait, ends with no run after it and gives up.
    # The timer starts first, so that its first run comes well before the
    # SMTP wait and its second well after it.
    every, limit = 25, 3
    service = world.start_service(["post"])
    smtp = Proc(world, "mailsvc", ["smtp", "--every", str(every)])
    smtp.wait_line("SMTP service running every %d s\n" % every, START_TIMEOUT)
    wait = Proc(world, "mailwait", ["-t", str(limit)])
    wait.wait_lines(1, START_TIMEOUT)
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))
    timer_run = smtp.wait_line("SMTP run 1 done\n", every + START_TIMEOUT)
    lines = wait.wait_lines(3, WAIT_DELAY + 2 * limit + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    check(timer_run < lines[1][0], "the timer's run came after the POST wait: the case shows "
          "nothing")
    check("SMTP run 2 done\n" not in smtp.output(),
          "the timer ran again within the SMTP wait: the case shows nothing")
    parse_stamp(lines[1][1], POST_LINE)
    parse_stamp(lines[2][1], SMTP_TIMED_OUT)
    if world.windows:
        smtp.kill()
    else:
        smtp.terminate()
        check(smtp.finish(10) == 0, "mailsvc smtp did not stop cleanly:\n" + smtp.output())
    world.stop_service(service, 1)


def case_huge_count(world):
    # A header whose count is far past the two slots the store holds: show
    # and a POST run read what is there and end at once, each saying so in
    # one line, where reading every index up to the count would take hours.
    world.load_store()
    rc, out, _ = world.run("mailsvc", ["install", "1", "0", "99999999999"], START_TIMEOUT)
    check(rc == 0 and out == 'Store installed: Version "1 0 99999999999" (was "1 0 2")\n',
          "install: %d %r" % (rc, out))
    claims = "the header claims 2147483647 slots, the store holds 2\n"
    rc, out, _ = world.run("mailsvc", ["show"], START_TIMEOUT)
    check(rc == 0 and out == 'Version "1 0 99999999999": major 1, minor 0, 2147483647 slots\n'
          + SHOWN.split("\n", 1)[1] + "T" + claims[1:], "mailsvc show: %d %r" % (rc, out))
    service = world.start_service(["post", "--runs", "1"])
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))
    check(service.finish(START_TIMEOUT) == 0, "mailsvc failed:\n" + service.output())
    check(service.output() == "POST service waiting for kicks\n" + USERS_SEEN.format(run=1)
          + "POST run 1: " + claims + "POST run 1 done\nPOST service stopped after 1 run\n",
          "mailsvc printed:\n" + service.output())


def case_two_post_services(world):
    # POSIX: a restart overlaps the old POST service, so two host the start
    # semaphore. Stopping the first leaves it to the second, which alone is
    # kicked, once, by the kick that follows: the stop set nothing.
    if world.windows:
        raise Skip("a Windows event goes with its last handle")
    world.load_store()
    first = world.start_service(["post"])
    second = world.start_service(["post"])
    first.terminate()
    check(first.finish(10) == 0 and first.output() == "POST service waiting for kicks\n"
          "POST service stopped after 0 runs\n", "the first service printed:\n" + first.output())
    check(world.semaphore_exists("PostSignalStart"),
          "/PostSignalStart went with the first service while the second runs")
    kicked = time.monotonic()
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick beside the second service: %d %r" % (rc, out))
    ran = second.wait_line(USERS_SEEN.format(run=1), START_TIMEOUT)
    check(ran >= kicked + KICK_DELAY - SLACK,
          "the second service ran %.2f s after the kick began, before its set" % (ran - kicked))
    world.stop_service(second, 1)


def case_kick_left_by_killed(world):
    # POSIX: a POST service is killed with a kick pending, which stays in the
    # start semaphore it leaves. The next service takes the semaphore over
    # and drops that kick: its first run is the next kick's.
    if world.windows:
        raise Skip("a Windows event goes with its last handle")
    world.load_store()
    dead = world.start_service(["post"])
    dead.popen.send_signal(signal.SIGSTOP)  # it holds the event, but takes no kick
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick of the stopped service: %d %r" % (rc, out))
    dead.kill()
    check(dead.output() == "POST service waiting for kicks\n",
          "the killed service printed:\n" + dead.output())
    successor = world.start_service(["post", "--runs", "1"])
    kicked = time.monotonic()
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick of the next service: %d %r" % (rc, out))
    ran = successor.wait_line(USERS_SEEN.format(run=1), START_TIMEOUT)
    check(ran >= kicked + KICK_DELAY - SLACK,
          "the next service ran %.2f s after its kick began, for the dead one's kick"
          % (ran - kicked))
    check(successor.finish(START_TIMEOUT) == 0, "mailsvc failed:\n" + successor.output())


def holds_flock(pid, name):
    """Whether process `pid` holds a flock on the file of semaphore `name`."""
    try:
        inode = os.stat("/dev/shm/sem." + name).st_ino
        with open("/proc/locks") as f:
            entries = [line.split() for line in f]
    except OSError:
        return False
    for fields in entries:
        if "->" in fields or len(fields) < 6 or fields[1] != "FLOCK":
            continue
        if fields[4] == str(pid) and fields[5].rsplit(":", 1)[-1] == str(inode):
            return True
    return False


def case_stopped_run(world):
    # POSIX: a run stopped by SIGTERM in the middle of its work did not end:
    # it prints "stopped" and sets no done event, so the mailwait that waits
    # on the event (seen by its hold) does not end its wait, and gives up.
    if world.windows:
        raise Skip("no console to send Ctrl-C to under Wine")
    limit = 8
    world.load_store()
    service = world.start_service(["services", "--work", "120"])
    wait = Proc(world, "mailwait", ["-t", str(limit)])
    wait.wait_lines(1, START_TIMEOUT)
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))
    service.wait_line(USERS_SEEN.format(run=1), START_TIMEOUT)
    deadline = time.monotonic() + WAIT_DELAY + START_TIMEOUT
    while not holds_flock(wait.popen.pid, "PostSignalDone"):
        check(time.monotonic() < deadline and wait.popen.poll() is None,
              "mailwait never held /PostSignalDone:\n" + wait.output())
        time.sleep(0.1)
    stopped = time.monotonic()
    service.terminate()
    check(service.finish(10) == 0, "mailsvc did not stop cleanly:\n" + service.output())
    check(service.output() == "POST and SMTP services waiting for kicks\n"
          + USERS_SEEN.format(run=1) + "POST run 1 stopped\n"
          "POST and SMTP services stopped after 1 run\n", "mailsvc printed:\n" + service.output())
    lines = wait.wait_lines(3, 2 * limit + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    check(lines[1][0] > stopped, "the POST wait gave up before the stop: the case shows nothing")
    parse_stamp(lines[1][1], POST_TIMED_OUT)
    parse_stamp(lines[2][1], SMTP_TIMED_OUT)
    check(not world.semaphore_exists("PostSignalStart"), "/PostSignalStart left behind")


# The cases by name: (function taking the World, whether it uses events). To
# add a case, write its function (or give an existing one other arguments
# with functools.partial), add it here, and add its name to the list in
# tests/signal/CMakeLists.txt.
def case_options(world):
    # --help and --version answer at once, before any delay, and touch no
    # event; a bad --timeout names the problem, shows the usage and stops.
    version = world.args.project_version
    runs = [
        ("mailkick", ["--help"], "usage: mailkick\n"),
        ("mailkick", ["--version"], "mailkick %s\n" % version),
        ("mailwait", ["--help"], "usage: mailwait [-t SECONDS | --timeout SECONDS]\n"),
        ("mailwait", ["--version"], "mailwait %s\n" % version),
        ("mailwait", ["-t"], "Option -t needs a value\nusage: mailwait "),
        ("mailwait", ["--timeout", "0"], 'Bad value "0" for option --timeout' + TIMEOUT_RANGE
         + "usage: mailwait "),
        ("mailwait", ["x", "-t", "86401"], 'Bad value "86401" for option -t' + TIMEOUT_RANGE
         + "usage: mailwait "),
        ("mailwait", ["--timeout=5m"], 'Bad value "5m" for option --timeout' + TIMEOUT_RANGE
         + "usage: mailwait "),
    ]
    for name, args, start in runs:
        rc, out, took = world.run(name, args, START_TIMEOUT)
        what = " ".join([name] + args)
        check(rc == 0, "%s: exit status %d" % (what, rc))
        check(out.startswith(start), "%s printed %r" % (what, out))
        if start.endswith("\n") and "usage" not in start:
            check(out == start, "%s printed %r" % (what, out))
        check(took is not None and took < KICK_DELAY, "%s answered after %.2f s" % (what, took))
        if not world.windows:
            made = [n for n in NAMES if world.semaphore_exists(n)]
            check(not made, "%s made %s" % (what, made))


def case_wait_timeout(world):
    # No service at all: each wait gives up after its own time limit, the
    # SMTP one after the POST one, and mailwait ends.
    limit = 2
    wait = Proc(world, "mailwait", ["--timeout", str(limit)])
    before = utcnow()
    lines = wait.wait_lines(3, WAIT_DELAY + 2 * limit + START_TIMEOUT)
    after = utcnow()
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    check_stamp(parse_stamp(lines[1][1], POST_TIMED_OUT), before, after, "GMT-00:00")
    check_stamp(parse_stamp(lines[2][1], SMTP_TIMED_OUT), before, after, "GMT-00:00")
    check(lines[1][0] - lines[0][0] >= WAIT_DELAY + limit - SLACK,
          "POST gave up %.2f s after the start line" % (lines[1][0] - lines[0][0]))
    check(lines[2][0] - lines[1][0] >= limit - SLACK,
          "SMTP gave up %.2f s after POST" % (lines[2][0] - lines[1][0]))


def case_wait_timeout_smtp(world):
    # A POST run ends before the limit, so that wait completes; no SMTP
    # service runs, so the SMTP wait gives up.
    limit = 3
    service = world.start_service(["post"])
    wait = Proc(world, "mailwait", ["-t", str(limit)])
    wait.wait_lines(1, START_TIMEOUT)
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(out == KICKED, "mailkick: %r" % out)
    lines = wait.wait_lines(3, WAIT_DELAY + limit + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    parse_stamp(lines[1][1], POST_LINE)
    parse_stamp(lines[2][1], SMTP_TIMED_OUT)
    check(lines[2][0] - lines[1][0] >= limit - SLACK,
          "SMTP gave up %.2f s after POST" % (lines[2][0] - lines[1][0]))
    world.stop_service(service, 1)


def case_wait_leaves_nothing(world):
    # A done semaphore outlives its users, unlike a Windows event: mailwait
    # removes the ones it made when it is done with them, whether its waits
    # time out or it is interrupted, so another user's run is not refused.
    if world.windows:
        raise Skip("a Windows event goes with its last handle")
    others = []
    if os.geteuid() == 0 and shutil.which("setpriv"):
        others = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    first = Proc(world, "mailwait", ["-t1"], prefix=others)
    first.wait_lines(3, WAIT_DELAY + 2 + START_TIMEOUT)
    check(first.finish(START_TIMEOUT) == 0, "mailwait ended badly:\n" + first.output())
    parse_stamp(first.lines[1][1], POST_TIMED_OUT)
    parse_stamp(first.lines[2][1], SMTP_TIMED_OUT)
    for name in ("PostSignalDone", "SmtpSignalDone"):
        check(not world.semaphore_exists(name), "%s left after the waits timed out" % name)

    second = Proc(world, "mailwait", ["--timeout=100"])
    deadline = time.monotonic() + WAIT_DELAY + START_TIMEOUT
    while not world.semaphore_exists("PostSignalDone"):
        check(time.monotonic() < deadline and second.popen.poll() is None,
              "mailwait made no PostSignalDone:\n" + second.output())
        time.sleep(0.1)
    second.popen.send_signal(signal.SIGINT)
    rc = second.finish(START_TIMEOUT)
    check(rc == -signal.SIGINT, "mailwait ended with %s after SIGINT" % rc)
    check(len(second.lines) == 1, "mailwait printed:\n" + second.output())
    check(not world.semaphore_exists("PostSignalDone"), "PostSignalDone left after SIGINT")


def case_done_left(world, how):
    # A POST run sets its done event before any mailwait has made it. With
    # the service still running (`how` "held") the set waits in the event it
    # holds, and a mailwait started afterwards completes at once after its
    # sleep. A service that ended ("ended", or "created" with --create) or
    # was killed ("killed") takes its event along on Windows; on POSIX the
    # semaphore stays set, and mailwait must drop that set, not end its wait
    # on a run that was over before it started.
    limit = 3
    args = ["post"] + (["--runs", "1"] if how in ("ended", "created") else [])
    service = world.start_service(args + (["--create"] if how == "created" else []))
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))
    service.wait_line("POST run 1 done\n", START_TIMEOUT)
    if how == "killed":
        service.kill()
    elif how != "held":
        check(service.finish(START_TIMEOUT) == 0, "mailsvc failed:\n" + service.output())
    if not world.windows:
        check(world.semaphore_exists("PostSignalDone"),
              "no /PostSignalDone after the run: the case shows nothing")
    wait = Proc(world, "mailwait", ["-t", str(limit)])
    lines = wait.wait_lines(3, WAIT_DELAY + 2 * limit + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    post_after = lines[1][0] - lines[0][0]
    if how == "held":
        parse_stamp(lines[1][1], POST_LINE)
        check(post_after <= WAIT_DELAY + limit - SLACK,
              "the held set ended the POST wait %.2f s after the start line, not at once"
              % post_after)
        world.stop_service(service, 1)
    else:
        parse_stamp(lines[1][1], POST_TIMED_OUT)
        check(post_after >= WAIT_DELAY + limit - SLACK,
              "POST gave up %.2f s after the start line" % post_after)
    parse_stamp(lines[2][1], SMTP_TIMED_OUT)


# A peer of our own that stands for a POSIX service: it makes the done
# semaphore argv[1] already set and, with "hold", holds it as a running
# service does (a shared flock on its file) until it is killed; without, it
# ends at once.
DONE_PEER = r"""
import ctypes, fcntl, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
if libc.sem_open(("/" + sys.argv[1]).encode(), os.O_CREAT, 0o600, 1) in (None, 0, 2**64 - 1):
    sys.exit("sem_open: errno %d" % ctypes.get_errno())
if sys.argv[2] == "hold":
    fd = os.open("/dev/shm/sem." + sys.argv[1], os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_SH)
    print("holding", flush=True)
    while True:
        time.sleep(60)
"""


def case_done_left_by_peer(world):
    # POSIX services we did not write: one made PostSignalDone, set it and
    # ended; one holds SmtpSignalDone, set, and runs. The first set is no
    # one's and the POST wait times out; the second ends the SMTP wait.
    if world.windows:
        raise Skip("a Windows event goes with its last handle")
    limit = 3
    rc = subprocess.call([sys.executable, "-c", DONE_PEER, "PostSignalDone", "end"],
                         stdin=subprocess.DEVNULL)
    check(rc == 0, "the peer could not make /PostSignalDone: %d" % rc)
    peer = Proc(world, "python3", ["-c", DONE_PEER, "SmtpSignalDone", "hold"])
    peer.wait_line("holding\n", START_TIMEOUT)
    wait = Proc(world, "mailwait", ["-t", str(limit)])
    lines = wait.wait_lines(3, WAIT_DELAY + 2 * limit + START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    parse_stamp(lines[1][1], POST_TIMED_OUT)
    parse_stamp(lines[2][1], SMTP_LINE)
    check(lines[2][0] - lines[1][0] <= limit - SLACK,
          "the held set ended the SMTP wait %.2f s after POST, not at once"
          % (lines[2][0] - lines[1][0]))


def case_kick_global_peer(world):
    # Windows: a service in session 0 makes its start event under the bare
    # name, which is the global name space's; here, in a session of its own,
    # a peer stands for it by writing "Global\". The same name in the
    # session's own name space is no service's.
    for name, kicked in (("PostSignalStart", False), (world.event_name("PostSignalStart"), True)):
        peer = Proc(world, "eventtool", ["peer", name, str(int(KICK_DELAY + START_TIMEOUT))])
        peer.wait_line("holding %s\n" % name, START_TIMEOUT)
        rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
        check(rc == 0 and out == (KICKED if kicked else NOT_RUNNING),
              "mailkick beside a peer's %s: %d %r" % (name, rc, out))
        if kicked:
            peer.wait_line("set\n", START_TIMEOUT)
        else:
            peer.kill()


def case_wait_global_peer(world):
    # Windows: services that open mailwait's done events and set them, as
    # services in session 0 do under the bare names, end both waits.
    wait = Proc(world, "mailwait", [])
    wait.wait_lines(1, START_TIMEOUT)
    for name in ("PostSignalDone", "SmtpSignalDone"):
        rc, out, _ = world.run("eventtool", ["set", world.event_name(name),
                                             str(int(WAIT_DELAY + START_TIMEOUT))],
                               WAIT_DELAY + 2 * START_TIMEOUT)
        check(rc == 0, "eventtool set %s: %d %r" % (name, rc, out))
    lines = wait.wait_lines(3, START_TIMEOUT)
    check(wait.finish(START_TIMEOUT) == 0 and len(wait.lines) == 3,
          "mailwait printed:\n" + wait.output())
    parse_stamp(lines[1][1], POST_LINE)
    parse_stamp(lines[2][1], SMTP_LINE)


def case_store_view32(world):
    # Windows: a store that a 32-bit service keeps in the registry's 32-bit
    # view is the one the tools load, show and serve; the 64-bit view stays
    # without the key, as an administrator sees with reg query.
    world.load_store(["--view32"])
    key = "HKLM\\Software\\Tolvane\\Mail"
    rc, out, _ = world.run("reg", ["query", key, "/reg:32"], START_TIMEOUT)
    check(rc == 0 and re.search(r"Version\s+REG_SZ\s+1 0 2", out)
          and re.search(r"M1\s+REG_SZ\s+Pbob bob", out), "reg query /reg:32: %d %r" % (rc, out))
    rc, out, _ = world.run("reg", ["query", key, "/reg:64"], START_TIMEOUT)
    check(rc != 0, "the 64-bit view has the key: %r" % out)
    service = world.start_service(["post", "--runs", "1"])
    rc, out, _ = world.run("mailkick", [], START_TIMEOUT)
    check(rc == 0 and out == KICKED, "mailkick: %d %r" % (rc, out))
    check(service.finish(START_TIMEOUT) == 0, "mailsvc failed")
    check(USERS_SEEN.format(run=1) in service.output(), "no run:\n" + service.output())


CASES = {
    "kick_no_service": (case_kick_no_service, True),
    "kick_running": (case_kick_running, True),
    "kick_twice": (case_kick_twice, True),
    "kick_dead_service": (case_kick_dead_service, True),
    "full_wait": (case_full_wait, True),
    "done_preset": (case_done_preset, True),
    "done_security": (functools.partial(case_done_security, create=False), True),
    "done_security_create": (functools.partial(case_done_security, create=True), True),
    "post_create_fails": (functools.partial(case_post_create_fails, squat=squat_not_an_event),
                          True),
    "post_foreign_owner": (functools.partial(case_post_create_fails, squat=squat_foreign_event),
                           True),
    "zones": (case_zones, False),
    "options": (case_options, True),
    "wait_timeout": (case_wait_timeout, True),
    "wait_timeout_smtp": (case_wait_timeout_smtp, True),
    "wait_leaves_nothing": (case_wait_leaves_nothing, True),
    "done_left_ended": (functools.partial(case_done_left, how="ended"), True),
    "done_left_created": (functools.partial(case_done_left, how="created"), True),
    "done_left_killed": (functools.partial(case_done_left, how="killed"), True),
    "done_left_held": (functools.partial(case_done_left, how="held"), True),
    "done_left_by_peer": (case_done_left_by_peer, True),
    "kick_global_peer": (case_kick_global_peer, True),
    "wait_global_peer": (case_wait_global_peer, True),
    "store_view32": (case_store_view32, True),
    "night_after_set": (case_night_after_set, True),
    "smtp_timer_set_left": (case_smtp_timer_set_left, True),
    "huge_count": (case_huge_count, True),
    "two_post_services": (case_two_post_services, True),
    "kick_left_by_killed": (case_kick_left_by_killed, True),
    "stopped_run": (case_stopped_run, True),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", choices=("native", "windows"), required=True)
    parser.add_argument("--runner", default="", help="wine-run.sh of a windows build")
    parser.add_argument("--work", required=True, help="a folder of the case's own")
    parser.add_argument("--private-shm", action="store_true",
                        help="native: run in a /dev/shm of the case's own")
    for program in ("mailwait", "mailkick", "mailsvc", "mbxload"):
        parser.add_argument("--" + program, required=True)
    parser.add_argument("--eventtool", help="windows: the event inspection tool")
    parser.add_argument("--project-version", required=True, help="what --version shows")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()

    if args.build == "native" and args.private_shm:
        in_private_shm()
    function, own_events = CASES[args.case]
    return run_case(args.case, lambda: World(args, own_events), function)


def end_procs(procs, failed):
    """Ends a case's programs; a failed case shows what each printed."""
    for proc in procs:
        proc.kill()
    if failed:
        for proc in procs:
            sys.stdout.write(proc.diagnostics())
    for proc in procs:
        proc.stderr.close()


def in_private_shm():
    """Runs this driver again, once, inside a mount name space of its own
    with a fresh /dev/shm, so that its semaphores meet no other case's."""
    if os.environ.get("SIGNAL_E2E_SHM"):
        return
    env = dict(os.environ, SIGNAL_E2E_SHM="1")
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--", "sh",
                           "-c", 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"',
                           "sh", sys.executable] + sys.argv, env)


def run_case(name, make_world, function):
    """Runs one case in the world that make_world makes, within CASE_LIMIT,
    cleans up, and returns the driver's exit status."""
    # Ends a stuck case in time to clean up, well before CTest would kill the
    # driver and leave its programs and Wine prefixes behind.
    def overdue(signum, frame):
        raise Failure("the case ran past its %d s limit" % CASE_LIMIT)
    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(CASE_LIMIT)

    world = None
    failed = True
    skipped = False
    began = time.monotonic()
    try:
        world = make_world()
        function(world)
        failed = False
    except Failure as e:
        print("FAILED: %s" % e)
    except Skip as e:
        print("SKIPPED: %s" % e)
        failed, skipped = False, True
    except Exception:
        traceback.print_exc(file=sys.stdout)
    finally:
        signal.alarm(0)
        if world is not None:
            world.close(failed)
    outcome = "skipped" if skipped else "failed" if failed else "passed"
    print("%s %s in %.1f s" % (name, outcome, time.monotonic() - began))
    return SKIPPED if skipped else 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
