# -*- coding: utf-8 -*-
# Copyright 2026 The Tolvane mail tools authors
# MIT License (see LICENSE or https://opensource.org/licenses/MIT)
"""What the mailboxes module makes of mbxload: the command lines it runs,
the reading of their output and exit status, and the mailbox lists of the
diff. Nothing here imports Ansible, so that the unit tests run anywhere."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re
import sqlite3
from urllib.parse import quote

DEFAULT_STORE = "/var/lib/tolvane/registry.db"
STORE_KEY = "Software\\Tolvane\\Mail"

# mbxload's exit statuses.
CHECK_FINE = 0
CHECK_REFUSED_LINE = 1
NOTHING_DONE = 2
GUARD_REFUSED = 3

SUMMARY = re.compile(r"^(\d+) entries (made|would be made) \((\d+) removed\)$")
GUARD = re.compile(r"^The load would remove \d+ mailboxes, more than --max-removed \d+ allows: "
                   r"nothing was written$")
ADDED_OR_REMOVED = re.compile(r"^([+-]) (\S+)$")
MODIFIED = re.compile(r"^~ (\S+): (.+)$")
VERSION = re.compile(r"^Version \d+\.\d+$")
# The line number in a diagnostic that refuses a line.
LINE_NUMBER = re.compile(r"(?:in line (\d+)|^Line (\d+) holds a zero byte|^Error parsing line (\d+))$")
ECHO = "--> "

# What mbxload splits a definitions line at.
SEPARATORS = b" \t\n\r"


class Output:
    """mbxload's standard output, read: the summary, the --diff lines, the
    refused lines and the guard's refusal."""

    def __init__(self, text):
        # Lines end at line feeds only: an echoed line may hold other breaks.
        self.lines = text.split("\n")
        if self.lines[-1] == "":
            self.lines.pop()
        self.entries = None   # N of the summary
        self.emptied = None   # M of the summary: slots emptied
        self.summary = None
        self.added = []
        self.removed = []
        self.modified = []
        self.parts = {}       # a modified mailbox's PARTS, as mbxload names them
        self.diff_lines = []
        self.refused = []     # the diagnostics that refuse a line, without their echo
        self.refused_numbers = set()
        self.guard = None
        end = len(self.lines)
        for i, line in enumerate(self.lines):
            if GUARD.match(line):
                self.guard = line
            match = SUMMARY.match(line)
            if match and self.summary is None:
                self.summary = line
                self.entries = int(match.group(1))
                self.emptied = int(match.group(3))
                end = i
        # The --diff lines stand right before the summary, after the last
        # diagnostic; every line before them is the header or a diagnostic.
        start = end
        if self.summary is not None:
            while start > 0 and is_diff_line(self.lines[start - 1]):
                start -= 1
        for line in self.lines[start:end]:
            self.diff_lines.append(line)
            match = ADDED_OR_REMOVED.match(line)
            if match:
                (self.added if match.group(1) == "+" else self.removed).append(match.group(2))
                continue
            match = MODIFIED.match(line)
            self.modified.append(match.group(1))
            self.parts[match.group(1)] = match.group(2).split(", ")
        for i, line in enumerate(self.lines[:start]):
            if line.startswith(ECHO) or i == 0 and VERSION.match(line) or line == self.guard:
                continue
            if i + 1 < start and self.lines[i + 1].startswith(ECHO):
                # A name refused for several characters repeats its line.
                if line not in self.refused:
                    self.refused.append(line)
                match = LINE_NUMBER.search(line)
                if match:
                    self.refused_numbers.add(int(next(g for g in match.groups() if g)))

    @property
    def changed(self):
        return bool(self.added or self.removed or self.modified)

    def first_message(self):
        """The first line that is neither the header nor an echo: what a
        run that did nothing says about why."""
        for i, line in enumerate(self.lines):
            if not (line.startswith(ECHO) or i == 0 and VERSION.match(line)):
                return line
        return None


def is_diff_line(line):
    return bool(ADDED_OR_REMOVED.match(line) or MODIFIED.match(line)) and not line.startswith(ECHO)


def check_command(executable, src, max_removed=None):
    cmd = [executable, "--check", "--diff"]
    if max_removed is not None:
        cmd += ["--max-removed", str(max_removed)]
    return cmd + [file_argument(src)]


