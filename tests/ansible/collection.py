#!/usr/bin/env python3
"""The collection as a whole.

- sanity: ansible-test's sanity tests that run without a network, on a copy
  of the collection in WORK (ansible-test writes into the collection it
  tests). The others (ansible-doc, import, pep8, pylint, runtime-metadata,
  validate-modules, yamllint) install their packages into virtual
  environments from the network; check_docs.py stands in for two of them.
- tarball: the built tolvane-mail-VERSION.tar.gz holds the collection of
  that version with its module, its documents and the tools' licence, and
  nothing of a build or a test run, and ansible-galaxy installs it, from the file, where ansible-doc
  then finds the module.

usage: collection.py sanity ANSIBLE_TEST WORK
       collection.py tarball TARBALL VERSION ANSIBLE_GALAXY ANSIBLE_DOC
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COLLECTION = os.path.join(TOP, "ansible_collections", "tolvane", "mail")
OFFLINE_SANITY = [
    "action-plugin-docs", "changelog", "compile", "empty-init", "future-import-boilerplate",
    "ignores", "line-endings", "metaclass-boilerplate", "no-assert", "no-basestring",
    "no-dict-iteritems", "no-dict-iterkeys", "no-dict-itervalues", "no-get-exception",
    "no-illegal-filenames", "no-main-display", "no-smart-quotes", "no-unicode-literals",
    "replace-urlopen", "shebang", "symlinks", "use-argspec-type-path", "use-compat-six",
]
SHIPPED = ["README.md", "LICENSE", "meta/runtime.yml",
           "plugins/modules/mailboxes.py", "plugins/module_utils/mbxload.py"]


def run(cmd, **kwargs):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240,
                          **kwargs)
    out = done.stdout.decode(errors="replace")
    print(out)
    if done.returncode != 0:
        raise AssertionError("%s: exit status %d" % (cmd, done.returncode))
    return out


def interpreter_version(script):
    """The Python version that runs `script`, by its #! line."""
    with open(script) as f:
        line = f.readline()
    python = line[2:].split()[0] if line.startswith("#!") else sys.executable
    return run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).strip()


def sanity(ansible_test, work):
    if os.path.isdir(work):
        shutil.rmtree(work)
    copy = os.path.join(work, "ansible_collections", "tolvane", "mail")
    shutil.copytree(COLLECTION, copy, ignore=shutil.ignore_patterns("__pycache__", "output"))
    home = os.path.join(work, "home")
    os.mkdir(home)
    tests = []
    for test in OFFLINE_SANITY:
        tests += ["--test", test]
    run([ansible_test, "sanity", "--python", interpreter_version(ansible_test)] + tests,
        cwd=copy, env=dict(os.environ, HOME=home))
    shutil.rmtree(work)


def tarball(path, version, ansible_galaxy, ansible_doc):
    with tarfile.open(path) as tar:
        names = set(m.name for m in tar.getmembers())
        manifest = json.load(tar.extractfile("MANIFEST.json"))
        licence = tar.extractfile("LICENSE").read() if "LICENSE" in names else None
    info = manifest["collection_info"]
    got = (info["namespace"], info["name"], info["version"])
    if got != ("tolvane", "mail", version):
        raise AssertionError("%s is %s, not tolvane.mail %s" % (path, got, version))
    missing = [f for f in SHIPPED if f not in names]
    stray = sorted(n for n in names if "__pycache__" in n or n.endswith(".pyc")
                   or n.startswith("tests/output"))
    if missing or stray:
        raise AssertionError("%s: lacks %s; holds %s" % (path, missing, stray))
    with open(os.path.join(TOP, "LICENSE"), "rb") as f:
        if licence != f.read():
            raise AssertionError("%s: its LICENSE is not the tools' own" % path)
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, ANSIBLE_HOME=os.path.join(work, "home"))
        installed = os.path.join(work, "collections")
        run([ansible_galaxy, "collection", "install", "--offline", "-p", installed, path],
            env=env)
        env["ANSIBLE_COLLECTIONS_PATH"] = installed
        out = run([ansible_doc, "-t", "module", "tolvane.mail.mailboxes"], env=env)
        if installed not in out:
            raise AssertionError("ansible-doc did not read the installed collection")
    print("ok    %s: tolvane.mail %s, %d files, installs" % (path, version, len(names)))


if __name__ == "__main__":
    {"sanity": sanity, "tarball": tarball}[sys.argv[1]](*sys.argv[2:])
