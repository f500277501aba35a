#!/usr/bin/env python3
"""Runs the Windows nightly job of docs/windows.md, as the guide prints it,
under Wine's cmd, against the programs of a Windows build and the stand-in
services, in a Wine prefix of its own: twice, the way a rerun on the same
night goes, and once with a file that would remove too many mailboxes.

  nightly_cmd.py --runner WINE_RUN --bin DIR --source-dir DIR --work DIR
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

TIMEOUT = 150  # mailwait sleeps 30 seconds; a slow machine gets the rest


class Failure(Exception):
    pass


def job_text(source):
    with open(os.path.join(source, "docs", "windows.md"), encoding="utf-8") as f:
        doc = f.read()
    section = doc[doc.index("## The nightly job under Task Scheduler"):]
    block = re.search(r"^```bat\n(.*?)^```", section, re.S | re.M)
    if block is None:
        raise Failure("docs/windows.md: the nightly job has no bat block")
    return block.group(1)


class Prefix:
    """A Wine prefix of the test's own, with the build's programs on PATH."""

    def __init__(self, options):
        self.options = options
        self.env = dict(os.environ, WINEPREFIX=os.path.join(options.work, "prefix"),
                        WINEPATH=self.windows_path(options.bin), TZ="UTC")
        self.run_runner("--start")

    @staticmethod
    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def run_runner(self, option):
        done = subprocess.run([self.options.runner, option], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode != 0:
            raise Failure("%s %s: %r" % (self.options.runner, option, done.stderr))

    def program(self, name):
        return [self.options.runner, os.path.join(self.options.bin, name + ".exe")]

    def run(self, args, cwd):
        return subprocess.run([self.options.runner] + args, env=self.env, cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=TIMEOUT)

    def stop(self):
        subprocess.call([self.options.runner, "--stop"], env=self.env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)


def start_services(prefix, work):
    log_path = os.path.join(work, "services.log")
    log = open(log_path, "wb")
    proc = subprocess.Popen(prefix.program("mailsvc") + ["services"], env=prefix.env,
                            cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + 60
    while b"waiting for kicks" not in open(log_path, "rb").read():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise Failure("the services did not start: %r" % open(log_path, "rb").read())
        time.sleep(0.05)
    return proc


def run_job(prefix, job_dir):
    done = prefix.run(["cmd", "/c", "nightly.cmd"], cwd=job_dir)
    return done.returncode, done.stdout.decode("latin-1").replace("\r\n", "\n")


def expect(condition, message, output):
    if not condition:
        raise Failure("%s; the job printed:\n%s" % (message, output))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runner", required=True)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    shutil.rmtree(options.work, ignore_errors=True)
    job_dir = os.path.join(options.work, "Tolvane")
    os.makedirs(job_dir)
    with open(os.path.join(job_dir, "nightly.cmd"), "w", newline="\r\n") as f:
        f.write(job_text(options.source_dir))
    example = os.path.join(options.source_dir, "examples", "users.txt")
    shutil.copy(example, os.path.join(job_dir, "users.txt"))
    prefix = Prefix(options)
    services = None
    try:
        subprocess.run(prefix.program("mailsvc") + ["install"], env=prefix.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        services = start_services(prefix, options.work)

        # The example file as it ships: its fourth line is refused, and the
        # job goes on.
        for night in (1, 2):
            status, out = run_job(prefix, job_dir)
            expect(status == 0, "run %d: exit status %d" % (night, status), out)
            for text in ("Mailbox name is too long in line 4", "4 entries made (0 removed)",
                         "Kicked post service", "Wait for SMTP completed at "):
                expect(text in out, "run %d: no %r" % (night, text), out)
            expect(("+ shop1" in out) == (night == 1),
                   "run %d: --diff names shop1 only when it is new" % night, out)
            backups = glob.glob(os.path.join(job_dir, "backups", "mailstore-*.txt"))
            expect(len(backups) == night, "run %d: %d backups" % (night, len(backups)), out)

        # A store of 25 other mailboxes: tonight's file would remove them
        # all, more than the job's limit, so the job stops and nothing changes.
        with open(os.path.join(job_dir, "other.txt"), "w") as f:
            f.write("".join("other%d - - alias%d\n" % (i, i) for i in range(25)))
        subprocess.run(prefix.program("mbxload") + ["other.txt"], env=prefix.env, cwd=job_dir,
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        status, out = run_job(prefix, job_dir)
        expect(status == 1, "guarded run: exit status %d" % status, out)
        expect("The load would remove 25 mailboxes" in out and "nothing loaded." in out
               and "Kicked post service" not in out,
               "guarded run: not stopped before the kick", out)
        show = subprocess.run(prefix.program("mailsvc") + ["show"], env=prefix.env,
                              stdin=subprocess.DEVNULL, capture_output=True)
        expect(b"other24" in show.stdout and b"shop1" not in show.stdout,
               "guarded run: the store changed", out)
    except (Failure, subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
        print("FAILED: %s" % e)
        return 1
    finally:
        if services is not None:
            services.terminate()
            services.wait(30)
        prefix.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
