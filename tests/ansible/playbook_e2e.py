#!/usr/bin/env python3
"""tolvane.mail.mailboxes run by ansible-playbook on three local hosts, each
with a store of its own, with the real mbxload of this build found on PATH.

Hosts a and b get a file that adds, removes and changes mailboxes (and has
a refused line, let through); host c a file that would remove three
mailboxes where the guard allows one. Each run's result is written per
host, failed or not, by an `always` task.

- check mode with diff: a and b report the change, c fails with the
  guard's line; no store changes, no password is shown;
- a run with diff: a and b load (a backup each), c fails alone, its store as
  it was; the diff names the mailboxes from the store, without passwords;
- a second run: a and b unchanged (no load, no new backup), c fails again.

Exits with 77 (a skip) when the mbxload refuses --diff as an unknown option.

usage: playbook_e2e.py MBXLOAD MAILSVC ANSIBLE_PLAYBOOK
"""

import glob
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import mailstore  # noqa: E402

SKIPPED = 77
PASSWORDS = ["OldPass1", "OldPass2", "NewPass1", "NewPass3"]
INITIAL = ("shop1 jsmith OldPass1 sales info\n"
           "shop2 - - orders\n"
           "desk1 clerk OldPass2 helpdesk\n"
           "admin - - postmaster\n")
CHANGES = ("shop1 jsmith NewPass1 sales returns\n"
           "shop2 - - orders\n"
           "desk1 frontdesk OldPass2 helpdesk\n"
           "accounting - - ledger\n"          # refused: the name is too long
           "shop3 buyer NewPass3 purchasing\n")
FEW = "shop2 - - orders\n"
LOADED = {"Version": "1 0 4",
          "M0": "Psales,returns shop1,jsmith,NewPass1",
          "M1": "Porders shop2",
          "M2": "Phelpdesk desk1,frontdesk,OldPass2",
          "M3": "Ppurchasing shop3,buyer,NewPass3"}
GUARD = ("The load would remove 3 mailboxes, more than --max-removed 1 allows: "
         "nothing was written")

PLAYBOOK = """\
- hosts: mail
  gather_facts: false
  tasks:
    - block:
        - name: mailboxes
          tolvane.mail.mailboxes:
            src: "{{ src }}"
            store: "{{ store }}"
            max_removed: 1
            backup_dir: "{{ backups }}"
            allow_refused_lines: true
          register: load
      always:
        - name: result
          copy:
            content: "{{ load | to_nice_json }}"
            dest: "{{ results }}/{{ inventory_hostname }}.json"
          check_mode: false
          diff: false
          changed_when: false
"""


def run(cmd, env, status=0):
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=120)
    out = done.stdout.decode(errors="replace")
    if done.returncode != status:
        raise AssertionError("%s: exit status %d, not %d\n%s"
                             % (cmd, done.returncode, status, out))
    return out


def expect(name, got, want):
    if got != want:
        raise AssertionError("%s: got\n%r\nwant\n%r" % (name, got, want))


