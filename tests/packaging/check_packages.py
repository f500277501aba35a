#!/usr/bin/env python3
"""Builds this build's release packages with CPack and checks what they hold.

  build        runs cpack into --out (a folder of the build tree)
  contents     opens each package: the Windows zip, or the POSIX .tar.gz and .deb
  deb-install  installs the .deb with dpkg into a fresh root made for the test
               (exit 77, a skip, where dpkg is missing or no root can be made)
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

PROGRAMS = ("mbxload", "mailkick", "mailwait")
SKIP = 77


def expected(build, project):
    """Paths below the package's top folder (zip, tar) or its prefix (deb)."""
    doc = "share/doc/%s/" % project
    if build == "windows":
        files = ["bin/%s.exe" % p for p in PROGRAMS]
        files += [doc + "mailsvc.exe", doc + "README.md", doc + "examples/users.txt"]
        files += [doc + "%s.txt" % p for p in PROGRAMS]
    else:
        files = ["bin/%s" % p for p in PROGRAMS]
        files += [doc + "mailsvc", doc + "README.md", doc + "examples/users.txt"]
        files += ["share/man/man1/%s.1" % p for p in PROGRAMS]
    return files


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
    # Debian names its packages NAME_VERSION_ARCH.deb; the others NAME-VERSION-SYSTEM.
    pattern = "%s_%s_*%s" if suffix == ".deb" else "%s-%s-*%s"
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
            if name.endswith(".txt") and "/examples/" not in name:
                text = z.read(name)
                if b"\n" not in text or re.search(rb"(?<!\r)\n", text):
                    problems.append("%s: not every line ends in CRLF" % name)
                if b"\b" in text:
                    problems.append("%s: holds overstrike backspaces" % name)
                if b"DIAGNOSTICS" not in text:
                    problems.append("%s: not a rendered manual page" % name)
            if name.endswith(".exe") and not z.read(name).startswith(b"MZ"):
                problems.append("%s: not a Windows program" % name)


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


def contents(args):
    problems = []
    if args.build == "windows":
        check_zip(args, problems)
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
        for p in PROGRAMS:
            if not os.access(os.path.join(root, "usr", "bin", p), os.X_OK):
                problems.append("/usr/bin/%s is not executable" % p)
        usage = subprocess.run([os.path.join(root, "usr", "bin", "mbxload")],
                               capture_output=True, text=True).stdout
        if "mailbox username password alias" not in usage:
            problems.append("the installed /usr/bin/mbxload printed no usage text: %r" % usage)
        status = subprocess.run(["dpkg", "--root=" + root, "-s", args.project],
                                capture_output=True, text=True).stdout
        if "Status: install ok installed" not in status:
            problems.append("dpkg does not list %s as installed:\n%s" % (args.project, status))
    for p in problems:
        print(p)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=("build", "contents", "deb-install"))
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--build", choices=("native", "windows"), required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    return {"build": build, "contents": contents, "deb-install": deb_install}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
