#!/usr/bin/env python3
"""Kills the stand-in POST service (SIGKILL) while mailwait and mailkick run
against it. mailkick must end after its 5-second delay whatever it finds;
mailwait's wait for a POST run is the one the rules make endless, so it must
still be waiting; and a restarted service must serve both.

usage: service_kill.py MAILSVC MAILWAIT MAILKICK
Takes about 45 seconds, nearly all of it mailwait's and mailkick's own sleeps.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

KICK_DELAY = 5
WAIT_DELAY = 30
SLACK = 10  # for a loaded machine


def start(cmd, env):
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def finish(proc, within, what):
    try:
        out, _ = proc.communicate(timeout=within)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise AssertionError("%s still running after %d s; it printed %r" % (what, within, out))
    return out.decode("latin-1")


def lines(text):
    return text.splitlines(keepends=True)


def main():
    mailsvc, mailwait, mailkick = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="service-kill-")
    env = dict(os.environ, TOLVANE_REGISTRY=os.path.join(work, "registry.db"))
    procs = []
    try:
        subprocess.run([mailsvc, "install"], env=env, stdout=subprocess.DEVNULL, check=True)
        service = start([mailsvc, "services"], env)
        procs.append(service)
        if not service.stdout.readline().startswith(b"POST and SMTP services waiting"):
            raise AssertionError("the service did not start")
        began = time.monotonic()
        waiter = start([mailwait], env)
        procs.append(waiter)
        time.sleep(1)
        service.send_signal(signal.SIGKILL)
        service.wait()

        # Past mailwait's sleep it has made its event and waits on it; with no
        # service left, that wait never ends.
        time.sleep(max(0, began + WAIT_DELAY + 3 - time.monotonic()))
        if waiter.poll() is not None:
            raise AssertionError("mailwait ended with no POST run: %r" % waiter.stdout.read())

        kicked = time.monotonic()
        out = finish(start([mailkick], env), KICK_DELAY + SLACK, "mailkick, service killed")
        # A killed POSIX service leaves its semaphore's name behind, so a kick
        # can still be taken; a Windows event goes with its last handle.
        if out not in ("The POST service is not currently running\n", "Kicked post service\n"):
            raise AssertionError("mailkick, service killed, printed %r" % out)
        if time.monotonic() - kicked < KICK_DELAY - 0.5:
            raise AssertionError("mailkick did not wait its 5 seconds")
        print("mailkick with the service killed: %r" % out, flush=True)

        service = start([mailsvc, "services"], env)
        procs.append(service)
        if not service.stdout.readline().startswith(b"POST and SMTP services waiting"):
            raise AssertionError("the restarted service did not start")
        out = finish(start([mailkick], env), KICK_DELAY + SLACK, "mailkick, service restarted")
        if out != "Kicked post service\n":
            raise AssertionError("mailkick, service restarted, printed %r" % out)

        out = lines(finish(waiter, SLACK, "mailwait after the restarted service's run"))
        prefixes = ["Wait for POST/SMTP started at ", "Wait for POST completed at ",
                    "Wait for SMTP completed at "]
        if len(out) != 3 or any(not l.startswith(p) for l, p in zip(out, prefixes)):
            raise AssertionError("mailwait printed %r" % out)
        print("mailwait waited through the kill and ended on the restarted service's run")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
