#!/usr/bin/env python3
"""The mailboxes module's reading of mbxload: its output and exit statuses,
the store's slots and the definitions file's lines for the diff, and what a
task does with each outcome. mbxload is faked here; the end-to-end test runs
the real one."""

import os
import sqlite3
import sys
import tempfile
import unittest

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, TOP)
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))

import mailstore  # noqa: E402
from ansible_collections.tolvane.mail.plugins.module_utils import mbxload  # noqa: E402

CHECKED = """Version 1.00
Mailbox name is too long in line 4
--> accounting - - ledger
Repeated alias "sales" in line 6
--> shop9 x ******** sales
+ shop3
~ shop1: user, password, aliases +returns -info
~ desk1: kind
- admin
4 entries would be made (1 removed)
"""
GUARD_LINE = ("The load would remove 3 mailboxes, more than --max-removed 1 allows: "
              "nothing was written")


class OutputTest(unittest.TestCase):
    def test_check_with_diagnostics_and_diff(self):
        out = mbxload.Output(CHECKED)
        self.assertEqual(out.entries, 4)
        self.assertEqual(out.emptied, 1)
        self.assertEqual(out.added, ["shop3"])
        self.assertEqual(out.removed, ["admin"])
        self.assertEqual(out.modified, ["shop1", "desk1"])
        self.assertEqual(out.parts["shop1"], ["user", "password", "aliases +returns -info"])
        self.assertEqual(out.refused, ["Mailbox name is too long in line 4",
                                       'Repeated alias "sales" in line 6'])
        self.assertEqual(out.refused_numbers, {4, 6})
        self.assertTrue(out.changed)
        self.assertIsNone(out.guard)

    def test_cases(self):
        # (name, output, entries, added, removed, modified, refused numbers, guard)
        cases = [
            ("load, nothing changed", "Version 1.00\n2 entries made (0 removed)\n",
             2, [], [], [], set(), None),
            ("empty file removes all", "Version 1.00\n- a\n- b\n0 entries made (2 removed)\n",
             0, [], ["a", "b"], [], set(), None),
            # Echoes of refused lines that look like --diff lines are echoes.
            ("echoes that look like diff lines",
             "Version 1.00\nNo aliases defined in line 1\n--> + x\n"
             "Error parsing line 2\n--> ~ y: kind\n+ z\n1 entries would be made (0 removed)\n",
             1, ["z"], [], [], {1, 2}, None),
            ("a name refused once for each character",
             "Version 1.05\n" + "Mailbox name has illegal characeters in line 3\n--> a.b. x - q\n" * 2
             + "Line 5 holds a zero byte\n--> p q\n\n0 entries would be made (0 removed)\n",
             0, [], [], [], {3, 5}, None),
            ("an echo holding a form feed",
             "Version 1.00\nNo aliases defined in line 1\n--> a\x0c+ b\n1 entries made (0 removed)\n",
             1, [], [], [], {1}, None),
            ("guard", "Version 1.00\n" + GUARD_LINE + "\n", None, [], [], [], set(), GUARD_LINE),
            ("store not installed", "Service has not been installed\n",
             None, [], [], [], set(), None),
            # Without a summary no line is taken for a --diff line.
            ("cut short", "Version 1.00\n+ a\n", None, [], [], [], set(), None),
        ]
        for name, text, entries, added, removed, modified, numbers, guard in cases:
            with self.subTest(name):
                out = mbxload.Output(text)
                self.assertEqual(out.entries, entries)
                self.assertEqual((out.added, out.removed, out.modified), (added, removed, modified))
                self.assertEqual(out.refused_numbers, numbers)
                self.assertEqual(out.guard, guard)
                self.assertEqual(out.changed, bool(added or removed or modified))

    def test_first_message(self):
        self.assertEqual(mbxload.Output("Service has not been installed\n").first_message(),
                         "Service has not been installed")
        self.assertEqual(mbxload.Output(
            "Version 1.00\nThe backup could not be written: nothing was written\n").first_message(),
            "The backup could not be written: nothing was written")


class CommandTest(unittest.TestCase):
    def test_commands(self):
        self.assertEqual(mbxload.check_command("mbxload", "u.txt"),
                         ["mbxload", "--check", "--diff", "u.txt"])
        self.assertEqual(mbxload.check_command("mbxload", "-u.txt", 0),
                         ["mbxload", "--check", "--diff", "--max-removed", "0", "./-u.txt"])
        self.assertEqual(mbxload.load_command("/b/mbxload", "/u.txt", 5, "/bk"),
                         ["/b/mbxload", "--diff", "--max-removed", "5", "--backup", "/bk",
                          "/u.txt"])
        self.assertEqual(mbxload.load_command("mbxload", "u.txt"), ["mbxload", "--diff", "u.txt"])

    def test_store_path(self):
        self.assertEqual(mbxload.store_path("/s.db", {"TOLVANE_REGISTRY": "/e.db"}), "/s.db")
        self.assertEqual(mbxload.store_path(None, {"TOLVANE_REGISTRY": "/e.db"}), "/e.db")
        self.assertEqual(mbxload.store_path(None, {"TOLVANE_REGISTRY": ""}), mbxload.DEFAULT_STORE)


