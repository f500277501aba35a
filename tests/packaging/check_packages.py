#!/usr/bin/env python3
"""Builds this build's release packages with CPack and checks what they hold.

  build        runs cpack into --out (a folder of the build tree)
  contents     opens each package: the Windows zip and MSI, or the POSIX .tar.gz
               and .deb
  lintian      runs Debian's lintian on the .deb: no error, no warning
  deb-install  installs the .deb with dpkg into a fresh root made for the test
               and loads the installed example with the installed mbxload
               (exit 77, a skip, where dpkg is missing or no root can be made)
  msi-install  installs the MSI under Wine (--runner), in a prefix of its own,
               upgrades it with a newer one and removes that: files, PATH and
               the list of installed products
"""

import argparse
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_install import PROGRAMS, expected_files as expected, load_example  # noqa: E402

SKIP = 77
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def licence_text():
    with open(os.path.join(TOP, "LICENSE"), "rb") as f:
        return f.read()


SCHEMA = "share/%s/store-schema.sql"


def check_schema(name, data, problems):
    """The store's schema in a package is the build's own, byte for byte."""
    with open(os.path.join(TOP, "contract", "store-schema.sql"), "rb") as f:
        if data != f.read():
            problems.append("%s: not contract/store-schema.sql" % name)


def build(args):
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    result = subprocess.run([args.cpack, "--config",
                             os.path.join(args.build_dir, "CPackConfig.cmake"), "-B", args.out],
                            cwd=args.out, capture_output=True, text=True)
    print(result.stdout + result.stderr)
    return result.returncode


def packages(args, suffix):
    # Debian names its packages NAME_VERSION-REVISION_ARCH.deb; the others
    # NAME-VERSION-SYSTEM.
    pattern = "%s_%s-*_*%s" if suffix == ".deb" else "%s-%s-*%s"
    return sorted(glob.glob(os.path.join(args.out, pattern % (args.project, args.version, suffix))))


def one_package(args, suffix, problems):
    found = packages(args, suffix)
    if len(found) != 1:
        problems.append("expected one %s package in %s, found %s" % (suffix, args.out, found))
        return None
    return found[0]


def check_listing(name, members, want, problems):
    """members: the paths in the package, each below one top folder or prefix."""
    for f in want:
        if f not in members:
            problems.append("%s lacks %s" % (name, f))
    print("%s:\n  %s" % (name, "\n  ".join(sorted(members))))


def below_top(names, problems, package):
    """Strips the single top folder every member of an archive sits in."""
    tops = {n.split("/", 1)[0] for n in names}
    if len(tops) != 1:
        problems.append("%s has no single top folder: %s" % (package, sorted(tops)))
        return set()
    return {n.split("/", 1)[1] for n in names if "/" in n}


def check_zip(args, problems):
    path = one_package(args, ".zip", problems)
    if path is None:
        return
    with zipfile.ZipFile(path) as z:
        files = [i.filename for i in z.infolist() if not i.is_dir()]
        members = below_top(files, problems, path)
        check_listing(os.path.basename(path), members, expected("windows", args.project),
                      problems)
        for name in files:
            if name.endswith("/LICENSE.txt"):
                if z.read(name) != licence_text():
                    problems.append("%s: not the project's LICENSE" % name)
            elif name.endswith(".txt") and "/examples/" not in name:
                text = z.read(name)
                if b"\n" not in text or re.search(rb"(?<!\r)\n", text):
                    problems.append("%s: not every line ends in CRLF" % name)
                if name.endswith("/changelog.txt"):
                    top = "%s (%s-" % (args.project, args.version)
                    if not text.startswith(top.encode()):
                        problems.append("%s: does not begin with %r" % (name, top))
                    continue
                if b"\b" in text:
                    problems.append("%s: holds overstrike backspaces" % name)
                if b"DIAGNOSTICS" not in text:
                    problems.append("%s: not a rendered manual page" % name)
            if name.endswith(".exe") and not z.read(name).startswith(b"MZ"):
                problems.append("%s: not a Windows program" % name)
            if name.endswith("/" + SCHEMA % args.project):
                check_schema(name, z.read(name), problems)


def check_msi(args, problems):
    path = one_package(args, ".msi", problems)
    if path is None:
        return
    if not shutil.which("msiinfo"):
        problems.append("msiinfo (Debian's msitools) not found: the MSI cannot be read")
        return
    rows = subprocess.run(["msiinfo", "export", path, "Property"], capture_output=True,
                          text=True).stdout
    properties = dict(line.split("\t", 1) for line in rows.splitlines() if "\t" in line)
    print("%s:\n  %s" % (os.path.basename(path),
                          "\n  ".join("%s=%s" % p for p in sorted(properties.items()))))
    if properties.get("ProductVersion") != args.version:
        problems.append("the MSI's ProductVersion is %r" % properties.get("ProductVersion"))
    if properties.get("ALLUSERS") != "1":
        problems.append("the MSI does not install for the whole machine (ALLUSERS)")
    if not re.fullmatch(r"\{[0-9A-Fa-f-]{36}\}", properties.get("UpgradeCode", "")):
        problems.append("the MSI has no UpgradeCode")


