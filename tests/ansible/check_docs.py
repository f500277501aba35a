#!/usr/bin/env python3
"""The documents of the collection, read by Ansible itself.

- module: the mailboxes module's documentation, as ansible-doc reads it,
  against its argument_spec: the same options, types, defaults and
  required ones, and the results the issue names. A stand-in for
  ansible-test's validate-modules, which needs packages from the network.
- playbook: the playbooks of docs/fleet.md (the ```yaml blocks that begin
  "# fleet.yml:" and "# fleet-windows.yml:"), through ansible-playbook
  --syntax-check.

usage: check_docs.py module ANSIBLE_DOC COLLECTIONS_PATH
       check_docs.py playbook ANSIBLE_PLAYBOOK COLLECTIONS_PATH
"""

import ast
import json
import os
import re
import subprocess
import sys
import tempfile

MODULE = "tolvane.mail.mailboxes"
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FLEET = os.path.join(TOP, "docs", "fleet.md")
SOURCE = os.path.join(TOP, "ansible_collections", "tolvane", "mail", "plugins", "modules",
                      "mailboxes.py")


def argument_spec():
    """The literal argument_spec=dict(...) of the module's source."""
    with open(SOURCE) as f:
        tree = ast.parse(f.read())
    for node in ast.walk(tree):
        if isinstance(node, ast.keyword) and node.arg == "argument_spec":
            return {option.arg: {k.arg: ast.literal_eval(k.value) for k in option.value.keywords}
                    for option in node.value.keywords}
    raise AssertionError("no argument_spec in " + SOURCE)


def check_playbook(ansible_playbook, collections):
    with open(FLEET, encoding="utf-8") as f:
        blocks = re.findall(r"^```yaml\n(.*?)^```", f.read(), re.S | re.M)
    for name in ("fleet.yml", "fleet-windows.yml"):
        found = [b for b in blocks if b.startswith("# %s:" % name)]
        if len(found) != 1:
            raise AssertionError("%s: %d playbooks \"# %s:\"" % (FLEET, len(found), name))
        with tempfile.TemporaryDirectory() as work:
            # ansible.windows is not here: modules of its names, empty, so
            # that the check can resolve the tasks.
            stubs = os.path.join(work, "ansible_collections", "ansible", "windows", "plugins",
                                 "modules")
            os.makedirs(stubs)
            for module in set(re.findall(r"ansible\.windows\.(\w+):", found[0])):
                open(os.path.join(stubs, module + ".ps1"), "w").close()
            playbook = os.path.join(work, name)
            with open(playbook, "w") as f:
                f.write(found[0])
            env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=work + os.pathsep + collections,
                       ANSIBLE_HOME=os.path.join(work, "home"), ANSIBLE_NOCOLOR="1")
            done = subprocess.run([ansible_playbook, "--syntax-check", "-i", "localhost,",
                                   playbook], env=env, cwd=work, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60)
        out = done.stdout.decode(errors="replace")
        if done.returncode != 0 or "ERROR" in out:
            raise AssertionError("%s: ansible-playbook --syntax-check: exit status %d\n%s"
                                 % (name, done.returncode, out))
        print("ok    docs/fleet.md: %s passes the syntax check" % name)


def check_module(ansible_doc, collections):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=collections, ANSIBLE_HOME=home)
        done = subprocess.run([ansible_doc, "--json", "-t", "module", MODULE], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0 or done.stderr.strip():
        raise AssertionError("ansible-doc: exit status %d\n%s"
                             % (done.returncode, done.stderr.decode()))
    doc = json.loads(done.stdout)[MODULE]
    options = doc["doc"]["options"]
    spec = argument_spec()
    faults = []
    if sorted(options) != sorted(spec):
        faults.append("options documented %s, in the argument_spec %s"
                      % (sorted(options), sorted(spec)))
    for name in set(options) & set(spec):
        documented, coded = options[name], spec[name]
        for key, default in (("type", "str"), ("required", False), ("default", None)):
            if documented.get(key, default) != coded.get(key, default):
                faults.append("%s: %s documented %r, in the argument_spec %r"
                              % (name, key, documented.get(key, default), coded.get(key, default)))
    results = set(doc["return"])
    for name in ("added", "removed", "modified", "entries", "stdout_lines"):
        if name not in results:
            faults.append("result %s not documented" % name)
    if not doc["examples"].strip():
        faults.append("no examples")
    if faults:
        raise AssertionError("\n".join(faults))
    print("ok    %d options, %d results documented" % (len(options), len(results)))


if __name__ == "__main__":
    {"module": check_module, "playbook": check_playbook}[sys.argv[1]](*sys.argv[2:4])
