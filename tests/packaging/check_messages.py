#!/usr/bin/env python3
"""Checks that each manual page lists exactly the messages its program prints.

Messages in the sources: the format literal of every print(...) call, and every
other string literal ending in a line feed (formats kept in tables and handed to
print through a variable). Messages in a page: the tags of the list in its
DIAGNOSTICS section, rendered by mandoc, with every Ar argument standing for a
conversion such as %d or %s. Both sides are compared with each conversion as
one placeholder and white space collapsed, so a message printed by three print
calls may be listed as three entries. A text of several lines is listed as the
lines it prints, one entry each, as a reader sees them.

A page entry must match some string literal of its program (the status texts
printed through "%s\\n" live in tables, not in print calls); every message of
the sources must be in its page. Each text that docs/contract.md's table of
texts gives a program must be one that the program prints.

Usage: check_messages.py --mandoc MANDOC --source-dir DIR [--self-test]
"""

import argparse
import glob
import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile

# program: (page, globs of its own sources). Other signal sources are shared by
# both signalling tools: their messages must be in one of the two pages.
PROGRAMS = {
    "mbxload": ("mbxload/mbxload.1", ["mbxload/*.cpp", "contract/*.cpp"]),
    "mailkick": ("signal/mailkick.1", ["signal/mailkick*.cpp"]),
    "mailwait": ("signal/mailwait.1", ["signal/mailwait*.cpp"]),
    "mailsvc": ("tools/mailsvc/mailsvc.1", ["tools/mailsvc/*.cpp", "contract/*.cpp"]),
}
SHARED = {"signal/*.cpp": ["mailkick", "mailwait"]}

CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|z|j|t|L)?[diouxXcspfFeEgGaA]")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'", "a": "\a",
           "b": "\b", "f": "\f", "v": "\v", "?": "?"}
PLACEHOLDER = "\x01"


def normalise(text):
    text = CONVERSION.sub(PLACEHOLDER, text)
    return " ".join(text.split())


def shown(text):
    return '"' + text.replace(PLACEHOLDER, "%") + '"'


