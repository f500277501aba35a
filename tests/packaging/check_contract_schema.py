#!/usr/bin/env python3
"""Holds docs/contract.md to the schema the build embeds: the SQL block of
its section "The schema" and contract/store-schema.sql give the same
statements, in the same order (comments and the layout of blanks and line
ends aside), and a store made from the document's block is the file's."""

import os
import re
import sqlite3
import sys

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def statements(sql):
    """The statements of `sql`, each with its white space made single blanks."""
    out, pending = [], ""
    for line in sql.splitlines(True):
        if not pending and line.lstrip().startswith("--"):
            continue
        pending += line
        if sqlite3.complete_statement(pending):
            out.append(" ".join(pending.split()))
            pending = ""
    if pending.strip():
        out.append(" ".join(pending.split()) + "  <- not a complete statement")
    return out


def document_block(text):
    section = re.search(r"^### The schema\n(.*?)^#", text, re.S | re.M)
    if not section:
        return None
    blocks = re.findall(r"^```sql\n(.*?)^```", section.group(1), re.S | re.M)
    return blocks[0] if len(blocks) == 1 else None


def made(sql):
    db = sqlite3.connect(":memory:")
    db.executescript(sql)
    return sorted(db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master"))


def main():
    with open(os.path.join(TOP, "docs", "contract.md")) as f:
        block = document_block(f.read())
    if block is None:
        print('docs/contract.md: no single ```sql block in the section "The schema"')
        return 1
    with open(os.path.join(TOP, "contract", "store-schema.sql")) as f:
        schema = f.read()
    want, have = statements(schema), statements(block)
    problems = []
    for i in range(max(len(want), len(have))):
        w = want[i] if i < len(want) else "(none)"
        h = have[i] if i < len(have) else "(none)"
        if w != h:
            problems.append("statement %d:\n  store-schema.sql: %s\n  contract.md:      %s"
                            % (i + 1, w, h))
    if not problems and [r[:3] for r in made(block)] != [r[:3] for r in made(schema)]:
        problems.append("the document's block makes another schema than the file")
    for p in problems:
        print(p)
    if not problems:
        print("docs/contract.md gives the %d statements of contract/store-schema.sql"
              % len(want))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