def load_command(executable, src, max_removed=None, backup_dir=None):
    cmd = [executable, "--diff"]
    if max_removed is not None:
        cmd += ["--max-removed", str(max_removed)]
    if backup_dir is not None:
        cmd += ["--backup", backup_dir]
    return cmd + [file_argument(src)]


def file_argument(src):
    # mbxload reads a name that begins with "-" as an option.
    return "./" + src if src.startswith("-") else src


def store_path(store, environ):
    """The store file that mbxload will use."""
    return store or environ.get("TOLVANE_REGISTRY") or DEFAULT_STORE


# A mailbox as the diff shows it: (kind, name, user, aliases); user None
# for none. Never a password.

def atoi(text):
    match = re.match(r"\s*([+-]?\d+)", text)
    if not match:
        return 0
    return max(-2147483648, min(2147483647, int(match.group(1))))


def read_slot(data):
    """A slot's text as the services read it, less the password: None for
    an empty slot."""
    if data.endswith(b"\0"):
        data = data[:-1]
    if not data or data[:1] == b"E":
        return None
    kind, rest = data[:1], data[1:]
    cut = len(rest)
    for sep in (b" ", b"\t"):
        at = rest.find(sep)
        if at != -1:
            cut = min(cut, at)
    aliases = [a for a in rest[:cut].split(b",") if a]
    spec = rest[cut + 1:].split(b",", 2)
    user = spec[1] if len(spec) > 1 else None
    return (kind, spec[0], user, aliases)


def read_store(path):
    """The mailboxes of the store file at `path`, slot by slot, read only.
    The password is cut off each slot as it is read."""
    if not os.path.isfile(path):
        raise IOError("%s: no store file" % path)
    db = sqlite3.connect("file:%s?mode=ro" % quote(os.path.abspath(path)), uri=True)
    try:
        rows = db.execute("SELECT name, data FROM reg_values WHERE key = ? COLLATE NOCASE "
                          "AND type = 1", (STORE_KEY,)).fetchall()
    finally:
        db.close()
    values = dict((name.upper(), bytes(data)) for name, data in rows)
    if "VERSION" not in values:
        raise IOError("%s: no Version value" % path)
    header = values["VERSION"].rstrip(b"\0").decode("ascii", "replace").split()
    count = atoi(header[2]) if len(header) >= 3 else 0
    slots = []
    for name, data in values.items():
        match = re.match(r"^M(0|[1-9]\d*)$", name)
        if match and int(match.group(1)) < count:
            slot = read_slot(data)
            if slot is not None:
                slots.append((int(match.group(1)), slot))
    return [slot for _, slot in sorted(slots)]


def split_fields(text):
    """A definitions line split as mbxload splits it: runs of blanks, tabs
    and line ends separate fields, double quotes hold one."""
    fields = []
    p, n = 0, len(text)
    while p < n and text[p:p + 1] in SEPARATORS:
        p += 1
    while p < n:
        if text[p:p + 1] == b'"':
            p += 1
            start = p
            if p >= n:
                break
            p += 1
            while p < n and text[p:p + 1] != b'"':
                p += 1
        else:
            start = p
            while p < n and text[p:p + 1] not in SEPARATORS:
                p += 1
        fields.append(text[start:p])
        if p >= n:
            break
        p += 1
        while p < n and text[p:p + 1] in SEPARATORS:
            p += 1
    return fields


