#!/usr/bin/env python3
"""Runs the mbxload end-to-end cases of cases.py against the real program.

  run_cases.py --build native --program bin/mbxload --list
  run_cases.py --build native --program bin/mbxload [--case NAME ...]
  run_cases.py --build windows --program bin/mbxload.exe --wine-run wine-run.sh \\
               --regtool bin/mbxload_e2e_regtool.exe [--case NAME ...]

The store is set up and read back without our code: on POSIX straight
through SQLite with the registry file's schema, on Windows with Wine's
regedit and a small tool of our own (regtool.cpp) for what regedit cannot do:
store a string without its terminator, and show exactly what is stored.
Exit status 0 when every case passed, 77 when every case run was skipped,
1 otherwise.
"""

import argparse
import os
import pwd
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as table  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from mailstore import KEY, make_store  # noqa: E402

# Where the registry's 32-bit view keeps the same key, as Wine's regedit
# writes it.
KEY32 = "Software\\WOW6432Node\\Tolvane\\Mail"
SKIP = 77
TIMEOUT = 120

STRING_TYPES = (table.REG_SZ, table.REG_EXPAND_SZ, 7)
USAGE_REST = (b"Where filename is the name of the file with user\ndefinitions in the form:\n"
              b"mailbox username password alias [alias] [alias]\n")


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def runs_on(case, build):
    return build in case.get("builds", ["native", "windows"])


# --- Reporting ---------------------------------------------------------------

def shown(data, limit=400):
    text = repr(data)
    return text if len(text) <= limit else text[:limit] + "... (%d bytes)" % len(data)


def difference(expected, actual):
    """Where two byte strings first differ, with some context."""
    at = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
              min(len(expected), len(actual)))
    start = max(0, at - 60)
    return ("expected %d bytes, got %d; first difference at byte %d\n"
            "  expected ...%s\n  actual   ...%s"
            % (len(expected), len(actual), at, shown(expected[start:at + 60]),
               shown(actual[start:at + 60])))


def check_output(case, output):
    expected = case["stdout"]
    if isinstance(expected, table.Usage):
        # The usage names the program as it was started: path and .exe vary.
        if not output.startswith(expected.before):
            raise Failure("output does not begin with %s:\n  %s" % (shown(expected.before),
                                                                    shown(output)))
        first, _, rest = output[len(expected.before):].partition(b"\n")
        wanted = USAGE_REST + (table.OPTIONS if expected.options else b"")
        if not re.fullmatch(rb".*mbxload(\.exe)? filename", first, re.S) or rest != wanted:
            raise Failure("usage text wrong:\n  %s" % shown(output))
        return
    if output != case["stdout"]:
        raise Failure("standard output differs: " + difference(case["stdout"], output))


def check_errors(case, errors):
    if "stderr" in case and not re.fullmatch(case["stderr"], errors, re.S):
        raise Failure("standard error %s does not match %s" % (shown(errors),
                                                              shown(case["stderr"])))


def show_store(values):
    if values is table.ABSENT:
        return "  (no key)"
    if not values:
        return "  (key with no values)"
    return "\n".join("  %s type %d %s" % (n, t, shown(d, 200)) for n, t, d in values)


def check_store(case, actual, field="final"):
    expected = case[field]
    if expected is not table.ABSENT:
        expected = sorted(expected, key=lambda v: v[0].lower())
    if actual is not table.ABSENT:
        actual = sorted(actual, key=lambda v: v[0].lower())
    if expected != actual:
        raise Failure("%s store differs\nexpected:\n%s\nactual:\n%s"
                      % (field, show_store(expected), show_store(actual)))


# --- Definitions file --------------------------------------------------------

def prepare_file(case, folder):
    """Puts the definitions file in place; returns the arguments to pass."""
    spec = case["file"]
    name = "users.txt"
    path = os.path.join(folder, name)
    if isinstance(spec, table.Path):
        name = spec.path
    elif isinstance(spec, table.Named):
        os.makedirs(os.path.dirname(os.path.join(folder, spec.name)), exist_ok=True)
        with open(os.path.join(folder, spec.name), "wb") as f:
            f.write(spec.data)
    elif spec is table.FOLDER:
        os.mkdir(path)
    elif spec is table.UNREADABLE:
        # As root, run_native runs the program as nobody: root reads any file.
        with open(path, "wb") as f:
            f.write(table.GOOD)
        os.chmod(path, 0)
    elif spec is not table.MISSING:
        with open(path, "wb") as f:
            f.write(spec)
    return case.get("args", [name])


