#!/usr/bin/env python3
"""Checks each program's version resource and application manifest, as
Windows reads them (restool under Wine): the project's version in both the
fixed and the string versions, the names that inventories show, and a
manifest that runs the program as its caller, on Windows 7 to 11 without
compatibility shims, with long paths, in the system's ANSI code page."""

import argparse
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
}


def check_program(options, path):
    name = os.path.basename(path)
    done = subprocess.run([options.wine_run, options.restool, path], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)
    out = done.stdout.replace(b"\r\n", b"\n")
    head, _, manifest = out.partition(b"manifest\n")
    if done.returncode != 0 or not manifest:
        return ["%s: restool failed (%d): %r %r" % (name, done.returncode, out, done.stderr)]
    problems = []
    lines = head.decode("ascii").splitlines()
    numbers = (options.version.split(".") + ["0"] * 4)[:4]
    dotted = ".".join(str(int(n)) for n in numbers)
    if lines[0] != "fixed %s %s 1" % (dotted, dotted):  # 1: VFT_APP
        problems.append("%s: fixed versions and type %r, not %s" % (name, lines[0], dotted))
    strings = dict(re.fullmatch(r"string (\w+) (.*)", l).groups()
                   for l in lines if l.startswith("string "))
    expected = {"FileVersion": options.version, "ProductVersion": options.version,
                "InternalName": name[:-4], "OriginalFilename": name,
                "ProductName": "Tolvane mail tools", "CompanyName": "Tolvane"}
    for key, value in expected.items():
        if strings.get(key) != value:
            problems.append("%s: %s is %r, not %r" % (name, key, strings.get(key), value))
    for key in ("FileDescription", "LegalCopyright"):
        if not strings.get(key):
            problems.append("%s: no %s" % (name, key))
    if "translation 1033 1200" not in lines:
        problems.append("%s: no translation 0x409, 1200: %r" % (name, lines))

    root = ET.fromstring(manifest.rstrip(b"\0"))
    level = root.find("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                      % (ASM3, ASM3, ASM3, ASM3))
    if level is None or level.get("level") != "asInvoker" or level.get("uiAccess") != "false":
        problems.append("%s: requestedExecutionLevel is not asInvoker" % name)
    ids = {e.get("Id") for e in root.iter(COMPAT + "supportedOS")}
    if ids != SUPPORTED_OS:
        problems.append("%s: supportedOS ids %s" % (name, sorted(ids)))
    aware = [e.text for e in root.iter(SETTINGS + "longPathAware")]
    if aware != ["true"]:
        problems.append("%s: longPathAware %r" % (name, aware))
    if any(e.tag.endswith("activeCodePage") for e in root.iter()):
        problems.append("%s: the manifest sets a code page" % name)
    identity = root.find(ASM1 + "assemblyIdentity")
    if identity is None or identity.get("version") != dotted:
        problems.append("%s: assemblyIdentity version is not %s" % (name, dotted))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--restool", required=True)
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    problems = []
    for path in options.programs:
        problems += check_program(options, path)
    for problem in problems:
        print(problem)
    print("%d programs checked, %d problems" % (len(options.programs), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