def store_values(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        values = mailstore.read_values(db)
    finally:
        db.close()
    return {name: data.rstrip(b"\0").decode() for name, (type_, data) in values.items()}


class Fleet:
    def __init__(self, work, mbxload, mailsvc, playbook):
        self.work = work
        self.playbook = playbook
        self.results = os.path.join(work, "results")
        os.mkdir(self.results)
        self.tool_env = {k: v for k, v in os.environ.items() if k != "TOLVANE_REGISTRY"}
        self.stores = {}
        self.backups = {}
        inventory = ["[mail]"]
        for host, text in (("a", CHANGES), ("b", CHANGES), ("c", FEW)):
            store = os.path.join(work, host + ".db")
            env = dict(self.tool_env, TOLVANE_REGISTRY=store)
            run([mailsvc, "install"], env)
            initial = os.path.join(work, "initial.txt")
            with open(initial, "w") as f:
                f.write(INITIAL)
            run([mbxload, initial], env)
            src = os.path.join(work, host + ".txt")
            with open(src, "w") as f:
                f.write(text)
            backups = os.path.join(work, host + "-backups")
            os.mkdir(backups, 0o700)
            self.stores[host] = store
            self.backups[host] = backups
            inventory.append("%s src=%s store=%s backups=%s" % (host, src, store, backups))
        inventory += ["[mail:vars]", "ansible_connection=local",
                      "ansible_python_interpreter=%s" % sys.executable,
                      "results=%s" % self.results]
        self.inventory = os.path.join(work, "hosts")
        with open(self.inventory, "w") as f:
            f.write("\n".join(inventory) + "\n")
        self.site = os.path.join(work, "site.yml")
        with open(self.site, "w") as f:
            f.write(PLAYBOOK)
        config = os.path.join(work, "ansible.cfg")
        open(config, "w").close()
        # mbxload from PATH, as on a server; Ansible's own files in the
        # work folder.
        self.env = dict(self.tool_env,
                        PATH=os.path.dirname(os.path.abspath(mbxload)) + os.pathsep
                        + os.environ.get("PATH", ""),
                        ANSIBLE_CONFIG=config, ANSIBLE_COLLECTIONS_PATH=TOP,
                        ANSIBLE_HOME=os.path.join(work, "ansible-home"),
                        ANSIBLE_LOCAL_TEMP=os.path.join(work, "ansible-tmp"),
                        ANSIBLE_REMOTE_TMP=os.path.join(work, "ansible-remote-tmp"),
                        ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                        ANSIBLE_STDOUT_CALLBACK="default")
        self.initial = store_values(self.stores["a"])

    def play(self, *options):
        """Runs the playbook; its output and each host's result."""
        for old in glob.glob(os.path.join(self.results, "*.json")):
            os.remove(old)
        # 2: a host failed.
        out = run([self.playbook, "-i", self.inventory, self.site] + list(options),
                  self.env, status=2)
        results = {}
        for host in self.stores:
            with open(os.path.join(self.results, host + ".json")) as f:
                results[host] = json.load(f)
        for host, failed in (("a", 0), ("b", 0), ("c", 1)):
            if not re.search(r"^%s\s+: ok=\d+\s+changed=\d+\s+unreachable=0\s+failed=%d\b"
                             % (host, failed), out, re.M):
                raise AssertionError("recap of %s: not failed=%d\n%s" % (host, failed, out))
        for password in PASSWORDS:
            if password in out or any(password in json.dumps(r) for r in results.values()):
                raise AssertionError("password %s shown:\n%s" % (password, out))
        return out, results

    def expect_guarded(self, name, results):
        c = results["c"]
        expect(name + ": c failed", c.get("failed"), True)
        expect(name + ": c's msg", c.get("msg"), GUARD)
        expect(name + ": c's store", store_values(self.stores["c"]), self.initial)
        expect(name + ": c's backups", os.listdir(self.backups["c"]), [])

    def expect_changes(self, name, results):
        for host in "ab":
            r = results[host]
            expect("%s: %s changed" % (name, host), r["changed"], True)
            expect("%s: %s lists" % (name, host), (r["added"], r["removed"], r["modified"]),
                   (["shop3"], ["admin"], ["shop1", "desk1"]))
            expect("%s: %s entries" % (name, host), r["entries"], 4)
            expect("%s: %s refused" % (name, host), r["refused_lines"],
                   ["Mailbox name is too long in line 4"])
            diff = r["diff"]
            expect("%s: %s before" % (name, host), diff["before"],
                   "shop1 jsmith sales info\nshop2 - orders\ndesk1 clerk helpdesk\n"
                   "admin - postmaster\n")
            expect("%s: %s after" % (name, host), diff["after"],
                   "shop1 jsmith sales returns (new password)\nshop2 - orders\ndesk1 frontdesk helpdesk\n"
                   "shop3 buyer purchasing\n")


def main():
    mbxload, mailsvc, playbook = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        # An mbxload without --diff refuses the command line with its usage.
        empty = os.path.join(work, "empty.txt")
        open(empty, "w").close()
        probe = subprocess.run([mbxload, "--check", "--diff", empty], stdout=subprocess.PIPE,
                               env=dict(os.environ, TOLVANE_REGISTRY=os.path.join(work, "no.db")))
        if b"usage: mbxload" in probe.stdout:
            print("skipped: this mbxload has no --diff, which the module needs")
            return SKIPPED
        fleet = Fleet(work, mbxload, mailsvc, playbook)

        out, results = fleet.play("--check", "--diff")
        fleet.expect_changes("check", results)
        for host in "ab":
            expect("check: %s's store" % host, store_values(fleet.stores[host]), fleet.initial)
            expect("check: %s's backups" % host, os.listdir(fleet.backups[host]), [])
        fleet.expect_guarded("check", results)
        for shown in ("+shop3 buyer purchasing", "-admin - postmaster"):
            if shown not in out:
                raise AssertionError("check: diff line %r not shown:\n%s" % (shown, out))
        print("ok    check mode: a and b would change, c refused by the guard, nothing written")

        out, results = fleet.play("--diff")
        fleet.expect_changes("load", results)
        for host in "ab":
            expect("load: %s's store" % host, store_values(fleet.stores[host]), LOADED)
            expect("load: %s's backups" % host, len(os.listdir(fleet.backups[host])), 1)
            expect("load: %s's stdout" % host, results[host]["stdout_lines"][-1],
                   "4 entries made (0 removed)")
        fleet.expect_guarded("load", results)
        print("ok    load: a and b loaded with a backup each, c failed alone, its store as it was")

        out, results = fleet.play()
        for host in "ab":
            r = results[host]
            expect("again: %s changed" % host, r["changed"], False)
            expect("again: %s lists" % host, (r["added"], r["removed"], r["modified"]),
                   ([], [], []))
            expect("again: %s's store" % host, store_values(fleet.stores[host]), LOADED)
            expect("again: %s's backups" % host, len(os.listdir(fleet.backups[host])), 1)
        fleet.expect_guarded("again", results)
        print("ok    second run: a and b unchanged, c refused again")
    return 0


if __name__ == "__main__":
    sys.exit(main())