def environment(case, extra):
    env = dict(os.environ)
    env.update(extra)
    env.update(case.get("env", {}))
    return env


class Run:
    """The program's run: its streams, shown with any failure of the case's
    checks, since a wrong store or output often has its reason on stderr."""

    def __init__(self, done):
        self.done = done

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if isinstance(error, Failure):
            raise Failure("%s\n  program stdout: %s\n  program stderr: %s"
                          % (error, shown(self.done.stdout, 2000),
                             shown(self.done.stderr, 2000))) from None
        return False


def program_output(case):
    """Where the program's standard output goes, as the case's "output" says:
    a pipe that the test reads (by default), /dev/full, a pipe whose reader
    has gone, or nowhere (closed); and what the child must do at its start."""
    kind = case.get("output")
    if kind is None:
        return subprocess.PIPE, None
    if kind == "full":
        return os.open("/dev/full", os.O_WRONLY), None
    if kind == "broken":
        reader, writer = os.pipe()
        os.close(reader)
        return writer, None
    if kind == "closed":
        return subprocess.DEVNULL, lambda: os.close(1)
    raise ValueError("unknown output %r" % kind)


def run_program(case, command, folder, env):
    started = time.monotonic()
    output, closing = program_output(case)

    def start():
        os.umask(0)
        if closing:
            closing()

    try:
        done = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=output, stderr=subprocess.PIPE, timeout=TIMEOUT,
                              preexec_fn=start)
    finally:
        if isinstance(output, int) and output >= 0:
            os.close(output)
    if done.stdout is None:
        done.stdout = b""
    with Run(done):
        expected = case.get("exit", 0)
        if done.returncode != expected:
            raise Failure("exit status %d (%d expected)" % (done.returncode, expected))
    return Run(done), time.monotonic() - started


# --- POSIX: the SQLite registry file ------------------------------------------

def write_sqlite_store(case, path):
    os.mkdir(os.path.dirname(path), 0o700)
    # Every case but the refused writes and those that ask for the current
    # layout starts from the one with a table reg_values, so every load that
    # writes also moves it.
    current = case.get("refuse") or case.get("current")
    db = make_store(path, case["store"], "current" if current else "table", wal=False)
    if case.get("refuse"):
        # Stands for a store that cannot take a write: the trigger fails it,
        # and with "lose" rolls the whole transaction back, as SQLite does
        # after some I/O errors.
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON reg_data"
                   " WHEN instr(NEW.data, X'%s') > 0 BEGIN SELECT RAISE(%s, 'refused'); END"
                   % (case["refuse"].hex(), "ROLLBACK" if case.get("lose") else "ABORT"))
    db.commit()
    # As the tools and the mail services keep it.
    db.execute("PRAGMA journal_mode=WAL")
    db.close()
    if case.get("read_only"):
        # As root, run_native runs the program as nobody: root writes any file.
        os.chmod(path, 0o444)


def read_sqlite_store(path, created):
    folder = os.path.dirname(path)
    if not os.path.exists(path):
        if os.path.exists(folder):
            raise Failure("the run made %s but no registry file" % folder)
        return table.ABSENT
    if created:
        # Slots hold passwords: whatever the umask, nobody else may read them.
        mode = os.stat(folder).st_mode & 0o777
        if mode != 0o700:
            raise Failure("new registry folder has mode %o, not 700" % mode)
        for name in os.listdir(folder):
            mode = os.stat(os.path.join(folder, name)).st_mode & 0o777
            if mode != 0o600:
                raise Failure("new registry file %s has mode %o, not 600" % (name, mode))
    db = sqlite3.connect(path)
    try:
        if created:
            (mode,) = db.execute("PRAGMA journal_mode").fetchone()
            if mode != "wal":
                raise Failure("new registry file is in journal mode %r, not WAL" % mode)
        (layout,) = db.execute("SELECT type FROM sqlite_master WHERE name = 'reg_values'").fetchone()
        keys = [k for (k,) in db.execute("SELECT path FROM reg_keys")]
        rows = db.execute("SELECT key, name, type, data FROM reg_values").fetchall()
    finally:
        db.close()
    if KEY not in keys:
        raise Failure("reg_keys lacks %r: %r" % (KEY, keys))
    stray = [r for r in rows if r[0] != KEY]
    if stray:
        raise Failure("values outside the store key: %r" % stray)
    for _, name, _, data in rows:
        if not isinstance(data, bytes):
            raise Failure("value %s is stored as %s, not a blob" % (name, type(data).__name__))
    return [(n, t, d) for _, n, t, d in rows], layout