def check_tar(args, problems):
    path = one_package(args, ".tar.gz", problems)
    if path is None:
        return
    with tarfile.open(path) as t:
        infos = [i for i in t.getmembers() if i.isfile()]
        members = below_top([i.name for i in infos], problems, path)
        check_listing(os.path.basename(path), members, expected("native", args.project),
                      problems)
        for i in infos:
            if "/bin/" in i.name and not i.mode & 0o111:
                problems.append("%s is not executable" % i.name)
            if i.name.endswith("/" + SCHEMA % args.project):
                check_schema(i.name, t.extractfile(i).read(), problems)


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "-f", path, field], capture_output=True,
                          text=True).stdout.strip()


def check_deb(args, problems):
    path = one_package(args, ".deb", problems)
    if path is None:
        return
    if not shutil.which("dpkg-deb"):
        print("dpkg-deb not found: the .deb's contents are not checked")
        return
    listing = subprocess.run(["dpkg-deb", "-c", path], capture_output=True, text=True).stdout
    names = {line.split()[-1].lstrip(".") for line in listing.splitlines() if line.strip()}
    members = {n[len("/usr/"):] for n in names if n.startswith("/usr/")}
    check_listing(os.path.basename(path), members, expected("native", args.project), problems)
    depends = [d.strip().split()[0] for d in deb_field(path, "Depends").split(",") if d.strip()]
    if "libsqlite3-0" not in depends:
        problems.append("the .deb does not depend on libsqlite3-0: %s" % depends)
    if deb_field(path, "Package") != args.project:
        problems.append("the .deb's package name is not %s" % args.project)
    version = deb_field(path, "Version")
    if not re.fullmatch(re.escape(args.version) + r"-[0-9][0-9A-Za-z.+~]*", version):
        problems.append("the .deb's version %r is not %s with a Debian revision"
                        % (version, args.version))
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", path, root], check=True)
        schema = os.path.join(root, "usr", SCHEMA % args.project)
        if os.path.isfile(schema):
            with open(schema, "rb") as f:
                check_schema("/usr/" + SCHEMA % args.project, f.read(), problems)
        doc = os.path.join(root, "usr", "share", "doc", args.project)
        # The changelog's latest entry names the package's own version.
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            latest = f.readline()
        if not latest.startswith("%s (%s) " % (args.project, version)):
            problems.append("changelog.Debian.gz starts %r, not with version %s"
                            % (latest, version))
        with open(os.path.join(doc, "copyright")) as f:
            if not f.readline().startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"):
                problems.append("copyright is not in the machine-readable format")
            if "\nLicense: Expat\n" not in f.read():
                problems.append("copyright does not grant the MIT (Expat) licence")


def lintian(args):
    problems = []
    path = one_package(args, ".deb", problems)
    if path is None:
        print(problems[0])
        return 1
    if not shutil.which("lintian"):
        print("lintian not found: install Debian's lintian")
        return 1
    result = subprocess.run(["lintian", "--fail-on", "error,warning", path],
                            capture_output=True, text=True)
    print(result.stdout + result.stderr)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    if result.returncode != 0 or tags:
        print("lintian does not accept %s (exit status %d)" % (path, result.returncode))
        return 1
    return 0