class DefinitionsTest(unittest.TestCase):
    def test_split_fields(self):
        cases = [
            (b"shop1 jsmith pw sales info\n", [b"shop1", b"jsmith", b"pw", b"sales", b"info"]),
            (b"  desk1\tclerk \"Welcome to 1\"  help\r\n",
             [b"desk1", b"clerk", b"Welcome to 1", b"help"]),
            (b'a b"c d', [b"a", b'b"c', b"d"]),        # a quote inside a field is a character
            (b'a "b"c', [b"a", b"b", b"c"]),           # text after a closing quote: a new field
            (b'a b "c d\n', [b"a", b"b", b"c d\n"]),   # an open quote runs to the end
            (b'a """', [b"a", b'"']),                  # the character after a quote is the field's
            (b" \t\n", []),
        ]
        for text, fields in cases:
            with self.subTest(text):
                self.assertEqual(mbxload.split_fields(text), fields)

    def test_file_mailboxes(self):
        data = (b"\xef\xbb\xbfshop1 jsmith secret sales info\r\n\n"
                b"accounting - - ledger\n"
                b"desk1 - - help\n"
                b"shop2 \"A B\" \"p w\" orders\x1ashop9 x y z\n")
        self.assertEqual(mbxload.file_mailboxes(data, {3}), [
            (b"P", b"shop1", b"jsmith", [b"sales", b"info"]),
            (b"P", b"desk1", None, [b"help"]),
            (b"P", b"shop2", b"A B", [b"orders"]),
        ])

    def test_show_has_no_password(self):
        text = mbxload.show([(b"P", b"shop1", b"jsmith", [b"sales", b"info"]),
                             (b"F", b"desk1", None, [b"help"])])
        self.assertEqual(text, "shop1 jsmith sales info\ndesk1 - help (kind F)\n")
        self.assertEqual(mbxload.show([(b"P", b"Shop1", None, [b"s"])], {b"shop1"}),
                         "Shop1 - s (new password)\n")


class StoreTest(unittest.TestCase):
    def test_read_slot(self):
        cases = [
            (b"Psales,info shop1,jsmith,p,w d\0", (b"P", b"shop1", b"jsmith", [b"sales", b"info"])),
            (b"Porders shop2\0", (b"P", b"shop2", None, [b"orders"])),
            (b"Fhelp\tdesk1,clerk\0", (b"F", b"desk1", b"clerk", [b"help"])),
            (b"E\0", None),
            (b"\0", None),
        ]
        for data, slot in cases:
            with self.subTest(data):
                self.assertEqual(mbxload.read_slot(data), slot)

    def test_read_store_both_layouts(self):
        values = [("Version", 1, mailstore.sz("1 0 4")),
                  ("M0", 1, mailstore.sz("Psales shop1,jsmith,Secret1")),
                  ("m1", 1, mailstore.sz("E")),
                  ("M3", 1, mailstore.sz("Phelp desk1,clerk,Secret2")),
                  ("M2", 1, mailstore.sz("Porders shop2")),
                  ("M4", 1, mailstore.sz("Pstale old,u,Secret3"))]  # past the count
        for layout in ("table", "current"):
            with self.subTest(layout), tempfile.TemporaryDirectory() as work:
                # A name that a file: URI must escape.
                path = os.path.join(work, "store %3f?#.db")
                mailstore.make_store(path, values, layout=layout).close()
                slots = mbxload.read_store(path)
                self.assertEqual(slots, [(b"P", b"shop1", b"jsmith", [b"sales"]),
                                         (b"P", b"shop2", None, [b"orders"]),
                                         (b"P", b"desk1", b"clerk", [b"help"])])
                self.assertNotIn("Secret", repr(slots))

    def test_read_store_faults(self):
        with tempfile.TemporaryDirectory() as work:
            with self.assertRaises(IOError):
                mbxload.read_store(os.path.join(work, "missing.db"))
            self.assertFalse(os.path.exists(os.path.join(work, "missing.db")))
            path = os.path.join(work, "store.db")
            mailstore.make_store(path, []).close()
            with self.assertRaises(IOError):
                mbxload.read_store(path)


class FakeMbxload:
    """Answers the check and the load with given (rc, stdout) pairs, and
    keeps the command lines it was given."""

    def __init__(self, check, load=(0, "")):
        self.answers = {"--check": check, "load": load}
        self.calls = []

    def __call__(self, cmd, env):
        self.calls.append((cmd, env))
        rc, out = self.answers["--check" if "--check" in cmd else "load"]
        return rc, out, ""


LOADED = """Version 1.00
+ shop3
~ shop1: password
- admin
3 entries made (1 removed)
"""
CHECKED_CHANGES = LOADED.replace("entries made", "entries would be made")
UNCHANGED = "Version 1.00\n3 entries would be made (0 removed)\n"
REFUSED = ("Version 1.00\nMailbox name is too long in line 4\n--> accounting - - ledger\n"
           "+ shop3\n3 entries would be made (0 removed)\n")
