#!/usr/bin/env python3
"""Installs a build into a temporary prefix, checks the layout and runs the
installed mbxload.

Native: mbxload loads the shipped example into a fresh store that stands where
TOLVANE_REGISTRY points, with a "Version" written first as the mail services'
installer would. Windows: the installed program runs under Wine without a file
and must print its usage text; loading the example would write the store that
every Windows test of this build's Wine prefix shares.
"""

import argparse
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mailstore import REG_SZ, make_store as make_mail_store, read_values, slot_name  # noqa: E402


PROGRAMS = ("mbxload", "mailkick", "mailwait")
# Every program with a manual page: the stand-in services have one too.
PAGES = PROGRAMS + ("mailsvc",)
DOCS = ("contract", "debian", "development", "fleet", "guarantees", "performance", "windows")


def expected_files(build, project):
    """Every file an install holds, below its prefix: no more, no fewer."""
    exe = ".exe" if build == "windows" else ""
    doc = "share/doc/%s/" % project
    files = ["bin/%s%s" % (p, exe) for p in PROGRAMS]
    files += ["libexec/%s/mailsvc%s" % (project, exe)]
    files += [doc + "README.md", doc + "examples/users.txt"]
    files += ["share/%s/store-schema.sql" % project]
    files += [doc + "docs/%s.md" % d for d in DOCS]
    if build == "windows":
        files += [doc + "%s.txt" % p for p in PAGES] + [doc + "LICENSE.txt", doc + "changelog.txt"]
    else:
        files += [doc + "copyright", doc + "changelog.Debian.gz"]
        files += ["share/man/man1/%s.1.gz" % p for p in PAGES]
    return files


def installed_files(prefix):
    found = set()
    for folder, _, names in os.walk(prefix):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), prefix).replace(os.sep, "/"))
    return found


def make_store(path):
    make_mail_store(path, [("Version", REG_SZ, b"1 0 0\0")], wal=False).close()


def read_store(path):
    db = sqlite3.connect(path)
    rows = read_values(db)
    db.close()
    return {name: data.rstrip(b"\0").decode("latin-1") for name, (_, data) in rows.items()}


def definitions(path):
    """(line number, line) of every line that is not blank."""
    with open(path, encoding="latin-1") as f:
        return [(n, line) for n, line in enumerate(f, 1) if line.split()]


def load_example(mbxload, example, work):
    """Runs an installed POSIX mbxload on the installed example, into a fresh
    store in the folder work; returns the problems seen."""
    problems = []
    store = os.path.join(work, "store", "registry.db")
    os.mkdir(os.path.dirname(store))
    make_store(store)
    env = dict(os.environ, TOLVANE_REGISTRY=store)
    out = subprocess.run([mbxload, example], capture_output=True, env=env,
                         cwd=work).stdout.decode("latin-1")
    print("%s %s:\n%s" % (mbxload, example, out))
    # The example may show a diagnostic or two: the lines it names are left
    # out, and every other line takes the next slot.
    rejected = {int(n) for n in re.findall(r"line (\d+)\n", out)}
    accepted = [line for n, line in definitions(example) if n not in rejected]
    summary = "%d entries made (0 removed)\n" % len(accepted)
    if not out.startswith("Version 1.00\n") or not out.endswith(summary):
        problems.append("the example did not load as expected: %r" % summary)
    if not accepted:
        problems.append("the example loads no mailbox at all")
    values = read_store(store)
    if values.get("Version") != "1 0 %d" % len(accepted):
        problems.append("store header after the load: %r" % values.get("Version"))
    for i, line in enumerate(accepted):
        mailbox = line.split()[0]
        slot = values.get(slot_name(i), "")
        if not re.match(r"P\S.* %s(,|$)" % re.escape(mailbox), slot):
            problems.append("slot %s is %r, not mailbox %s" % (slot_name(i), slot, mailbox))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--build", choices=("native", "windows"), required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--runner", default="")
    args = parser.parse_args()

    problems = []
    with tempfile.TemporaryDirectory() as prefix:
        result = subprocess.run([args.cmake, "--install", args.build_dir, "--prefix", prefix],
                                capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stdout + result.stderr)
            print("cmake --install failed")
            return 1
        found = installed_files(prefix)
        want = set(expected_files(args.build, args.project))
        problems += ["not installed: " + f for f in sorted(want - found)]
        problems += ["installed, but not expected: " + f for f in sorted(found - want)]
        print("installed:\n  " + "\n  ".join(sorted(found)))

        if args.build == "windows":
            mbxload = os.path.join(prefix, "bin", "mbxload.exe")
            if os.path.exists(mbxload):
                command = ([args.runner] if args.runner else []) + [mbxload]
                out = subprocess.run(command, capture_output=True).stdout.decode("latin-1")
                out = out.replace("\r\n", "\n")
                if "mailbox username password alias [alias] [alias]\n" not in out:
                    problems.append("installed mbxload.exe printed no usage text: %r" % out)
        else:
            mbxload = os.path.join(prefix, "bin", "mbxload")
            example = os.path.join(prefix, "share", "doc", args.project, "examples", "users.txt")
            if os.path.exists(mbxload) and os.path.exists(example):
                problems += load_example(mbxload, example, prefix)

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