def contents(args):
    problems = []
    if args.build == "windows":
        check_zip(args, problems)
        check_msi(args, problems)
    else:
        check_tar(args, problems)
        check_deb(args, problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


def deb_install(args):
    if args.build == "windows":
        print("SKIP: the Windows build makes no .deb")
        return SKIP
    if not shutil.which("dpkg"):
        print("SKIP: dpkg not found, so the .deb cannot be installed here")
        return SKIP
    problems = []
    path = one_package(args, ".deb", problems)
    if path is None:
        print(problems[0])
        return 1
    with tempfile.TemporaryDirectory() as root:
        admin = os.path.join(root, "var", "lib", "dpkg")
        try:
            for sub in ("info", "updates", "triggers"):
                os.makedirs(os.path.join(admin, sub))
            for name in ("status", "available"):
                open(os.path.join(admin, name), "w").close()
        except OSError as e:
            print("SKIP: no fresh root can be made here: %s" % e)
            return SKIP
        # The fresh root has none of the package's dependencies: only the
        # package's own files are under test.
        command = ["dpkg", "--root=" + root, "--force-depends", "--force-not-root",
                   "--log=/dev/null", "-i", path]
        result = subprocess.run(command, capture_output=True, text=True)
        print(" ".join(command) + "\n" + result.stdout + result.stderr)
        if result.returncode != 0:
            if os.geteuid() != 0 and "requested operation requires superuser" in result.stderr:
                print("SKIP: dpkg needs root here")
                return SKIP
            print("dpkg -i failed")
            return 1
        for f in expected("native", args.project):
            target = os.path.join(root, "usr", f)
            if not os.path.isfile(target):
                problems.append("not installed by the .deb: /usr/" + f)
        for p in ["bin/%s" % p for p in PROGRAMS] + ["libexec/%s/mailsvc" % args.project]:
            if not os.access(os.path.join(root, "usr", p), os.X_OK):
                problems.append("/usr/%s is not executable" % p)
        mbxload = os.path.join(root, "usr", "bin", "mbxload")
        example = os.path.join(root, "usr", "share", "doc", args.project, "examples", "users.txt")
        if os.path.isfile(mbxload) and os.path.isfile(example):
            problems += load_example(mbxload, example, root)
        status = subprocess.run(["dpkg", "--root=" + root, "-s", args.project],
                                capture_output=True, text=True).stdout
        if "Status: install ok installed" not in status:
            problems.append("dpkg does not list %s as installed:\n%s" % (args.project, status))
    for p in problems:
        print(p)
    return 1 if problems else 0


INSTALL_DIR = "C:\\Program Files\\Tolvane Mail"
ENVIRONMENT_KEY = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment"
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
PRODUCT_NAME = "Tolvane mail tools"


class Wine:
    """Wine programs in a prefix of their own, through the build's wine-run.sh."""

    def __init__(self, runner, prefix):
        self.runner = runner
        self.env = dict(os.environ, WINEPREFIX=prefix)

    def control(self, action):
        return subprocess.run([self.runner, action], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=300).returncode

    def run(self, *command):
        """Standard output of a Wine program, CRLF made LF, and its exit status."""
        done = subprocess.run([self.runner] + list(command), env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        return done.stdout.decode("latin-1").replace("\r\n", "\n"), done.returncode

    def windows_path(self, path):
        return self.run("winepath", "-w", path)[0].strip()

    def unix_path(self, path):
        return self.run("winepath", "-u", path)[0].strip()

    def msiexec(self, action, msi):
        return self.run("msiexec", action, self.windows_path(msi), "/qn")[1]

    def path_entries(self):
        out, _ = self.run("reg", "query", ENVIRONMENT_KEY, "/v", "PATH")
        m = re.search(r"^\s*PATH\s+REG_\w+\s+(.*)$", out, re.M | re.I)
        return [e for e in m.group(1).strip().split(";") if e] if m else []

    def products(self):
        """(DisplayVersion) of every installed product of ours."""
        out, _ = self.run("reg", "query", UNINSTALL_KEY, "/s")
        found, key, name = [], None, None
        for line in out.splitlines() + [""]:
            if line.upper().startswith("HKEY_") or not line.strip():
                key, name = line, None
                continue
            m = re.match(r"\s+(\w+)\s+REG_\w+\s+(.*)$", line)
            if m and m.group(1) == "DisplayName":
                name = m.group(2).strip()
            if m and m.group(1) == "DisplayVersion" and name == PRODUCT_NAME:
                found.append(m.group(2).strip())
        return found


def newer_version(version):
    parts = version.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def pe_image(data):
    """A Windows program without the link time and checksum that strip writes
    anew each time it runs, so that two strips of one program compare equal."""
    if not data.startswith(b"MZ") or len(data) < 0x40:
        return data
    header = int.from_bytes(data[0x3c:0x40], "little")
    image = bytearray(data)
    for offset in (header + 8, header + 24 + 64):  # TimeDateStamp, CheckSum
        image[offset:offset + 4] = bytes(4)
    return bytes(image)


def check_installed(wine, args, zip_path, version, problems, from_path=True):
    """The files of the zip in Program Files, bin once on the system PATH and,
    with from_path, the programs found there by a new cmd."""
    target = wine.unix_path(INSTALL_DIR)
    found = set()
    for folder, _, names in os.walk(target):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), target).replace(os.sep, "/"))
    want = set(expected("windows", args.project))
    problems += ["%s: not installed: %s" % (version, f) for f in sorted(want - found)]
    problems += ["%s: installed, not expected: %s" % (version, f) for f in sorted(found - want)]
    with zipfile.ZipFile(zip_path) as z:
        top = z.namelist()[0].split("/", 1)[0]
        for f in sorted(want & found):
            with open(os.path.join(target, f), "rb") as installed:
                if pe_image(installed.read()) != pe_image(z.read(top + "/" + f)):
                    problems.append("%s: %s differs from the zip's" % (version, f))
    bin_dir = INSTALL_DIR + "\\bin"
    entries = [e.rstrip("\\").lower() for e in wine.path_entries()]
    if entries.count(bin_dir.lower()) != 1:
        problems.append("%s: the system PATH does not hold %s once: %s"
                        % (version, bin_dir, wine.path_entries()))
    for program in ("mailkick", "mbxload"):
        if from_path:
            out, _ = wine.run("cmd", "/c", program, "--version")
        else:
            out, _ = wine.run("%s\\%s.exe" % (bin_dir, program), "--version")
        if out != "%s %s\n" % (program, args.version):
            problems.append("%s: %s --version%s printed %r" % (
                version, program, " from PATH in a new cmd" if from_path else "", out))
    products = wine.products()
    if products != [version]:
        problems.append("installed products: %s, not just %s" % (products, version))