def decode(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            e = body[i + 1]
            if e == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append(ESCAPES.get(e, e))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def lex(source):
    """Returns (skeleton, literals): the code with comments dropped and every run
    of adjacent string literals replaced by @N@, and the decoded literals."""
    skeleton, literals, i, n = [], [], 0, len(source)
    line_start = True
    while i < n:
        c = source[i]
        if line_start and c == "#":
            end = source.find("\n", i)
            end = n if end < 0 else end
            i = end  # preprocessor lines hold no messages (#include "...")
            continue
        if c in " \t\r":
            skeleton.append(c)
            i += 1
            continue
        line_start = c == "\n"
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            i = n if end < 0 else end + 2
            skeleton.append(" ")
        elif c == "'":
            m = re.compile(r"'(?:[^'\\\n]|\\.)*'").match(source, i)
            skeleton.append("'?'")
            i = m.end()
        elif c == '"':
            m = re.compile(r'"((?:[^"\\\n]|\\.)*)"').match(source, i)
            text = decode(m.group(1))
            i = m.end()
            # Adjacent literals are one string.
            prev = "".join(skeleton).rstrip()
            if prev.endswith("@") and re.search(r"@(\d+)@$", prev):
                index = int(re.search(r"@(\d+)@$", prev).group(1))
                literals[index] += text
                continue
            skeleton.append("@%d@" % len(literals))
            literals.append(text)
        else:
            skeleton.append(c)
            i += 1
    return "".join(skeleton), literals


PRINT_CALL = re.compile(r"\bprint\s*\(\s*[^,()]+,\s*(@(\d+)@)?")


def source_messages(path):
    """Messages the file can print, and all of its string literals."""
    with open(path, encoding="latin-1") as f:
        skeleton, literals = lex(f.read())
    messages = set()
    for m in PRINT_CALL.finditer(skeleton):
        if m.group(2) is not None:
            messages.add(literals[int(m.group(2))])
    messages.update(text for text in literals if text.endswith("\n"))
    # A usage text is the page's SYNOPSIS and OPTIONS, not a diagnostic.
    messages = {t for t in messages if not t.startswith("usage: ")}
    # A text of several lines is listed as the lines it prints.
    messages = {line for t in messages for line in t.splitlines()}
    normal = {normalise(t) for t in messages}
    # A format of placeholders alone prints text kept elsewhere.
    normal = {t for t in normal if t.replace(PLACEHOLDER, "").strip()}
    return normal, {normalise(line) for t in literals for line in t.splitlines() or [t]}


class Diagnostics(html.parser.HTMLParser):
    """Collects the list tags (dt) of the DIAGNOSTICS section of mandoc's HTML."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.section = None
        self.in_heading = False
        self.in_tag = 0
        self.in_var = 0
        self.current = []
        self.entries = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "h1":
            self.in_heading = True
            self.section = attrs.get("id", "")
        elif tag == "dt" and self.section == "DIAGNOSTICS":
            self.in_tag += 1
            self.current = []
        elif tag == "var" and self.in_tag:
            self.in_var += 1
            self.current.append(PLACEHOLDER)

    def handle_endtag(self, tag):
        if tag == "h1":
            self.in_heading = False
        elif tag == "dt" and self.in_tag:
            self.in_tag -= 1
            self.entries.append(" ".join("".join(self.current).split()))
        elif tag == "var" and self.in_var:
            self.in_var -= 1

    def handle_data(self, data):
        if self.in_tag and not self.in_var:
            self.current.append(data)


def page_messages(mandoc, page):
    result = subprocess.run([mandoc, "-T", "html", page], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("mandoc failed on %s: %s" % (page, result.stderr))
    parser = Diagnostics()
    parser.feed(result.stdout)
    return parser.entries


def check(mandoc, root):
    problems = []
    claimed = set()
    sources = {}
    for program, (_, patterns) in PROGRAMS.items():
        files = [f for p in patterns for f in glob.glob(os.path.join(root, p))]
        sources[program] = [f for f in files if not f.endswith("_test.cpp")]
        claimed.update(sources[program])
    shared = {}
    for pattern, programs in SHARED.items():
        for f in glob.glob(os.path.join(root, pattern)):
            if f not in claimed and not f.endswith("_test.cpp"):
                shared[f] = programs

    printed, literals, entries = {}, {}, {}
    for program, (page, _) in PROGRAMS.items():
        if not sources[program]:
            problems.append("%s: no sources found" % program)
        printed[program], literals[program] = set(), set()
        for f in sources[program]:
            messages, texts = source_messages(f)
            printed[program] |= messages
            literals[program] |= texts
        entries[program] = page_messages(mandoc, os.path.join(root, page))
        if not entries[program]:
            problems.append("%s: no messages listed in DIAGNOSTICS" % page)
    for f, programs in shared.items():
        messages, texts = source_messages(f)
        for program in programs:
            literals[program] |= texts
        for message in messages:
            if not any(message in entries[p] for p in programs):
                problems.append("%s prints %s, listed in none of the pages of %s"
                                % (os.path.relpath(f, root), shown(message), ", ".join(programs)))

    for program, (page, _) in PROGRAMS.items():
        listed = set(entries[program])
        for message in sorted(printed[program] - listed):
            problems.append("%s prints %s, missing from %s" % (program, shown(message), page))
        for entry in entries[program]:
            if entry not in literals[program]:
                problems.append("%s lists %s, which %s does not print"
                                % (page, shown(entry), program))
    return problems + check_contract(root, literals)


# The table of docs/contract.md that gives a service's implementer the texts
# of the tools, with the words that stand for what varies.
CONTRACT = "docs/contract.md"
CONTRACT_TABLE = "## The texts a service's implementer meets"
CONTRACT_WORDS = re.compile(r"\b(?:STAMP|PATH|CAUSE|N|M|mm)\b")


def contract_texts(root):
    """(text, programs) of each row of the contract's table of texts."""
    with open(os.path.join(root, CONTRACT), encoding="utf-8") as f:
        doc = f.read()
    if CONTRACT_TABLE not in doc:
        return None
    section = doc[doc.index(CONTRACT_TABLE):]
    rows = []
    for line in section.splitlines()[1:]:
        if line.startswith("#"):
            break
        m = re.match(r"\| `([^`]+)` \| (.+?) \|", line)
        if m:
            programs = [p.split()[0] for p in re.findall(r"`([^`]+)`", m.group(2))]
            rows.append((m.group(1), programs))
    return rows


def check_contract(root, literals):
    """Every text that the contract gives is one that its programs print."""
    rows = contract_texts(root)
    if not rows:
        return ["%s: no table of texts under \"%s\"" % (CONTRACT, CONTRACT_TABLE)]
    problems = []
    for text, programs in rows:
        wanted = normalise(CONTRACT_WORDS.sub(PLACEHOLDER, text))
        for program in programs:
            if program not in literals:
                problems.append("%s gives %s for %s, which is none of the programs"
                                % (CONTRACT, shown(wanted), program))
            elif wanted not in literals[program]:
                problems.append("%s gives %s, which %s does not print"
                                % (CONTRACT, shown(wanted), program))
    return problems


def self_test(mandoc, root):
    """The check must see a message added to any program's sources."""
    failures = []
    for program, (_, patterns) in PROGRAMS.items():
        with tempfile.TemporaryDirectory() as tmp:
            for folder in {p.split("/")[0] for q in PROGRAMS.values() for p in q[1]} | {"docs"}:
                shutil.copytree(os.path.join(root, folder), os.path.join(tmp, folder))
            target = sorted(glob.glob(os.path.join(tmp, patterns[0])))[0]
            with open(target, "a") as f:
                f.write('\nvoid added(std::ostream& out) { print(out, "Brand new message %d\\n", 1); }\n')
            found = check(mandoc, tmp)
            if not any("Brand new message" in p for p in found):
                failures.append("a message added to %s went unnoticed" % program)
    with tempfile.TemporaryDirectory() as tmp:
        for folder in {p.split("/")[0] for q in PROGRAMS.values() for p in q[1]} | {"docs"}:
            shutil.copytree(os.path.join(root, folder), os.path.join(tmp, folder))
        path = os.path.join(tmp, CONTRACT)
        with open(path, encoding="utf-8") as f:
            doc = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(doc.replace("`Kicked post service`", "`Kicked the post service`"))
        if not any("Kicked the post service" in p for p in check(mandoc, tmp)):
            failures.append("a text of %s that no program prints went unnoticed" % CONTRACT)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mandoc", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if not shutil.which(args.mandoc):
        print("mandoc not found (%s): install Debian's mandoc" % args.mandoc)
        return 1
    problems = (self_test if args.self_test else check)(args.mandoc, args.source_dir)
    for p in problems:
        print(p)
    if not problems:
        print("manual pages and sources agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