PARAMS = {"executable": "mbxload", "src": "/u.txt", "store": "/s.db", "max_removed": None,
          "backup_dir": "/bk", "allow_refused_lines": False}


class ManageTest(unittest.TestCase):
    def test_outcomes(self):
        # (name, check answer, load answer, check mode, allow refused lines,
        #  failed, changed, loaded, msg)
        cases = [
            ("changes loaded", (0, CHECKED_CHANGES), (0, LOADED), False, False,
             False, True, True, None),
            ("check mode ends after the check", (0, CHECKED_CHANGES), None, True, False,
             False, True, False, None),
            ("nothing to change: no load", (0, UNCHANGED), None, False, False,
             False, False, False, None),
            ("refused line fails", (1, REFUSED), None, False, False,
             True, False, False,
             "1 line(s) would be refused, the first: Mailbox name is too long in line 4"),
            ("refused line allowed", (1, REFUSED), (0, LOADED), False, True,
             False, True, True, None),
            ("guard in the check", (3, "Version 1.00\n" + GUARD_LINE + "\n"), None, False, False,
             True, False, False, GUARD_LINE),
            ("guard in check mode", (3, "Version 1.00\n" + GUARD_LINE + "\n"), None, True, True,
             True, False, False, GUARD_LINE),
            ("guard in the load", (0, CHECKED_CHANGES), (3, "Version 1.00\n" + GUARD_LINE + "\n"),
             False, False, True, False, True, GUARD_LINE),
            ("nothing checked", (2, "Service has not been installed\n"), None, False, False,
             True, False, False, "Service has not been installed"),
            ("backup not written",
             (0, CHECKED_CHANGES),
             (2, "Version 1.00\nThe backup could not be written: nothing was written\n"),
             False, False, True, False, True,
             "The backup could not be written: nothing was written"),
            # An mbxload without --diff refuses the command line.
            ("mbxload without --diff", (2, "mbxload filename\nusage: ...\n"), None, False, False,
             True, False, False, "mbxload filename"),
        ]
        for name, check, load, check_mode, allow, failed, changed, loaded, msg in cases:
            with self.subTest(name):
                fake = FakeMbxload(check, load or (0, ""))
                params = dict(PARAMS, allow_refused_lines=allow)
                got_failed, result = mbxload.manage(params, check_mode, False, fake, {})
                self.assertEqual(got_failed, failed)
                self.assertEqual(result["changed"], changed)
                self.assertEqual(len(fake.calls), 2 if loaded else 1)
                self.assertEqual(result.get("msg"), msg)
                for _, env in fake.calls:
                    self.assertEqual(env, {"TOLVANE_REGISTRY": "/s.db"})
                if loaded:
                    self.assertIn("--backup", fake.calls[1][0])
                    self.assertNotIn("--check", fake.calls[1][0])

    def test_results_of_a_load(self):
        fake = FakeMbxload((0, CHECKED_CHANGES), (0, LOADED))
        _, result = mbxload.manage(PARAMS, False, False, fake, {})
        self.assertEqual((result["added"], result["removed"], result["modified"]),
                         (["shop3"], ["admin"], ["shop1"]))
        self.assertEqual(result["entries"], 3)
        self.assertEqual(result["stdout_lines"], LOADED.splitlines())
        self.assertNotIn("diff", result)

    def test_diff(self):
        store = [(b"P", b"shop1", b"jsmith", [b"sales"]), (b"P", b"admin", None, [b"abuse"])]
        after = [(b"P", b"shop1", b"jsmith", [b"sales"]), (b"P", b"shop3", b"x", [b"q"])]
        definitions = b"shop1 jsmith Secret1 sales\n\n\naccounting - - ledger\nshop3 x Secret2 q\n"
        stores = [store, after]

        def read_store(path):
            self.assertEqual(path, "/s.db")
            return stores.pop(0)

        for check_mode in (True, False):
            with self.subTest(check_mode=check_mode):
                stores[:] = [store, after]
                fake = FakeMbxload((1, REFUSED.replace("shop3\n", "shop3\n~ shop1: password\n- admin\n")),
                                   (0, LOADED))
                params = dict(PARAMS, allow_refused_lines=True)
                failed, result = mbxload.manage(params, check_mode, True, fake, {},
                                                read_file=lambda path: definitions,
                                                read_mailboxes=read_store)
                self.assertFalse(failed)
                self.assertEqual(result["diff"]["before"], "shop1 jsmith sales\nadmin - abuse\n")
                self.assertEqual(result["diff"]["after"],
                                 "shop1 jsmith sales (new password)\nshop3 x q\n")
                self.assertNotIn("Secret", repr(result))

    def test_diff_without_the_store(self):
        def unreadable(path):
            raise sqlite3.OperationalError("unable to open database file")

        fake = FakeMbxload((0, CHECKED_CHANGES))
        failed, result = mbxload.manage(PARAMS, True, True, fake, {}, read_mailboxes=unreadable)
        self.assertFalse(failed)
        self.assertEqual(result["diff"], {"prepared": "+ shop3\n~ shop1: password\n- admin\n"})
        self.assertEqual(len(result["warnings"]), 1)


if __name__ == "__main__":
    unittest.main()