def msi_install(args):
    if not args.runner:
        print("msi-install needs --runner, the build's wine-run.sh")
        return 1
    problems = []
    msi = one_package(args, ".msi", problems)
    zip_path = one_package(args, ".zip", problems)
    if problems:
        print("\n".join(problems))
        return 1
    # A prefix of its own: the install changes the system PATH, and Wine's
    # msiexec, announcing each change, waits on every other Wine program of
    # its prefix (measured: 8 s alone, 44 s beside three waiting mailwaits).
    started = time.monotonic()

    def step(what):
        print("%5.1f s  %s" % (time.monotonic() - started, what), flush=True)

    wine = Wine(args.runner, os.path.join(args.out, "msi-prefix"))
    if wine.control("--start") != 0:
        print("could not make a Wine prefix")
        return 1
    step("prefix made")
    upgrade_dir = tempfile.mkdtemp(prefix="msi-upgrade-", dir=args.out)
    upgrade = None
    try:
        if wine.msiexec("/i", msi) != 0:
            problems.append("msiexec /i %s failed" % msi)
        step("installed " + os.path.basename(msi))
        check_installed(wine, args, zip_path, args.version, problems)
        step("checked")

        # The same UpgradeCode in a newer version replaces the installed one.
        newer = newer_version(args.version)
        result = subprocess.run(
            [args.cpack, "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
             "-G", "External", "-B", upgrade_dir, "-D", "CPACK_PACKAGE_VERSION=" + newer,
             "-D", "CPACK_PACKAGE_FILE_NAME=%s-%s-win64" % (args.project, newer)],
            capture_output=True, text=True)
        upgrade = os.path.join(upgrade_dir, "%s-%s-win64.msi" % (args.project, newer))
        if result.returncode != 0 or not os.path.isfile(upgrade):
            print(result.stdout + result.stderr)
            problems.append("could not build an MSI of version %s" % newer)
            upgrade = None
        else:
            step("built " + os.path.basename(upgrade))
            if wine.msiexec("/i", upgrade) != 0:
                problems.append("msiexec /i %s failed" % upgrade)
            step("installed " + os.path.basename(upgrade))
            # Wine's removal of the old product leaves the separator of its PATH
            # entry behind, and Wine's cmd gives up at an empty PATH entry: the
            # new one is checked in the registry, its programs by their path.
            check_installed(wine, args, zip_path, newer, problems, from_path=False)

        step("checked")
        if wine.msiexec("/x", upgrade or msi) != 0:
            problems.append("msiexec /x failed")
        step("removed")
        if os.path.exists(wine.unix_path(INSTALL_DIR)):
            problems.append("after removal %s is still there" % INSTALL_DIR)
        left = [e for e in wine.path_entries() if "tolvane" in e.lower()]
        if left:
            problems.append("after removal the system PATH still holds %s" % left)
        if wine.products():
            problems.append("after removal still installed: %s" % wine.products())
    finally:
        wine.control("--stop")
        shutil.rmtree(upgrade_dir, ignore_errors=True)
    for p in problems:
        print(p)
    if not problems:
        print("installed, upgraded and removed %s" % os.path.basename(msi))
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command",
                        choices=("build", "contents", "lintian", "deb-install", "msi-install"))
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--build", choices=("native", "windows"), required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runner", default="", help="the Windows build's wine-run.sh")
    args = parser.parse_args()
    return {"build": build, "contents": contents, "lintian": lintian, "deb-install": deb_install,
            "msi-install": msi_install}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