def file_mailboxes(data, refused_numbers):
    """The mailboxes that a load of the definitions file `data` makes, in
    slot order: its lines less the blank ones and those refused."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    data = data.split(b"\x1a", 1)[0]
    mailboxes = []
    for number, line in enumerate(data.split(b"\n"), 1):
        fields = split_fields(line)
        if not fields or number in refused_numbers:
            continue
        user = None if fields[1] == b"-" else fields[1]
        mailboxes.append((b"P", fields[0], user, fields[3:]))
    return mailboxes


def show(mailboxes, new_password=()):
    """The diff's text of a list of mailboxes: one line each, as a
    definitions line without its password, `-` for no user. A mailbox named
    in `new_password` (ASCII lower case) is marked, so that a change of
    password alone shows in the diff."""
    out = []
    for kind, name, user, aliases in mailboxes:
        words = [name, user if user is not None else b"-"] + list(aliases)
        line = b" ".join(words).decode("utf-8", "backslashreplace")
        if kind != b"P":
            line += " (kind %s)" % kind.decode("ascii", "backslashreplace")
        if name.lower() in new_password:
            line += " (new password)"
        out.append(line + "\n")
    return "".join(out)


def manage(params, check_mode, want_diff, run, environ, read_file=None, read_mailboxes=None):
    """One task: check, then load unless in check mode or nothing would
    change. `run(cmd, env)` runs a command and gives (rc, stdout, stderr).
    Returns (failed, result)."""
    read_file = read_file or _read_file
    read_mailboxes = read_mailboxes or read_store
    executable, src = params["executable"], params["src"]
    env = {"TOLVANE_REGISTRY": params["store"]} if params.get("store") else {}
    result = {"changed": False, "added": [], "removed": [], "modified": [], "entries": None,
              "refused_lines": [], "diff_lines": [], "stdout_lines": [], "stderr_lines": []}

    path = store_path(params.get("store"), environ)
    before = None
    if want_diff:
        try:
            before = read_mailboxes(path)
        except (IOError, OSError, sqlite3.Error) as error:
            result["warnings"] = ["the store could not be read for the diff: %s" % error]

    rc, out, err = run(check_command(executable, src, params.get("max_removed")), env)
    checked = Output(out)
    _fill(result, rc, checked, err)
    failure = _check_failure(rc, checked, err, params.get("allow_refused_lines"))
    if failure:
        result["msg"] = failure
        return True, result
    if check_mode or not checked.changed:
        result["changed"] = checked.changed
        if want_diff and checked.changed:
            after = None
            if before is not None:
                try:
                    after = file_mailboxes(read_file(src), checked.refused_numbers)
                except (IOError, OSError) as error:
                    result.setdefault("warnings", []).append(
                        "the definitions file could not be read for the diff: %s" % error)
            result["diff"] = _diff(path, before, after, checked)
        return False, result

    rc, out, err = run(load_command(executable, src, params.get("max_removed"),
                                    params.get("backup_dir")), env)
    loaded = Output(out)
    _fill(result, rc, loaded, err)
    result["changed"] = loaded.changed
    if rc != 0 or loaded.summary is None:
        result["msg"] = (loaded.guard or _nothing_done(loaded, err)
                         or "mbxload ended with exit status %d" % rc)
        return True, result
    if want_diff and loaded.changed:
        after = None
        if before is not None:
            try:
                after = read_mailboxes(path)
            except (IOError, OSError, sqlite3.Error) as error:
                result.setdefault("warnings", []).append(
                    "the store could not be read for the diff: %s" % error)
        result["diff"] = _diff(path, before, after, loaded)
    return False, result


def _read_file(path):
    with open(path, "rb") as f:
        return f.read()


def _fill(result, rc, output, err):
    # Not "rc": Ansible fails a task whose rc is not 0, and a check's 1 may be
    # allowed.
    result.update(exit_status=rc, added=output.added, removed=output.removed, modified=output.modified,
                  entries=output.entries, refused_lines=output.refused,
                  diff_lines=output.diff_lines, stdout_lines=output.lines,
                  stderr_lines=err.splitlines())


def _check_failure(rc, checked, err, allow_refused_lines):
    """Why the check stops the task, or None."""
    if rc == GUARD_REFUSED:
        return checked.guard or "mbxload --check ended with exit status 3"
    if rc not in (CHECK_FINE, CHECK_REFUSED_LINE) or checked.summary is None:
        return (_nothing_done(checked, err)
                or "mbxload --check ended with exit status %d" % rc)
    if rc == CHECK_REFUSED_LINE and not allow_refused_lines:
        return "%d line(s) would be refused, the first: %s" % (
            len(checked.refused), checked.refused[0] if checked.refused else "?")
    return None


def _nothing_done(output, err):
    message = output.first_message()
    first_err = next((line for line in err.splitlines() if line), None)
    if message and first_err:
        return "%s (%s)" % (message, first_err)
    return message or first_err


def _diff(path, before, after, output):
    if before is None or after is None:
        # What --diff said, when the lists cannot be had.
        return {"prepared": "".join(line + "\n" for line in output.diff_lines)}
    new_password = set(name.encode("utf-8", "surrogateescape").lower()
                       for name, parts in output.parts.items() if "password" in parts)
    return {"before_header": "%s: mailboxes" % path, "after_header": "%s: mailboxes" % path,
            "before": show(before), "after": show(after, new_password)}