def as_nobody(program, folder):
    """The command that runs a copy of program as the user nobody, with the
    case's folder and everything in it handed to nobody. A file the case made
    unreadable or read-only keeps its mode, which binds nobody as it binds any
    user but root."""
    setpriv = shutil.which("setpriv")
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        user = None
    if setpriv is None or user is None:
        raise Skip("running as root, with no setpriv (util-linux) or no user nobody to run "
                   "the program as")
    # The build tree may sit where nobody cannot reach it (under /root).
    copy = os.path.join(folder, os.path.basename(program))
    shutil.copy2(program, copy)
    for root, dirs, files in os.walk(folder):
        for name in [root] + [os.path.join(root, f) for f in files]:
            os.chown(name, user.pw_uid, user.pw_gid)
    return [setpriv, "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups",
            "--", copy]


def run_native(case, options, folder):
    registry = os.path.join(folder, "store", "registry.db")
    absent = case["store"] is table.ABSENT
    if not absent:
        write_sqlite_store(case, registry)
    args = prepare_file(case, folder)
    command = [options.program]
    if os.geteuid() == 0 and (case["file"] is table.UNREADABLE or case.get("read_only")):
        command = as_nobody(options.program, folder)
    before = store_files(os.path.dirname(registry))
    run, seconds = run_program(case, command + args, folder,
                               environment(case, {"TOLVANE_REGISTRY": registry}))
    with run:
        check_output(case, run.done.stdout)
        check_errors(case, run.done.stderr)
        if case.get("unchanged"):
            check_unchanged(before, store_files(os.path.dirname(registry)))
        final = read_sqlite_store(registry, created=absent)
        if final is not table.ABSENT:
            final, layout = final
            # A run that changed the store wrote it, and moved it as it did.
            if layout != "view" and (absent or case["final"] != case["store"]):
                raise Failure("the store was written but reg_values is still a %s" % layout)
        check_store(case, final)
    return seconds


def store_files(folder):
    """Every file of the registry folder and its bytes; None when it is missing."""
    if not os.path.isdir(folder):
        return None
    files = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def check_unchanged(before, after):
    """The registry file byte for byte as it was. A read-only SQLite
    connection to a store that nobody else has open makes the empty WAL and
    the shared-memory index that every reader of a WAL database uses; it
    cannot remove them, and they hold no value."""
    if before is None or after is None:
        if before != after:
            raise Failure("the registry folder was %s by the run"
                          % ("made" if before is None else "removed"))
        return
    for name, data in before.items():
        if after.get(name) != data:
            raise Failure("%s changed" % name)
    for name in set(after) - set(before):
        if not (name.endswith("-shm") or (name.endswith("-wal") and after[name] == b"")):
            raise Failure("the run left a new file %s of %d bytes" % (name, len(after[name])))


# --- Windows: Wine's registry -------------------------------------------------

def reg_data(name, kind, data):
    if kind in STRING_TYPES:
        # Wine keeps strings as UTF-16: write exactly the characters, with or
        # without a terminator, as hex so that nothing is added.
        data = data.decode("ascii").encode("utf-16-le")
    hexed = ",".join("%02x" % b for b in data)
    return '"%s"=hex(%x):%s' % (name, kind, hexed)


