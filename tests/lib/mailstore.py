"""The POSIX mail store for the tests: made from the schema files in contract/
and read back through reg_values, the view the mail services read."""

import os
import sqlite3

KEY = "Software\\Tolvane\\Mail"
REG_SZ = 1
CONTRACT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contract")
# "current": the layout mbxload makes and moves stores to; "table": the one
# with reg_values a table of its own, which the first write moves.
SCHEMA_FILES = {"current": "store-schema.sql", "table": "store-schema-table.sql"}


def schema(layout):
    with open(os.path.join(CONTRACT, SCHEMA_FILES[layout])) as f:
        return f.read()


def slot_name(index):
    """The value name of slot `index`."""
    return "M%d" % index


def sz(text):
    """REG_SZ data: the text and its terminator."""
    return text.encode() + b"\0"


def make_store(path, values=(), layout="table", key=KEY, wal=True):
    """A store at `path` with the key `key` holding `values`, (name, type,
    data) triples; the connection is left open and returned."""
    db = sqlite3.connect(path)
    db.executescript(schema(layout))
    db.execute("INSERT INTO reg_keys (path) VALUES (?)", (key,))
    if layout == "current":
        db.execute("INSERT INTO reg_key_ids (path) VALUES (?)", (key,))
    db.executemany("INSERT INTO reg_values (key, name, type, data) VALUES (?, ?, ?, ?)",
                   ((key, n, t, d) for n, t, d in values))
    db.commit()
    if wal:
        # As the tools and the mail services keep it.
        db.execute("PRAGMA journal_mode=WAL").fetchall()
    return db


def layout(db):
    """"table" or "view": what reg_values is in the store open as `db`."""
    row = db.execute("SELECT type FROM sqlite_master WHERE name = 'reg_values'").fetchone()
    return row[0] if row else None


def read_values(db, key=KEY):
    """Every value of `key` in the store open as `db`, as {name: (type, data)}."""
    rows = db.execute("SELECT name, type, data FROM reg_values WHERE key = ?", (key,))
    return {name: (type_, bytes(data)) for name, type_, data in rows}
