#!/usr/bin/env python3
"""Runs the POSIX shell examples of the README, the documents in docs/ and
the manual pages as they are written, against the programs of a native
build and the stand-in services, and checks that each one ends well.

The examples are taken from the documents themselves: every ```sh block of
README.md and of docs/*.md, the README's `man -l` line for the tarball, and every shell block of the manual pages'
EXAMPLES sections (the Windows batch files beside them are left to the
reader: cmd under Wine would test Wine). Absolute paths that the examples
name are redirected into a folder of the test's own by the table PATHS, so
that nothing outside it is touched and runs side by side cannot meet; a path
missing from the table fails the test, so a new example cannot slip by
unrun.

  check_examples.py --bin DIR --source-dir DIR --cmake CMAKE --build-dir DIR --list
  check_examples.py --bin DIR --source-dir DIR --cmake CMAKE --build-dir DIR NAME
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TIMEOUT = 150  # mailwait sleeps 30 seconds; a slow machine gets the rest
SKIPPED = 77
MAN_PAGES = ("mbxload/mbxload.1", "signal/mailkick.1", "signal/mailwait.1",
             "tools/mailsvc/mailsvc.1")


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def roff_text(block):
    """The literal text of an mdoc display: its escapes undone."""
    return (block.replace("\\e", "\\").replace("\\-", "-").replace("\\&", "")
            .replace("\\(dq", '"'))


def examples(source):
    """name: (script, what its output must hold, whether services must run)."""
    found = {}
    readme = read(os.path.join(source, "README.md"))
    for i, block in enumerate(re.findall(r"^```sh\n(.*?)^```", readme, re.S | re.M), 1):
        found["readme.sh.%d" % i] = block
    for doc in sorted(glob.glob(os.path.join(source, "docs", "*.md"))):
        name = os.path.splitext(os.path.basename(doc))[0]
        for i, block in enumerate(re.findall(r"^```sh\n(.*?)^```", read(doc), re.S | re.M), 1):
            found["%s.sh.%d" % (name, i)] = block
    man = re.search(r"from the `\.tar\.gz`,\s+`(man -l [^`]+)`", readme)
    if man is None:
        raise Failure("README: no man -l line for the tarball")
    found["readme.man"] = man.group(1) + "\n"
    for page in MAN_PAGES:
        text = read(os.path.join(source, page))
        section = re.search(r"^\.Sh EXAMPLES\n(.*?)^\.Sh ", text, re.S | re.M)
        if section is None:
            raise Failure("%s: no EXAMPLES section" % page)
        blocks = re.findall(r"^\.Bd -literal[^\n]*\n(.*?)^\.Ed", section.group(1), re.S | re.M)
        shell = [b for b in blocks
                 if "findstr" not in b and "exit /b" not in b and 'start "" /b' not in b]
        if not shell:
            raise Failure("%s: no shell example" % page)
        for i, block in enumerate(shell, 1):
            found["%s.%d" % (os.path.basename(page), i)] = roff_text(block)
    return found


# What each example's output must hold to count as having ended well, beside
# its exit status 0.
EXPECTED = {
    "readme.sh.1": ["4 entries would be made (0 removed)", "4 entries made (0 removed)",
                    "+ shop1", "mbxload: backup written to backups/mailstore-"],
    "readme.sh.2": ["Kicked post service", "Wait for SMTP completed at "],
    "readme.sh.3": ["Kicked post service", "Wait for SMTP completed at ",
                    "Mailbox name is too long in line 4", "M0 P mailbox shop1"],
    "readme.man": ["mbxload"],
    "mbxload.1.1": ["Wait for SMTP completed at ", "+ shop1", "mbxload: backup written to "],
    "mbxload.1.2": ["4 entries made (0 removed)"],
    "mailkick.1.1": ["Kicked post service"],
    "mailwait.1.1": ["Wait for SMTP completed at "],
    "mailsvc.1.1": ["Kicked post service", "Wait for SMTP completed at ",
                    "POST run 1: 4 mailboxes: shop1 shop2 desk1 admin", "M0 P mailbox shop1"],
    "contract.sh.1": ["Version|1 0 4", "M0|Psales,info shop1,jsmith",
                      "M2|Phelpdesk,reception desk1,frontdesk,********"],
    "debian.sh.1": ["-rw------- "],
    "debian.sh.2": ["the file loads, but for the lines named above",
                    "Mailbox name is too long in line 4", "+ shop1"],
    "debian.sh.3": [],
    "debian.sh.4": [],
    "debian.sh.5": ["Kicked post service", "Wait for SMTP completed at ",
                    "Mailbox name is too long in line 4", "+ shop1",
                    "4 entries made (0 removed)", "mailstore-"],
    "debian.sh.6": ["Kicked post service", "Wait for SMTP completed at ",
                    "POST run 1: 4 mailboxes: shop1 shop2 desk1 admin", "M0 P mailbox shop1"],
}
# What each example's output must not hold: the passwords of the definitions.
ABSENT = {"contract.sh.1": ["Welcome to 1"]}
# The examples that expect the POST and SMTP services to be running.
NEED_SERVICES = {"readme.sh.2", "mbxload.1.1", "mailkick.1.1", "mailwait.1.1",
                 "debian.sh.5"}
# The examples that take the example file whole, with the line that it
# rejects on purpose, as a nightly job that lets a known bad line pass.
WHOLE_EXAMPLE = {"debian.sh.2", "debian.sh.5"}
# The examples that install a store of their own.
OWN_STORE = {"readme.sh.3", "mailsvc.1.1", "debian.sh.6"}
# The examples that read a loaded store, and must leave its -wal and -shm
# files in place for the readers that may not make them.
READ_STORE = {"contract.sh.1", "debian.sh.3", "debian.sh.4"}
KEEP_SIDECARS = {"contract.sh.1", "debian.sh.4"}


def paths(work, bin_dir, source):
    return {
        "/etc/tolvane/users.txt": os.path.join(work, "users.txt"),
        "/usr/libexec/tolvane-mail/mailsvc": os.path.join(bin_dir, "mailsvc"),
        "/usr/share/doc/tolvane-mail/examples/users.txt":
            os.path.join(source, "examples", "users.txt"),
        "/tmp/rehearsal.db": os.path.join(work, "rehearsal.db"),
        "/tmp/mailwait.log": os.path.join(work, "mailwait.log"),
        # The definitions file above stays in it.
        "/etc/tolvane": work,
        "/var/backups/tolvane-mail": os.path.join(work, "backups"),
        "/var/log/tolvane-mail": os.path.join(work, "log"),
        "/var/backups/tolvane": os.path.join(work, "backups"),
    }


def redirect(script, table):
    named = re.findall(r"(?<![\w.$/])/(?:etc|usr|tmp|var|opt|srv|home)/[\w./-]*", script)
    stray = sorted(set(named) - set(table))
    if stray:
        raise Failure("the example names %s, which PATHS does not redirect" % stray)
    # The longest first, so that a path is not taken for the folder above it.
    for path in sorted(table, key=len, reverse=True):
        script = script.replace(path, table[path])
    return script


def start_services(env, work):
    log = open(os.path.join(work, "services.log"), "w+b")
    proc = subprocess.Popen(["mailsvc", "services"], env=env, cwd=work,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    deadline = time.monotonic() + 30
    while b"waiting for kicks" not in open(log.name, "rb").read():
        if proc.poll() is not None or time.monotonic() > deadline:
            raise Failure("the services did not start: %r" % open(log.name, "rb").read())
        time.sleep(0.05)
    return proc


def run_example(name, script, options):
    work = tempfile.mkdtemp(prefix="examples-")
    services = None
    try:
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        for program in ("mbxload", "mailkick", "mailwait", "mailsvc"):
            os.symlink(os.path.join(options.bin, program), os.path.join(bin_dir, program))
        # The definitions the jobs load: the example file, without the line
        # that it rejects on purpose for the jobs that stop at a rejected line.
        example = read(os.path.join(options.source_dir, "examples", "users.txt"))
        with open(os.path.join(work, "users.txt"), "w") as f:
            f.write("".join(l for l in example.splitlines(True)
                            if name in WHOLE_EXAMPLE or not l.startswith("accounting")))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], TZ="UTC",
                   TOLVANE_REGISTRY=os.path.join(work, "registry.db"))
        cwd = work
        if name not in OWN_STORE:
            subprocess.run(["mailsvc", "install"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
        if name in READ_STORE:
            subprocess.run(["mbxload", "users.txt"], env=env, cwd=work, check=True,
                           stdout=subprocess.DEVNULL)
        if name in READ_STORE and "sqlite3" in script and shutil.which("sqlite3") is None:
            raise Skip("the sqlite3 shell is missing")
        if name == "readme.man":
            if shutil.which("man") is None:
                raise Skip("man is missing")
            cwd = os.path.join(work, "tarball")
            subprocess.run([options.cmake, "--install", options.build_dir, "--prefix", cwd],
                           check=True, stdout=subprocess.DEVNULL)
            env["MANPAGER"] = env["PAGER"] = "cat"
        if name in NEED_SERVICES:
            services = start_services(env, work)
        script = redirect(script, paths(work, options.bin, options.source_dir))
        done = subprocess.run(["sh", "-c", script], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        out = done.stdout.decode("latin-1")
        if done.returncode != 0:
            raise Failure("exit status %d; output:\n%s" % (done.returncode, out))
        missing = [m for m in EXPECTED[name] if m not in out]
        if missing:
            raise Failure("output lacks %s:\n%s" % (missing, out))
        shown = [m for m in ABSENT.get(name, []) if m in out]
        if shown:
            raise Failure("output shows %s:\n%s" % (shown, out))
        if name in KEEP_SIDECARS:
            gone = [s for s in ("-wal", "-shm")
                    if not os.path.exists(env["TOLVANE_REGISTRY"] + s)]
            if gone:
                raise Failure("the store's %s files are gone" % " and ".join(gone))
    finally:
        if services is not None:
            services.terminate()
            services.wait(30)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the native build's bin folder")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("name", nargs="?")
    options = parser.parse_args()
    found = examples(options.source_dir)
    unknown = sorted(set(found) ^ set(EXPECTED))
    if unknown:
        print("examples without an expectation, or expectations without an example: %s"
              % unknown)
        return 1
    if options.list:
        print("\n".join(sorted(found)))
        return 0
    try:
        run_example(options.name, found[options.name], options)
    except Skip as e:
        print("skipped: %s" % e)
        return SKIPPED
    except (Failure, subprocess.TimeoutExpired, subprocess.CalledProcessError) as e:
        print("FAILED: %s\n--- the example:\n%s" % (e, found[options.name]))
        return 1
    print("ok    %s" % options.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