def write_wine_store(case, folder, options):
    lines = ["Windows Registry Editor Version 5.00", "",
             "[-HKEY_LOCAL_MACHINE\\%s]" % KEY, "", "[-HKEY_LOCAL_MACHINE\\%s]" % KEY32, ""]
    for key, values in ((KEY, case["store"]), (KEY32, case.get("store32", table.ABSENT))):
        if values is not table.ABSENT:
            lines.append("[HKEY_LOCAL_MACHINE\\%s]" % key)
            lines += [reg_data(*v) for v in values]
            lines.append("")
    path = os.path.join(folder, "store.reg")
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + "\r\n".join(lines + [""]).encode("utf-16-le"))
    done = subprocess.run([options.wine_run, "regedit", "/s", path], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise Failure("regedit could not write the starting store: %s %s"
                      % (shown(done.stdout), shown(done.stderr)))
    unterminated = [n for n, t, d in ([] if case["store"] is table.ABSENT else case["store"])
                    if t in STRING_TYPES and not d.endswith(b"\0")]
    if unterminated:
        done = subprocess.run([options.wine_run, options.regtool, "cut"] + unterminated,
                              cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)
        if done.returncode != 0:
            raise Failure("could not drop the terminators of %s: %s %s"
                          % (unterminated, shown(done.stdout), shown(done.stderr)))


def regtool(options, folder, command):
    done = subprocess.run([options.wine_run, options.regtool, command], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise Failure("regtool %s failed: %s %s" % (command, shown(done.stdout),
                                                    shown(done.stderr)))


def read_wine_store(folder, options, command="dump"):
    done = subprocess.run([options.wine_run, options.regtool, command], cwd=folder,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    lines = done.stdout.decode("ascii").split()
    if done.returncode != 0 or not lines or lines[0] not in ("absent", "key"):
        raise Failure("could not read the store back: %s %s" % (shown(done.stdout),
                                                                shown(done.stderr)))
    if lines[0] == "absent":
        return table.ABSENT
    words = lines[1:]
    return [(words[i], int(words[i + 1]), bytes.fromhex(words[i + 2]))
            for i in range(0, len(words), 3)]


# A sysctl file that may only be written: its mode binds root too.
WRITE_ONLY = "/proc/sys/vm/compact_memory"


def unreadable_to_root(path):
    """Wine runs only as the owner of its prefix, root here, who reads any
    file: the definitions file becomes a link to a file that root may not
    read either."""
    try:
        with open(WRITE_ONLY, "rb"):
            pass
    except PermissionError:
        os.remove(path)
        os.symlink(WRITE_ONLY, path)
        return
    except OSError:
        pass
    raise Skip("running as root, and no file here that root may not read (%s)" % WRITE_ONLY)


def run_windows(case, options, folder):
    for value in ([] if case["store"] is table.ABSENT else case["store"]):
        if value[1] in STRING_TYPES:
            value[2].decode("ascii")  # the starting store is written as plain ASCII
    write_wine_store(case, folder, options)
    args = prepare_file(case, folder)
    if os.geteuid() == 0 and case["file"] is table.UNREADABLE:
        unreadable_to_root(os.path.join(folder, args[0]))
    if case.get("read_only"):
        regtool(options, folder, "protect")
    try:
        run, seconds = run_program(case, [options.wine_run, options.program] + args, folder,
                                   environment(case, {}))
    finally:
        if case.get("read_only"):
            regtool(options, folder, "unprotect")
    with run:
        check_errors(case, run.done.stderr)
        raw = run.done.stdout
        bare = re.search(rb"(?<!\r)\n", raw)
        if bare:
            raise Failure("a line feed at byte %d reached standard output without the carriage "
                          "return of text mode" % bare.start())
        check_output(case, raw.replace(b"\r\n", b"\n"))
        check_store(case, read_wine_store(folder, options))
        if "store32" in case:
            check_store(case, read_wine_store(folder, options, "dump32"), "final32")
    return seconds


# --- Driver ------------------------------------------------------------------

def run_case(case, options):
    folder = tempfile.mkdtemp(prefix="mbxload-e2e-")
    try:
        if options.build == "native":
            return run_native(case, options, folder)
        return run_windows(case, options, folder)
    finally:
        for root, dirs, _ in os.walk(folder):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o700)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", choices=["native", "windows"], required=True)
    parser.add_argument("--program", help="the mbxload program of that build")
    parser.add_argument("--wine-run", help="the build's wine-run.sh (windows)")
    parser.add_argument("--regtool", help="the build's mbxload_e2e_regtool.exe (windows)")
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    parser.add_argument("--case", action="append", help="run only this case (repeatable)")
    options = parser.parse_args()

    names = [c["name"] for c in table.CASES if runs_on(c, options.build)]
    if options.list:
        print("\n".join(names))
        return 0
    if not options.program or (options.build == "windows"
                               and not (options.wine_run and options.regtool)):
        parser.error("--program, and on windows --wine-run and --regtool, are needed")

    chosen = options.case or names
    failed = skipped = 0
    for name in chosen:
        case = table.BY_NAME.get(name)
        if case is None or not runs_on(case, options.build):
            print("no case %r for the %s build" % (name, options.build))
            failed += 1
            continue
        try:
            seconds = run_case(case, options)
            print("ok    %s (%.2f s)" % (name, seconds))
        except Skip as e:
            print("skip  %s: %s" % (name, e))
            skipped += 1
        except (Failure, subprocess.TimeoutExpired) as e:
            print("FAIL  %s: %s" % (name, e))
            failed += 1
        sys.stdout.flush()
    if failed:
        return 1
    return SKIP if skipped == len(chosen) else 0


if __name__ == "__main__":
    sys.exit(main())
