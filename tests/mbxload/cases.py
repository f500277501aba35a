# End-to-end cases for mbxload: a starting store and a definitions file in, the
# exact standard output and the whole final store out. run_cases.py runs them
# against the real program of either build; every case must give the same
# output on both.
#
# A case is a dict:
#   name     CTest name suffix: e2e.mbxload.<name>
#   store    ABSENT (no key; on POSIX no registry file either) or a list of
#            values (name, type, bytes) under the store key; [] is a key
#            holding no value
#   file     bytes of the definitions file "users.txt", or MISSING, FOLDER,
#            UNREADABLE, or Path(p): run on the existing path p
#            Named(name, bytes): a file of that name beside it (a relative
#            path: its folders are made)
#   args     command-line arguments (default: the file's name)
#   stdout   the exact standard output (bytes), such as HELP, or a Usage:
#            USAGE or bad_command(line)
#   unchanged POSIX: the registry file must stay byte for byte as it was
#   final    the store after the run, as `store`
#   env      extra environment (optional)
#   builds   the builds it runs on (optional, default both)
#   exit     the exit status (default 0, which a load always gives)
#   refuse   POSIX only: the store refuses any value whose bytes contain
#            this, as a full or broken store would
#   lose     POSIX only, with refuse: the refusal rolls the run's transaction
#            back, as SQLite does after a full disk or an I/O error
#   read_only the registry file is read-only (POSIX), or the store key's
#            access list lets everyone read it and nobody set values (Windows)
#   stderr   a pattern (bytes) that the whole standard error must match; by
#            default it is not looked at
#   current  POSIX only: the store is in the layout that mbxload makes (else
#            in the layout with a table reg_values, which a load moves)
#   store32  Windows only: the key in the registry's 32-bit view, as `store`
#   final32  with store32: that key after the run, as `final`
# UNREADABLE and read_only run mbxload as nobody when run as root, who reads
# and writes every file.

import os
import re

REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD = 1, 2, 3, 4


class Special:
    def __init__(self, what):
        self.what = what

    def __repr__(self):
        return self.what


ABSENT = Special("ABSENT")
MISSING = Special("MISSING")
FOLDER = Special("FOLDER")
UNREADABLE = Special("UNREADABLE")


class Usage:
    """The usage text, after `before`, with the options when `options`."""

    def __init__(self, before=b"", options=False):
        self.before = before
        self.options = options

    def __repr__(self):
        return "Usage(%r, %r)" % (self.before, self.options)


SYNOPSIS = (b"usage: mbxload [-n | --check] [--diff] [--max-removed N] FILE\n"
            b"       mbxload [--diff] [--max-removed N] [--backup DIR] FILE\n"
            b"       mbxload --export\n"
            b"       mbxload -h | --help | --version\n"
            b"Loads the mailbox definitions in FILE into the mail store.\n")
OPTION_LINES = (
    b"  -n, --check        print what loading FILE would do, and write nothing\n"
    b"  --diff             name each mailbox that the load adds, removes or changes\n"
    b"  --max-removed N    write nothing when the load would remove more than N mailboxes\n"
    b"  --backup DIR       first save the store into a new file in DIR\n"
    b"  --export           print the store as a definitions file\n"
    b"  -h, --help         print this text\n"
    b"  --version          print the program's version\n"
    b"A file whose name begins with \"-\" is given as ./NAME, as in ./--help.\n"
    b"A load exits with 0; with 2 when --backup could not be written and 3 when\n"
    b"--max-removed refuses the load, and then nothing is written. --check exits\n"
    b"with 0 when every line would load, 1 when a line would be refused, 2 when\n"
    b"nothing could be checked, 3 when --max-removed refuses the load; --export\n"
    b"with 0, 1 when a slot was left out, 2 when the store cannot be read or the\n"
    b"output cannot be written.\n")
# What a refused command line shows after the usage lines.
OPTIONS = SYNOPSIS + OPTION_LINES
USAGE = Usage()
# The help: one usage, with the form of a line in place of the usage lines.
HELP = (SYNOPSIS + b"Each line of FILE: mailbox username password alias [alias] [alias]\n"
        + OPTION_LINES)


def bad_command(line):
    return Usage(before=line, options=True)


class Path:
    def __init__(self, path):
        self.path = path


class Named:
    def __init__(self, name, data):
        self.name = name
        self.data = data


def sz(name, text, terminated=True):
    """A REG_SZ value; as the tools write it unless terminated is False."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    return (name, REG_SZ, text + (b"\0" if terminated else b""))


def version(text, terminated=True):
    return sz("Version", text, terminated)


def slots(*texts, first=0):
    return [sz("M%d" % (first + i), t) for i, t in enumerate(texts)]


def version_line(major, minor):
    return b"Version %d.%02d\n" % (major, minor)


def summary(made, removed):
    return b"%d entries made (%d removed)\n" % (made, removed)


def would(made, removed):
    return b"%d entries would be made (%d removed)\n" % (made, removed)


def not_found(path):
    return b'Could not find the file "%s".' % path.encode()


NOT_INSTALLED = b"Service has not been installed\n"
UTF16 = b'The file "users.txt" is UTF-16 text: save it as ANSI or UTF-8 and load it again.\n'
SET_FAILED = b"Could not set registry entry\n"
CR_ALONE = (b'The file "users.txt" has lines ended by CR alone: save it with CR LF or LF line '
            b'ends and load it again.\n')


def echo(line):
    return b"--> " + line


OLD2 = [version("1 5 2")] + slots("Pold0 old0,u,p", "Pold1 old1")
OLD3 = [version("1 5 3")] + slots("Pold0 old0", "Pold1 old1", "Pold2 old2")

GOOD_LINES = [b"shop1 jsmith - sales info\n", b"shop2 - - orders\n",
              b"shop3 clerk s3cret \"frontdesk\"\n"]
GOOD = b"".join(GOOD_LINES)
GOOD1 = GOOD_LINES[0]
GOOD2 = b"".join(GOOD_LINES[:2])
GOOD_SLOTS = ("Psales,info shop1,jsmith", "Porders shop2", "Pfrontdesk shop3,clerk,s3cret")

# A store and a file whose every kind of change --diff names: shop1 changes
# its user, password and aliases, shop2 only moves, old1 goes, new1 comes,
# the second of two "dup" slots changes its aliases and "E" holds nothing.
DIFF_STORE = [version("1 5 5")] + slots("Porders shop2", "Psales shop1,jsmith,secret", "Pd1 dup",
                                        "Pgone old1", "Pd2 dup", "E")
DIFF_FILE = (b"shop1 clerk s3cret sales info\n"
             b"shop2 - - orders\n"
             b"bad! u pw x\n"
             b"dup - - d1\n"
             b"NEW1 - - n1\n"
             b"DUP - - d3\n")
DIFF_REPORTS = b"Mailbox name has illegal characeters in line 3\n" + echo(b"bad! u ******** x\n")
DIFF = (b"~ shop1: user, password, aliases +info\n+ NEW1\n~ DUP: aliases +d3 -d2, mailbox\n"
        b"- old1\n")
DIFF_FINAL = [version("1 5 5")] + slots("Psales,info shop1,clerk,s3cret", "Porders shop2",
                                        "Pd1 dup", "Pn1 NEW1", "Pd3 DUP", "E")

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "..", "examples", "users.txt"), "rb") as f:
    EXAMPLE = f.read()


def padded(text, length):
    """`text` padded with blanks to `length` characters."""
    return text + " " * (length - len(text))


def fields_line(mailbox, user, password, aliases, end=b"\n"):
    return b" ".join([mailbox, user, password] + aliases) + end


ALIASES_100 = [b"o%d" % i for i in range(97)]   # with 3 leading fields: 100
ALIASES_99 = [b"o%d" % i for i in range(96)]
ALIASES_100_LAST = [b"p%d" % i for i in range(97)]

ALIAS_1012 = b"A" * 1012
LINE_1023 = b"long1 - - " + ALIAS_1012 + b"\n"
LINE_1024 = b"long2 u secret la2 " + b"B" * 1004 + b"\n"
LINE_1024_LAST = b"long4 - - " + b"C" * 1014
assert len(LINE_1023) == 1023 and len(LINE_1024) == 1024 and len(LINE_1024_LAST) == 1024

MEGA = b"mega - pass " + b"m" * (1 << 20) + b" dup1\n"
TEN_K = b"tenk u pw " + b" ".join(b"f%d" % i for i in range(4, 10001)) + b"\n"

HIGH = b"b\xe9\xe8x - - h1\n\xc3\xa9t\xc3\xa9 u pw h2\nok1 - - h3\n\xff - - h4\n"
HIGH_OUT = (version_line(1, 5)
            + (b"Mailbox name has illegal characeters in line 1\n"
               + echo(b"b\xe9\xe8x - - h1\n")) * 2
            + (b"Mailbox name has illegal characeters in line 2\n"
               + echo(b"\xc3\xa9t\xc3\xa9 u ******** h2\n")) * 4
            + b"Mailbox name has illegal characeters in line 4\n" + echo(b"\xff - - h4\n")
            + summary(1, 0))

SLOT_FIELDS = (b"support - - help \"help desk\"\n"
               b"box1 - - sales,info\n"
               b"box2 - - sales\n"
               b"box3 \"j,smith\" secret x3\n"
               b"a1 - - al\x00pha beta\n"
               b"box4 - - beta help\n"
               b"box5 j.smith \"pa,ss word\" x3\n"
               b"toolongbox - - a,b\n"
               b"box6 - - ok \"tab\there\"\n"
               b"box7 - - \"x, y\n"
               b"box8 - - last \"open\n"
               b"b.9 - - a,b\n"
               b"box10 u,v - \"a b\"\n"
               b"box11 - - good bad,one\n"
               b"box12 - - good\n")
SLOT_FIELDS_OUT = (
    b"Alias \"help desk\" may not hold a comma or blank in line 1\n"
    + echo(b"support - - help \"help desk\"\n")
    + b"Alias \"sales,info\" may not hold a comma or blank in line 2\n"
    + echo(b"box1 - - sales,info\n")
    + b"User name may not hold a comma in line 4\n" + echo(b"box3 \"j,smith\" ******** x3\n")
    + b"Line 5 holds a zero byte\n" + echo(b"a1 - - al\n")
    + b"Mailbox name is too long in line 8\n" + echo(b"toolongbox - - a,b\n")
    + b"Alias \"tab\there\" may not hold a comma or blank in line 9\n"
    + echo(b"box6 - - ok \"tab\there\"\n")
    + b"Alias \"x, y\n\" may not hold a comma or blank in line 10\n" + echo(b"box7 - - \"x, y\n")
    + b"Mailbox name has illegal characeters in line 12\n" + echo(b"b.9 - - a,b\n")
    + b"User name may not hold a comma in line 13\n" + echo(b"box10 u,v - \"a b\"\n")
    + b"Alias \"bad,one\" may not hold a comma or blank in line 14\n"
    + echo(b"box11 - - good bad,one\n"))
SLOT_FIELDS_SLOTS = slots("Psales box2", "Pbeta,help box4", "Px3 box5,j.smith,pa,ss word",
                          "Plast,open\n box8", "Pgood box12")

def guard(removing, allowed):
    return (b"The load would remove %d mailboxes, more than --max-removed %d allows: "
            b"nothing was written\n" % (removing, allowed))


def bad_max_removed(value):
    return bad_command(b'Bad value "%s" for option --max-removed: give a whole number from 0\n'
                       % value)


# A store with the fields an export must quote or write as they are: blanks
# and a tab in quotes, a leading quote in quotes, a quote inside a field as
# it is, and an alias that ends in the line feed of a quote never closed.
EXPORT_SLOTS = ("Psales,info shop1,jsmith", "Porders shop2",
                "Phelpdesk,reception desk1,frontdesk,Welcome to 1",
                "Plast,open\n box8",
                "Px4 box4,J Smith,pa,ss\tword",
                "P\"q5,ab\"cd box5,u5,\"pw")
EXPORT_STORE = [version("1 5 6")] + slots(*EXPORT_SLOTS)
EXPORT = (b"shop1 jsmith - sales info\n"
          b"shop2 - - orders\n"
          b"desk1 frontdesk \"Welcome to 1\" helpdesk reception\n"
          b"box8 - - last \"open\n"
          b"box4 \"J Smith\" \"pa,ss\tword\" x4\n"
          b"box5 u5 \"\"pw\" \"\"q5\" ab\"cd\n")

# Slots that no definitions line gives back, each named on standard error.
LEFT_OUT_STORE = ([version("1 0 16")]
                  + slots("Pa1 ok1", "E", "Fa2 f2", "Pa3", "Pa4 toolong44", "Pa5 b5,-",
                          "Pa6 b6,u,", "Pa7 b7,u,a \"b", "PA1 b8", "Pa9\tb9", "Pa10 b10,u,p\rw")
                  + [("M11", REG_DWORD, b"\x01\0\0\0")]
                  + slots("Pa7,a9 ok13", "Xa14 b14", "", first=13)
                  + slots("Pa16 b16", first=16))
LEFT_OUT = [("M2", "a kind that only the mail services write"),
            ("M3", "no mailbox after the aliases"),
            ("M4", "a mailbox name that a load refuses"),
            ("M5", "a user name or password of \"-\", which a line gives as none"),
            ("M6", "a field that a definitions line cannot hold as stored"),
            ("M7", "a field that a definitions line cannot hold as stored"),
            ("M8", "alias \"A1\" is given by an earlier line"),
            ("M9", "a text that a load does not write"),
            ("M10", "a field that a definitions line cannot hold as stored"),
            ("M11", "not a text value"),
            ("M14", "not a slot's text"),
            ("M15", "not a slot's text")]
LEFT_OUT_ERRORS = b"".join(rb"mbxload: %s left out: %s\r?\n"
                           % (n.encode(), re.escape(w.encode())) for n, w in LEFT_OUT)

# 410 characters, past Windows' MAX_PATH of 260 even as a relative name.
LONG_PATH = "d" * 200 + "/" + "e" * 200 + "/users.txt"

CASES = [
    # --- Command line and start --------------------------------------------
    dict(name="usage_no_argument", store=ABSENT, file=GOOD, args=[],
         stdout=USAGE, final=ABSENT),
    dict(name="usage_two_arguments", store=OLD2, file=GOOD, args=["users.txt", "users.txt"],
         stdout=USAGE, final=OLD2),
    dict(name="missing_file", store=OLD2, file=MISSING,
         stdout=not_found("users.txt"), final=OLD2),
    dict(name="file_is_a_folder", store=OLD2, file=FOLDER,
         stdout=not_found("users.txt"), final=OLD2),
    dict(name="unreadable_file", store=OLD2, file=UNREADABLE,
         stdout=not_found("users.txt"), final=OLD2),
    # A read error is not the end of the input: nothing may be blanked.
    dict(name="read_error", store=OLD2, file=Path("/proc/self/mem"),
         stdout=version_line(1, 5) + not_found("/proc/self/mem"), final=OLD2),
    dict(name="store_absent", store=ABSENT, file=GOOD,
         stdout=NOT_INSTALLED, final=[]),
    dict(name="version_absent", store=slots("Pold0 old0"), file=GOOD,
         stdout=NOT_INSTALLED, final=slots("Pold0 old0")),

    # --- Options --------------------------------------------------------------
    # --help and --version touch nothing: not even a missing store is made.
    dict(name="help", store=OLD2, file=GOOD, args=["--help"], stdout=HELP, final=OLD2),
    dict(name="help_store_absent", store=ABSENT, file=GOOD, args=["--help"], stdout=HELP,
         final=ABSENT),
    dict(name="version_option", store=ABSENT, file=GOOD, args=["--version"],
         stdout=b"mbxload 1.4.0\n", final=ABSENT),
    # Only as the only argument: with another, the usage alone.
    dict(name="help_and_a_file", store=OLD2, file=GOOD, args=["--help", "users.txt"],
         stdout=USAGE, final=OLD2),
    dict(name="file_named_help", store=OLD2, file=Named("--help", GOOD1), args=["./--help"],
         stdout=version_line(1, 5) + summary(1, 1),
         final=[version("1 5 2")] + slots(GOOD_SLOTS[0], "E")),
    dict(name="check_without_file", exit=2, store=OLD2, file=GOOD, args=["--check"],
         stdout=bad_command(b"Option --check needs the name of a definitions file\n"),
         final=OLD2),
    dict(name="n_without_file", exit=2, store=ABSENT, file=GOOD, args=["-n"],
         stdout=bad_command(b"Option -n needs the name of a definitions file\n"), final=ABSENT),
    dict(name="check_two_files", exit=2, store=OLD2, file=GOOD,
         args=["-n", "users.txt", "more.txt"],
         stdout=bad_command(b'Unexpected argument "more.txt": -n checks one file\n'),
         final=OLD2),
    dict(name="check_after_the_file", exit=2, store=OLD2, file=GOOD, args=["users.txt", "--check"],
         stdout=bad_command(b"Option --check must come before the file name\n"), final=OLD2),
    # An option is given once; a file named like one is given as ./NAME.
    dict(name="check_given_twice", exit=2, store=OLD2, file=GOOD,
         args=["--check", "--check", "users.txt"],
         stdout=bad_command(b"Option --check given twice\n"), final=OLD2),
    dict(name="max_removed_given_twice", store=OLD3, file=GOOD1,
         args=["--max-removed", "5", "--max-removed", "9", "users.txt"],
         stdout=bad_command(b"Option --max-removed given twice\n"), final=OLD3),
    dict(name="max_removed_given_twice_checked", exit=2, store=OLD3, file=GOOD1,
         args=["-n", "--max-removed", "5", "--max-removed", "users.txt"],
         stdout=bad_command(b"Option --max-removed given twice\n"), final=OLD3),
    dict(name="check_of_a_file_named_check", store=OLD2, unchanged=True,
         file=Named("--check", GOOD), args=["--check", "./--check"],
         stdout=version_line(1, 5) + would(3, 0), final=OLD2),
    dict(name="version_with_an_option", exit=2, store=OLD2, file=GOOD,
         args=["--version", "--check"],
         stdout=bad_command(b"Option --version takes no other argument\n"), final=OLD2),
    # --backup is for a load only, and names a folder.
    dict(name="backup_with_check", exit=2, store=OLD2, unchanged=True, file=GOOD,
         args=["--check", "--backup", "backups", "users.txt"],
         stdout=bad_command(b"Option --backup is for a load: --check writes nothing\n"),
         final=OLD2),
    dict(name="backup_empty", store=OLD2, unchanged=True, file=GOOD,
         args=["--backup=", "users.txt"],
         stdout=bad_command(b'Bad value "" for option --backup: give the name of a folder\n'),
         final=OLD2),
    dict(name="diff_after_the_file", exit=2, store=OLD2, file=GOOD,
         args=["-n", "users.txt", "--diff"],
         stdout=bad_command(b"Option --diff must come before the file name\n"), final=OLD2),
    # A check prints what the load would, but the summary, and writes nothing.
    dict(name="check", exit=1, store=OLD3, unchanged=True,
         file=b"c1 - - a1\nbad! u pw a2\nc2 - - A1\nc3 u - \"a 3\"\n", args=["--check", "users.txt"],
         stdout=(version_line(1, 5)
                 + b"Mailbox name has illegal characeters in line 2\n"
                 + echo(b"bad! u ******** a2\n")
                 + b"Repeated alias \"a1\" in line 3\n" + echo(b"c2 - - A1\n")
                 + b"Alias \"a 3\" may not hold a comma or blank in line 4\n"
                 + echo(b"c3 u - \"a 3\"\n")
                 + would(1, 2)),
         final=OLD3),
    dict(name="check_short_option_grows", store=OLD2, unchanged=True, file=GOOD + b"s4 - - x4\n",
         args=["-n", "users.txt"], stdout=version_line(1, 5) + would(4, 0), final=OLD2),
    dict(name="check_store_absent", exit=2, store=ABSENT, file=GOOD, args=["--check", "users.txt"],
         stdout=NOT_INSTALLED, final=ABSENT),
    dict(name="check_version_absent", exit=2, store=slots("Pold0 old0"), unchanged=True, file=GOOD,
         args=["-n", "users.txt"], stdout=NOT_INSTALLED, final=slots("Pold0 old0")),
    dict(name="check_missing_file", exit=2, store=OLD2, file=MISSING, args=["--check", "users.txt"],
         stdout=not_found("users.txt"), final=OLD2),

    # --- The "Version" value ------------------------------------------------
    dict(name="version_empty", store=[version("")] + slots("Pold0 old0", "Pold1 old1"),
         file=GOOD1, stdout=version_line(0, 0) + summary(1, 0),
         final=[version("0 0 1")] + slots("Psales,info shop1,jsmith", "Pold1 old1")),
    dict(name="version_empty_unterminated",
         store=[version("", terminated=False)], file=GOOD1,
         stdout=version_line(0, 0) + summary(1, 0),
         final=[version("0 0 1")] + slots("Psales,info shop1,jsmith")),
    dict(name="version_dword", store=[("Version", REG_DWORD, b"\x03\0\0\0")] + slots("Pold0 old0"),
         file=GOOD, stdout=NOT_INSTALLED,
         final=[("Version", REG_DWORD, b"\x03\0\0\0")] + slots("Pold0 old0")),
    dict(name="version_expand_sz",
         store=[("Version", REG_EXPAND_SZ, b"1 5 1\0")] + slots("Pold0 x"),
         file=GOOD, stdout=NOT_INSTALLED,
         final=[("Version", REG_EXPAND_SZ, b"1 5 1\0")] + slots("Pold0 x")),
    dict(name="version_511_chars", store=[version(padded("1 5 2", 511))] + OLD2[1:],
         file=GOOD1, stdout=version_line(1, 5) + summary(1, 1),
         final=[version(padded("1 5 2", 511))] + slots("Psales,info shop1,jsmith", "E")),
    dict(name="version_512_chars", store=[version(padded("1 5 2", 512))] + OLD2[1:],
         file=GOOD, stdout=NOT_INSTALLED,
         final=[version(padded("1 5 2", 512))] + OLD2[1:]),
    dict(name="version_unterminated", store=[version("1 5 2", terminated=False)] + OLD2[1:],
         file=GOOD, stdout=version_line(1, 5) + summary(3, 0),
         final=[version("1 5 3")] + slots(*GOOD_SLOTS)),
    dict(name="version_511_unterminated",
         store=[version(padded("2 7 1", 511), terminated=False)] + slots("Pold0 x"),
         file=GOOD1, stdout=version_line(2, 7) + summary(1, 0),
         final=[version(padded("2 7 1", 511), terminated=False)]
         + slots("Psales,info shop1,jsmith")),
    dict(name="version_512_unterminated",
         store=[version(padded("2 7 1", 512), terminated=False)] + slots("Pold0 x"),
         file=GOOD, stdout=NOT_INSTALLED,
         final=[version(padded("2 7 1", 512), terminated=False)] + slots("Pold0 x")),
    # The text ends at its first zero byte.
    dict(name="version_text_after_zero", store=[version("2 3 1\x009 9 9")] + slots("Pold0 x"),
         file=GOOD1, stdout=version_line(2, 3) + summary(1, 0),
         final=[version("2 3 1\x009 9 9")] + slots("Psales,info shop1,jsmith")),
    dict(name="version_loose_numbers",
         store=[version("\t+7  08x\t2junk 99 99")] + slots("Pold0 x", "Pold1 y"),
         file=GOOD1, stdout=version_line(7, 8) + summary(1, 1),
         final=[version("\t+7  08x\t2junk 99 99")] + slots("Psales,info shop1,jsmith", "E")),
    dict(name="version_negative", store=[version("-1 -5 -3")], file=GOOD2,
         stdout=b"Version -1.-5\n" + summary(2, 0),
         final=[version("-1 -5 2")] + slots(*GOOD_SLOTS[:2])),
    dict(name="version_beyond_32_bits",
         store=[version("4294967297 -4294967297 -99999999999")], file=GOOD1,
         stdout=b"Version 2147483647.-2147483648\n" + summary(1, 0),
         final=[version("2147483647 -2147483648 1")] + slots(GOOD_SLOTS[0])),

    # --- Main paths ----------------------------------------------------------
    dict(name="load_into_empty_store",
         store=[version("1 5 0"), ("Other", REG_DWORD, b"\x01\0\0\0")], file=GOOD,
         stdout=version_line(1, 5) + summary(3, 0),
         final=[version("1 5 3"), ("Other", REG_DWORD, b"\x01\0\0\0")] + slots(*GOOD_SLOTS)),
    dict(name="fewer_lines_than_old_slots",
         store=[version("2 1 5")] + slots("Pa a", "Pb b", "Pc c", "Pd d", "Pe e"), file=GOOD,
         stdout=version_line(2, 1) + summary(3, 2),
         final=[version("2 1 5")] + slots(*GOOD_SLOTS) + slots("E", "E", first=3)),
    dict(name="more_lines_than_old_slots", store=OLD2, file=GOOD + b"shop4 - - x4\n",
         stdout=version_line(1, 5) + summary(4, 0),
         final=[version("1 5 4")] + slots(*GOOD_SLOTS, "Px4 shop4")),
    # Slots past the count belong to nobody: left alone.
    dict(name="slots_past_the_count",
         store=[version("1 0 2")] + slots("Pa a", "Pb b", "Pc c", "Pd d"), file=GOOD1,
         stdout=version_line(1, 0) + summary(1, 1),
         final=[version("1 0 2")] + slots(GOOD_SLOTS[0], "E", "Pc c", "Pd d")),
    dict(name="example_users_txt", store=[version("1 5 0")], file=EXAMPLE,
         stdout=version_line(1, 5)
         + b"Mailbox name is too long in line 4\n"
         + echo(b"accounting - - ledger\n")
         + summary(4, 0),
         final=[version("1 5 4")] + slots("Psales,info shop1,jsmith", "Porders,returns shop2",
                                          "Phelpdesk,reception desk1,frontdesk,Welcome to 1",
                                          "Ppostmaster,abuse admin")),

    # --- Line checks ----------------------------------------------------------
    dict(name="line_checks", store=[version("1 5 0")],
         file=(b"one\n"
               b"two fields\n"
               b"box user pw\n"
               b"\n"
               b"mailbox12 - - a5\n"
               b"aAbox u p6 a6\n"
               b"Abox1 - - a7\n"
               b"12345678 - - a8\n"
               b"a.b-c u \"my pw\" a9\n"
               b"box10 - - a5 a6 a9\n"
               b"box11 - -"),
         stdout=(version_line(1, 5)
                 + b"No aliases defined in line 1\n" + echo(b"one\n")
                 + b"No aliases defined in line 2\n" + echo(b"two fields\n")
                 + b"No aliases defined in line 3\n" + echo(b"box user ********\n")
                 + b"Mailbox name is too long in line 5\n" + echo(b"mailbox12 - - a5\n")
                 + b"Mailbox name may not start with AA in line 6\n"
                 + echo(b"aAbox u ******** a6\n")
                 + (b"Mailbox name has illegal characeters in line 9\n"
                    + echo(b"a.b-c u \"********\" a9\n")) * 2
                 + b"No aliases defined in line 11\n" + echo(b"box11 - -")
                 + summary(3, 0)),
         final=[version("1 5 3")] + slots("Pa7 Abox1", "Pa8 12345678", "Pa5,a6,a9 box10")),
    dict(name="repeated_aliases", store=OLD3,
         file=(b"box1 - - sales\n"
               b"box2 - - SALES\n"
               b"box3 - - x3 sAlEs\n"
               b"box4 - - x3\n"
               b"box5 u - a b a\n"
               b"box6 - - b\n"
               b"box7 - - \"open.alias\n"
               b"box8 - - \"OPEN.ALIAS\n"),
         stdout=(version_line(1, 5)
                 + b"Repeated alias \"sales\" in line 2\n" + echo(b"box2 - - SALES\n")
                 + b"Repeated alias \"SALES\" in line 3\n" + echo(b"box3 - - x3 sAlEs\n")
                 + b"Repeated alias \"x3\" in line 4\n" + echo(b"box4 - - x3\n")
                 + b"Repeated alias \"a\" in line 5\n" + echo(b"box5 u - a b a\n")
                 + b"Repeated alias \"b\" in line 6\n" + echo(b"box6 - - b\n")
                 + b"Repeated alias \"open.alias\n\" in line 8\n"
                 + echo(b"box8 - - \"OPEN.ALIAS\n")
                 + summary(2, 1)),
         final=[version("1 5 3")] + slots("Psales box1", "Popen.alias\n box7", "E")),
    dict(name="quotes", store=[version("1 5 0")],
         file=(b"q1 - - \"sales.team\" info\n"
               b"\"q2\" - - \"a\"b\n"
               b"q3 - - ab\"cd\n"
               b"q4 \"J Smith\" \"pass word\" q4\n"),
         stdout=version_line(1, 5) + summary(4, 0),
         final=[version("1 5 4")] + slots("Psales.team,info q1", "Pa,b q2", "Pab\"cd q3",
                                          "Pq4 q4,J Smith,pass word")),
    dict(name="password_masking", store=[version("1 0 0")],
         file=(b"b.x u \"p w\" a1\n"
               b"b.y u \"unclosed pw\n"
               b"b.z u -  a3\n"
               b"b.w - secret a4\n"
               b"only two\n"
               b"box7\tuser\tpass\t\"x-y\"\n"
               b"box8 u  pass8  a8 a8\n"
               b"b-9 u -- a9\n"
               b"mailbox10 u pw10 a10\n"),
         stdout=(version_line(1, 0)
                 + b"Mailbox name has illegal characeters in line 1\n"
                 + echo(b"b.x u \"********\" a1\n")
                 + b"No aliases defined in line 2\n" + echo(b"b.y u \"********\n")
                 + b"Mailbox name has illegal characeters in line 3\n" + echo(b"b.z u -  a3\n")
                 + b"Mailbox name has illegal characeters in line 4\n"
                 + echo(b"b.w - ******** a4\n")
                 + b"No aliases defined in line 5\n" + echo(b"only two\n")
                 + b"Repeated alias \"a8\" in line 7\n" + echo(b"box8 u  ********  a8 a8\n")
                 + b"Mailbox name has illegal characeters in line 8\n"
                 + echo(b"b-9 u ******** a9\n")
                 + b"Mailbox name is too long in line 9\n" + echo(b"mailbox10 u ******** a10\n")
                 + summary(1, 0)),
         final=[version("1 0 1")] + slots("Px-y box7,user,pass")),

    # --- Long lines and many fields --------------------------------------------
    dict(name="field_overflow", store=[version("1 5 0")],
         file=(fields_line(b"ovf", b"-", b"pw1", ALIASES_100)
               + fields_line(b"ok2", b"-", b"-", ALIASES_99)
               + fields_line(b"ok3", b"-", b"-", ALIASES_100_LAST, end=b"")),
         stdout=(version_line(1, 5) + b"Error parsing line 1\n"
                 + echo(fields_line(b"ovf", b"-", b"********", ALIASES_100))
                 + summary(2, 0)),
         final=[version("1 5 2")]
         + slots(b"P" + b",".join(ALIASES_99) + b" ok2",
                 b"P" + b",".join(ALIASES_100_LAST) + b" ok3")),
    dict(name="long_lines", store=[version("1 5 0")],
         file=LINE_1023 + LINE_1024 + b"ok3 - - la2\n" + LINE_1024_LAST,
         stdout=(version_line(1, 5) + b"Error parsing line 2\n"
                 + echo(LINE_1024.replace(b" secret ", b" ******** "))
                 + b"Error parsing line 4\n" + echo(LINE_1024_LAST)
                 + summary(2, 0)),
         final=[version("1 5 2")] + slots(b"P" + ALIAS_1012 + b" long1", b"Pla2 ok3")),
    dict(name="megabyte_line", store=[version("1 5 0")], file=MEGA + b"box2 - - dup1\n",
         stdout=(version_line(1, 5) + b"Error parsing line 1\n"
                 + echo(MEGA.replace(b" pass ", b" ******** ")) + summary(1, 0)),
         final=[version("1 5 1")] + slots("Pdup1 box2")),
    dict(name="ten_thousand_fields", store=[version("1 5 0")], file=TEN_K + b"box2 - - f5\n",
         stdout=(version_line(1, 5) + b"Error parsing line 1\n"
                 + echo(TEN_K.replace(b" pw ", b" ******** ", 1)) + summary(1, 0)),
         final=[version("1 5 1")] + slots("Pf5 box2")),

    # --- Bytes the text reader must take as they come ----------------------------
    dict(name="empty_file", store=OLD3, file=b"",
         stdout=version_line(1, 5) + summary(0, 3),
         final=[version("1 5 3")] + slots("E", "E", "E")),
    dict(name="only_blank_lines", store=OLD2, file=b"\n \n\t\t\n\r\n   \r\n\n",
         stdout=version_line(1, 5) + summary(0, 2),
         final=[version("1 5 2")] + slots("E", "E")),
    dict(name="carriage_returns", store=[version("1 5 0")],
         file=(b"crlf1 - - c1\r\n"
               b"cr2 - - c2\rcr3 x\r\n"
               b"bad.4 - - c4\rmore\n"
               b"cr5 u pw\r\r\n"
               b"cr6 - - c6\r"),
         stdout=(version_line(1, 5)
                 + b"Mailbox name has illegal characeters in line 3\n"
                 + echo(b"bad.4 - - c4\rmore\n")
                 + b"No aliases defined in line 4\n" + echo(b"cr5 u ********\r\n")
                 + summary(3, 0)),
         final=[version("1 5 3")] + slots("Pc1 crlf1", "Pc2,cr3,x cr2", "Pc6 cr6")),
    dict(name="ctrl_z_mid_line", store=OLD3,
         file=b"z1 - - a1\nz2 - - in\x1afo\nz3 - - a3\n",
         stdout=version_line(1, 5) + summary(2, 1),
         final=[version("1 5 3")] + slots("Pa1 z1", "Pin z2", "E")),
    dict(name="ctrl_z_in_rejected_line", store=OLD3,
         file=b"z1 - - a1\nz.2 u pw b\x1a rest\nz3 - - a3\n",
         stdout=(version_line(1, 5) + b"Mailbox name has illegal characeters in line 2\n"
                 + echo(b"z.2 u ******** b") + summary(1, 2)),
         final=[version("1 5 3")] + slots("Pa1 z1", "E", "E")),
    # A zero byte rejects its line, which is shown up to it.
    dict(name="binary_and_zero_bytes", store=[version("1 5 0")],
         file=(b"bin1 - - al\x01ias\x7f\x1b caf\xe9\n"
               b"bin2 user pass\x00word al2\n"
               b"bin3 - - al3\x00 junk\n"
               b"\x00\n"
               b"bin\x02 - - al5\n"),
         stdout=(version_line(1, 5)
                 + b"Line 2 holds a zero byte\n" + echo(b"bin2 user ********\n")
                 + b"Line 3 holds a zero byte\n" + echo(b"bin3 - - al3\n")
                 + b"Line 4 holds a zero byte\n" + echo(b"\n")
                 + b"Mailbox name has illegal characeters in line 5\n" + echo(b"bin\x02 - - al5\n")
                 + summary(1, 0)),
         final=[version("1 5 1")] + slots(b"Pal\x01ias\x7f\x1b,caf\xe9 bin1")),
    dict(name="high_bytes_in_mailbox", store=[version("1 5 0")], file=HIGH, stdout=HIGH_OUT,
         final=[version("1 5 1")] + slots("Ph3 ok1")),
    dict(name="high_bytes_in_mailbox_utf8_locale", store=[version("1 5 0")], file=HIGH,
         env={"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"}, stdout=HIGH_OUT,
         final=[version("1 5 1")] + slots("Ph3 ok1")),

    # --- A store that refuses a write ------------------------------------------
    # The failed slot still raises the count; the next accepted line takes the
    # same index; the refused line's aliases stay registered.
    dict(name="slot_write_fails", builds=["native"], refuse=b"refuse",
         store=[version("1 0 1")] + slots("Pold0 x"),
         file=(b"f1 - - a1\n"
               b"f2 - - a2\n"
               b"f3 u pw refuse\n"
               b"f4 - - refuse\n"
               b"f5 - - a5\n"),
         stdout=(version_line(1, 0)
                 + SET_FAILED + echo(b"f3 u ******** refuse\n")
                 + b"Repeated alias \"refuse\" in line 4\n" + echo(b"f4 - - refuse\n")
                 + summary(3, 0)),
         final=[version("1 0 3")] + slots("Pa1 f1", "Pa2 f2", "Pa5 f5")),
    # The transaction lost part way: that line's failure and echo, then
    # nothing more (no later line, no blanking, no summary), and the store
    # exactly as it was.
    dict(name="transaction_lost", builds=["native"], refuse=b"refuse", lose=True,
         store=[version("1 0 6")] + slots(*("Pold%d x" % i for i in range(6))),
         file=(b"f1 - - a1\n"
               b"f2 u pw refuse\n"
               b"bad! - - a3\n"
               b"f4 - - a4\n"),
         stdout=version_line(1, 0) + SET_FAILED + echo(b"f2 u ******** refuse\n"),
         final=[version("1 0 6")] + slots(*("Pold%d x" % i for i in range(6)))),
    # Lost while blanking: no line to echo.
    dict(name="transaction_lost_blanking", builds=["native"], refuse=b"E", lose=True,
         store=OLD3, file=b"f1 - - a1\n", stdout=version_line(1, 5) + SET_FAILED, final=OLD3),
    # Read-only: a store the load may read but not write is no key it may
    # write to. Nothing is written and no line fails on its own; a check
    # reads it as ever.
    dict(name="read_only_store", read_only=True,
         store=OLD2, file=b"shop1 - - a1\nshop2 u pw a2\n", stdout=NOT_INSTALLED,
         stderr=(rb"mbxload: (/.+/store/registry\.db: Permission denied"
                 rb"|HKEY_LOCAL_MACHINE\\Software\\Tolvane\\Mail: .+ \(error 5\))\r?\n"),
         final=OLD2),
    dict(name="read_only_store_check", read_only=True, unchanged=True,
         store=OLD2, file=b"shop1 - - a1\nshop2 u pw a2\n", args=["--check", "users.txt"],
         stdout=version_line(1, 5) + would(2, 0), stderr=rb"", final=OLD2),

    # --- Blanking stops at the slots that exist ------------------------------------
    # However far "Version" counts, the slots emptied end at the highest one
    # the store holds; a missing one below it is written "E". "Version"
    # keeps its count.
    dict(name="huge_count_blanks_what_exists",
         store=[version("1 0 2147483647")] + slots(*("Pold%d x" % i for i in range(5))),
         file=GOOD1, stdout=version_line(1, 0) + summary(1, 4),
         final=[version("1 0 2147483647")] + slots(GOOD_SLOTS[0], "E", "E", "E", "E")),
    dict(name="huge_count_blanks_what_exists_check", unchanged=True,
         store=[version("1 0 99999999999")] + slots(*("Pold%d x" % i for i in range(5))),
         file=GOOD1, args=["--check", "users.txt"], stdout=version_line(1, 0) + would(1, 4),
         final=[version("1 0 99999999999")] + slots(*("Pold%d x" % i for i in range(5)))),
    dict(name="missing_slot_below_the_highest",
         store=[version("1 0 10")] + slots("Pold0 x", "Pold1 x") + slots("Pold3 x", first=3),
         file=GOOD1, stdout=version_line(1, 0) + summary(1, 3),
         final=[version("1 0 10")] + slots(GOOD_SLOTS[0], "E", "E", "E")),

    # --- Lines ended by CR alone ---------------------------------------------------
    # Old Macintosh files and "CSV (Macintosh)" exports: refused whole, before
    # the store is opened, by a check too. The first line break decides.
    dict(name="cr_alone_refused", store=OLD2, unchanged=True,
         file=b"shop1 jsmith pw1 sales\rdesk1 clerk pw2 help\r", stdout=CR_ALONE, final=OLD2),
    dict(name="cr_alone_refused_by_check", exit=2, store=OLD2, unchanged=True,
         args=["--check", "users.txt"], file=b"\xef\xbb\xbfshop1 - - a\rshop2 - - b",
         stdout=CR_ALONE, final=OLD2),
    dict(name="cr_alone_no_store", store=ABSENT, file=b"shop1 - - a\rshop2 - - b\r",
         stdout=CR_ALONE, final=ABSENT),
    dict(name="cr_alone_after_a_long_first_line", store=OLD2, unchanged=True,
         file=b"shop1 - - a" + b" " * 70000 + b"\rshop2 - - b\r", stdout=CR_ALONE, final=OLD2),
    # CR CR, as a CR LF file becomes when its LFs are turned into CRs: a run of
    # CRs that no LF follows ends the first line as a CR alone does.
    dict(name="cr_cr_refused", store=OLD2, unchanged=True,
         file=b"shop1 jsmith pw1 sales\r\rdesk1 clerk pw2 help\r\r", stdout=CR_ALONE,
         final=OLD2),
    dict(name="cr_cr_refused_by_check", exit=2, store=OLD2, unchanged=True,
         args=["--check", "users.txt"], file=b"shop1 - - a\r\r\rshop2 - - b\r\r\r",
         stdout=CR_ALONE, final=OLD2),
    # The Ctrl-Z ends the input: a CR before it is at the very end.
    dict(name="cr_before_ctrl_z", store=OLD3, file=b"shop1 - - a\r\x1ashop2 - - b\r",
         stdout=version_line(1, 5) + summary(1, 2),
         final=[version("1 5 3")] + slots("Pa shop1", "E", "E")),
    # A CR after a first break of CR LF or LF, or at the very end, separates
    # fields; so does CR CR LF.
    dict(name="cr_later_separates_fields", store=OLD3,
         file=b"shop1 - - a\r\nshop2 - - b\rc\r", stdout=version_line(1, 5) + summary(2, 1),
         final=[version("1 5 3")] + slots("Pa shop1", "Pb,c shop2", "E")),
    dict(name="cr_cr_lf_loads", store=OLD3, file=b"shop1 - - a\r\r\nshop2 - - b\r\r\n",
         stdout=version_line(1, 5) + summary(2, 1),
         final=[version("1 5 3")] + slots("Pa shop1", "Pb shop2", "E")),
    dict(name="cr_at_the_very_end", store=OLD3, file=b"shop1 - - a\r",
         stdout=version_line(1, 5) + summary(1, 2),
         final=[version("1 5 3")] + slots("Pa shop1", "E", "E")),
    dict(name="cr_after_ctrl_z", store=OLD3, file=b"shop1 - - a\x1a\rshop2 - - b\r",
         stdout=version_line(1, 5) + summary(1, 2),
         final=[version("1 5 3")] + slots("Pa shop1", "E", "E")),

    # --- Byte order marks --------------------------------------------------------
    # UTF-16 as Notepad's "Unicode" and PowerShell 5 write it: refused whole,
    # before the store is opened; a load and a check say the same.
    dict(name="utf16_le_refused", store=OLD2, file=GOOD.decode().encode("utf-16"),
         stdout=UTF16, final=OLD2),
    dict(name="utf16_be_refused_by_check", exit=2, store=OLD2, args=["--check", "users.txt"],
         file=b"\xfe\xff" + GOOD.decode().encode("utf-16-be"), stdout=UTF16, final=OLD2),
    dict(name="utf16_le_no_store", store=ABSENT, file=b"\xff\xfe", stdout=UTF16, final=ABSENT),
    # UTF-8 as Notepad saves it: the mark is not part of line 1, nor of its echo.
    dict(name="utf8_mark_skipped", store=OLD3, file=b"\xef\xbb\xbf" + GOOD2,
         stdout=version_line(1, 5) + summary(2, 1),
         final=[version("1 5 3")] + slots(*GOOD_SLOTS[:2], "E")),
    dict(name="utf8_mark_echo", store=OLD2, file=b"\xef\xbb\xbfbad! u pw a1\n" + GOOD1,
         stdout=(version_line(1, 5) + b"Mailbox name has illegal characeters in line 1\n"
                 + echo(b"bad! u ******** a1\n") + summary(1, 1)),
         final=[version("1 5 2")] + slots(GOOD_SLOTS[0], "E")),

    # --- Fields that a slot cannot carry ---------------------------------------
    # The services read a slot's aliases up to the first blank or tab and split
    # them at commas, and split the mailbox spec at its commas: such a field rejects its
    # line, after the mailbox checks and before any alias is registered. A
    # password is read to the end, so it may hold both.
    dict(name="fields_a_slot_cannot_carry", store=OLD3, file=SLOT_FIELDS,
         stdout=version_line(1, 5) + SLOT_FIELDS_OUT + summary(5, 0),
         final=[version("1 5 5")] + SLOT_FIELDS_SLOTS),
    dict(name="fields_a_slot_cannot_carry_check", exit=1, store=OLD3, unchanged=True,
         file=SLOT_FIELDS,
         args=["--check", "users.txt"], stdout=version_line(1, 5) + SLOT_FIELDS_OUT + would(5, 0),
         final=OLD3),

    # A store that cannot be opened names itself and the cause on standard
    # error; standard output is as ever.
    dict(name="check_missing_store_says_why", exit=2, store=ABSENT, file=GOOD,
         args=["--check", "users.txt"], stdout=NOT_INSTALLED, final=ABSENT,
         stderr=(rb"mbxload: (HKEY_LOCAL_MACHINE\\Software\\Tolvane\\Mail: .+ \(error 2\)"
                 rb"|/.+/store/registry\.db: No such file or directory)\r?\n")),
    # A store that is only missing its "Version" adds nothing.
    dict(name="no_version_says_nothing_more", store=[], file=GOOD, stdout=NOT_INSTALLED,
         final=[], stderr=rb""),

    # A load of what the store holds already writes nothing: on POSIX the
    # file stays byte for byte as it was.
    dict(name="reload_unchanged", current=True, unchanged=True,
         store=[version("1 5 3")] + slots(*GOOD_SLOTS), file=GOOD,
         stdout=version_line(1, 5) + summary(3, 0),
         final=[version("1 5 3")] + slots(*GOOD_SLOTS)),

    # --- Registry views (Windows) ------------------------------------------------
    # A 32-bit service's store is the key of the 32-bit view when it holds a
    # "Version"; otherwise the 64-bit view's is the store, created as ever.
    # The other view's key is never made or changed.
    dict(name="view32_only", builds=["windows"], store32=[version("1 0 0")], store=ABSENT,
         file=GOOD, stdout=version_line(1, 0) + summary(3, 0),
         final32=[version("1 0 3")] + slots(*GOOD_SLOTS), final=ABSENT),
    dict(name="view32_only_check", builds=["windows"], store32=[version("1 0 0")],
         store=ABSENT, file=GOOD, args=["--check", "users.txt"],
         stdout=version_line(1, 0) + would(3, 0), final32=[version("1 0 0")], final=ABSENT),
    dict(name="view64_only", builds=["windows"], store32=ABSENT, store=[version("1 0 0")],
         file=GOOD, stdout=version_line(1, 0) + summary(3, 0), final32=ABSENT,
         final=[version("1 0 3")] + slots(*GOOD_SLOTS)),
    dict(name="view64_only_check", builds=["windows"], store32=ABSENT, store=[version("1 0 0")],
         file=GOOD, args=["--check", "users.txt"], stdout=version_line(1, 0) + would(3, 0),
         final32=ABSENT, final=[version("1 0 0")]),
    dict(name="views_none", builds=["windows"], store32=ABSENT, store=ABSENT, file=GOOD,
         stdout=NOT_INSTALLED, final32=ABSENT, final=[]),
    dict(name="views_both", builds=["windows"], store32=[version("1 0 0")], store=OLD2,
         file=GOOD, stdout=version_line(1, 0) + summary(3, 0),
         final32=[version("1 0 3")] + slots(*GOOD_SLOTS), final=OLD2),
    dict(name="views_both_check", builds=["windows"], store32=[version("1 0 0")], store=OLD2,
         file=GOOD, args=["--check", "users.txt"], stdout=version_line(1, 0) + would(3, 0),
         final32=[version("1 0 0")], final=OLD2),
    dict(name="view32_without_version", builds=["windows"], store32=slots("Pold0 old0"),
         store=[version("1 0 0")], file=GOOD, stdout=version_line(1, 0) + summary(3, 0),
         final32=slots("Pold0 old0"), final=[version("1 0 3")] + slots(*GOOD_SLOTS)),
    dict(name="view32_without_version_check", builds=["windows"], store32=slots("Pold0 old0"),
         store=[version("1 0 0")], file=GOOD, args=["--check", "users.txt"],
         stdout=version_line(1, 0) + would(3, 0), final32=slots("Pold0 old0"),
         final=[version("1 0 0")]),

    # --- File names -------------------------------------------------------------
    # On Windows the file opens by the name as typed, in UTF-16: a name outside
    # the ANSI code page (Wine's is 1252 in a UTF-8 locale), and a path longer
    # than MAX_PATH. Messages show the name in the code page, as ever.
    dict(name="name_outside_code_page", store=[version("1 0 0")],
         file=Named("\u65e5\u672c-users.txt", GOOD), args=["\u65e5\u672c-users.txt"],
         env={"LANG": "C.UTF-8"}, stdout=version_line(1, 0) + summary(3, 0),
         final=[version("1 0 3")] + slots(*GOOD_SLOTS)),
    dict(name="name_outside_code_page_missing", builds=["windows"], store=OLD2, file=MISSING,
         args=["\u65e5\u672c-missing.txt"], env={"LANG": "C.UTF-8"},
         stdout=not_found("??-missing.txt"), final=OLD2),
    dict(name="long_path", store=[version("1 0 0")], file=Named(LONG_PATH, GOOD),
         args=[LONG_PATH], stdout=version_line(1, 0) + summary(3, 0),
         final=[version("1 0 3")] + slots(*GOOD_SLOTS)),
    dict(name="long_path_check", store=OLD2, file=Named(LONG_PATH, GOOD),
         args=["--check", LONG_PATH], stdout=version_line(1, 5) + would(3, 0), final=OLD2),
    # --- Exit statuses, --max-removed, --export, -h ----------------------------
    dict(name="short_help", store=ABSENT, file=GOOD, args=["-h"], stdout=HELP, final=ABSENT),
    dict(name="file_named_h", store=OLD2, file=Named("-h", GOOD1), args=["./-h"],
         stdout=version_line(1, 5) + summary(1, 1),
         final=[version("1 5 2")] + slots(GOOD_SLOTS[0], "E")),
    # "/?" is help where Windows' own commands take it, and a path elsewhere.
    dict(name="slash_question_native", builds=["native"], store=OLD2, file=GOOD, args=["/?"],
         stdout=not_found("/?"), final=OLD2),
    dict(name="slash_question_windows", builds=["windows"], store=ABSENT, file=GOOD,
         args=["/?"], stdout=HELP, final=ABSENT),
    # A check that could not read the file through is 2; a load is 0 all the same.
    dict(name="check_read_error", exit=2, store=OLD2, file=Path("/proc/self/mem"),
         args=["--check", "/proc/self/mem"],
         stdout=version_line(1, 5) + not_found("/proc/self/mem"), final=OLD2),
    dict(name="check_utf16_le", exit=2, store=OLD2, file=GOOD.decode().encode("utf-16"),
         args=["-n", "users.txt"], stdout=UTF16, final=OLD2),

    # OLD3 holds three mailboxes; one line makes another one in their place,
    # so the load removes all three, and empties two slots.
    dict(name="max_removed_under", store=OLD3, file=GOOD1, args=["--max-removed", "3", "users.txt"],
         stdout=version_line(1, 5) + summary(1, 2),
         final=[version("1 5 3")] + slots(GOOD_SLOTS[0], "E", "E")),
    dict(name="max_removed_at", store=OLD3, file=GOOD1, args=["--max-removed=3", "users.txt"],
         stdout=version_line(1, 5) + summary(1, 2),
         final=[version("1 5 3")] + slots(GOOD_SLOTS[0], "E", "E")),
    dict(name="max_removed_above", exit=3, store=OLD3, file=GOOD1, unchanged=True,
         args=["--max-removed", "1", "users.txt"],
         stdout=version_line(1, 5) + guard(3, 1), final=OLD3),
    # The line diagnostics as a load prints them, then the refusal.
    dict(name="max_removed_above_diagnostics", exit=3, store=OLD3, unchanged=True,
         file=b"bad! u pw a1\n" + GOOD1 + b"dup - - SALES\n",
         args=["--max-removed=0", "users.txt"],
         stdout=(version_line(1, 5) + b"Mailbox name has illegal characeters in line 1\n"
                 + echo(b"bad! u ******** a1\n")
                 + b"Repeated alias \"sales\" in line 3\n" + echo(b"dup - - SALES\n")
                 + guard(3, 0)),
         final=OLD3),
    dict(name="max_removed_above_checked", exit=3, store=OLD3, file=GOOD1, unchanged=True,
         args=["--check", "--max-removed", "1", "users.txt"],
         stdout=version_line(1, 5) + guard(3, 1), final=OLD3),
    dict(name="max_removed_above_checked_after", exit=3, store=OLD3, file=GOOD1,
         unchanged=True, args=["--max-removed=1", "-n", "users.txt"],
         stdout=version_line(1, 5) + guard(3, 1), final=OLD3),
    dict(name="max_removed_at_checked", store=OLD3, file=GOOD1, unchanged=True,
         args=["-n", "--max-removed=3", "users.txt"],
         stdout=version_line(1, 5) + would(1, 2), final=OLD3),
    # Only mailboxes count: "E" and a missing slot do not, nor a slot past
    # the count.
    dict(name="max_removed_counts_mailboxes", exit=3,
         store=[version("1 0 6")] + slots("Pa a", "E", "Pc c", "Ed") + slots("Pf f", "Pg g",
                                                                               first=5),
         file=GOOD1, args=["--max-removed", "1", "users.txt"],
         stdout=version_line(1, 0) + guard(3, 1),
         final=[version("1 0 6")] + slots("Pa a", "E", "Pc c", "Ed") + slots("Pf f", "Pg g",
                                                                               first=5)),
    dict(name="max_removed_counts_mailboxes_at",
         store=[version("1 0 6")] + slots("Pa a", "E", "Pc c", "Ed") + slots("Pf f", "Pg g",
                                                                               first=5),
         file=GOOD1, args=["--max-removed", "3", "users.txt"],
         stdout=version_line(1, 0) + summary(1, 5),
         final=[version("1 0 6")] + slots(GOOD_SLOTS[0], "E", "E", "E", "E", "E", "Pg g")),
    # A file that cannot be read through writes nothing either.
    dict(name="max_removed_read_error", store=OLD2, file=Path("/proc/self/mem"),
         args=["--max-removed", "5", "/proc/self/mem"],
         stdout=version_line(1, 5) + not_found("/proc/self/mem"), final=OLD2),
    dict(name="max_removed_huge", store=OLD3, file=GOOD1,
         args=["--max-removed", "99999999999999999999", "users.txt"],
         stdout=version_line(1, 5) + summary(1, 2),
         final=[version("1 5 3")] + slots(GOOD_SLOTS[0], "E", "E")),
    # Read-only: written value by value, so the file is read through first.
    # A store that may only be read is not installed for a load, guard or not;
    # a check of it still counts what a load would remove.
    dict(name="max_removed_read_only_store", read_only=True, store=OLD2,
         file=b"shop1 - - a1\n", args=["--max-removed", "0", "users.txt"],
         stdout=NOT_INSTALLED,
         stderr=(rb"mbxload: (/.+/store/registry\.db: Permission denied"
                 rb"|HKEY_LOCAL_MACHINE\\Software\\Tolvane\\Mail: .+ \(error 5\))\r?\n"),
         final=OLD2),
    dict(name="max_removed_read_only_store_check", exit=3, read_only=True, unchanged=True,
         store=OLD2, file=b"shop1 - - a1\n", args=["--check", "--max-removed", "0", "users.txt"],
         stdout=version_line(1, 5) + guard(2, 0), stderr=rb"", final=OLD2),
    dict(name="max_removed_bad_value", store=OLD3, file=GOOD1,
         args=["--max-removed", "x", "users.txt"], stdout=bad_max_removed(b"x"), final=OLD3),
    dict(name="max_removed_negative", store=OLD3, file=GOOD1,
         args=["--max-removed=-1", "users.txt"], stdout=bad_max_removed(b"-1"), final=OLD3),
    dict(name="max_removed_empty_checked", exit=2, store=OLD3, file=GOOD1,
         args=["-n", "--max-removed=", "users.txt"], stdout=bad_max_removed(b""), final=OLD3),
    dict(name="max_removed_blank_checked", exit=2, store=OLD3, file=GOOD1,
         args=["--max-removed", " 1", "--check", "users.txt"], stdout=bad_max_removed(b" 1"),
         final=OLD3),
    dict(name="max_removed_without_value", store=OLD3, file=GOOD1, args=["--max-removed"],
         stdout=bad_command(b"Option --max-removed needs a value\n"), final=OLD3),
    dict(name="max_removed_without_file", store=OLD3, file=GOOD1, args=["--max-removed", "2"],
         stdout=bad_command(b"Option --max-removed needs the name of a definitions file\n"),
         final=OLD3),
    dict(name="max_removed_after_the_file", exit=2, store=OLD3, file=GOOD1,
         args=["-n", "users.txt", "--max-removed", "2"],
         stdout=bad_command(b"Option --max-removed must come before the file name\n"),
         final=OLD3),

    # An export prints the store as a definitions file and changes nothing.
    dict(name="export", store=EXPORT_STORE, file=MISSING, args=["--export"], unchanged=True,
         stdout=EXPORT, stderr=rb"", final=EXPORT_STORE),
    # Loaded into an empty store it gives the same slots, and onto its own
    # store it changes nothing.
    dict(name="export_loads_into_an_empty_store", store=[version("1 5 0")], file=EXPORT,
         stdout=version_line(1, 5) + summary(len(EXPORT_SLOTS), 0), final=EXPORT_STORE),
    dict(name="export_reloads_unchanged", store=EXPORT_STORE, current=True, unchanged=True,
         file=EXPORT, stdout=version_line(1, 5) + summary(len(EXPORT_SLOTS), 0),
         final=EXPORT_STORE),
    dict(name="export_leaves_out", exit=1, store=LEFT_OUT_STORE, file=MISSING,
         args=["--export"], unchanged=True, stdout=b"ok1 - - a1\nok13 - - a7 a9\n",
         stderr=LEFT_OUT_ERRORS, final=LEFT_OUT_STORE),
    dict(name="export_empty_store", store=[version("1 5 0")], file=MISSING, args=["--export"],
         unchanged=True, stdout=b"", stderr=rb"", final=[version("1 5 0")]),
    dict(name="export_store_absent", exit=2, store=ABSENT, file=MISSING, args=["--export"],
         stdout=NOT_INSTALLED, final=ABSENT,
         stderr=(rb"mbxload: (HKEY_LOCAL_MACHINE\\Software\\Tolvane\\Mail: .+ \(error 2\)"
                 rb"|/.+/store/registry\.db: No such file or directory)\r?\n")),
    dict(name="export_version_absent", exit=2, store=slots("Pold0 old0"), file=MISSING,
         args=["--export"], unchanged=True, stdout=NOT_INSTALLED, stderr=rb"",
         final=slots("Pold0 old0")),
    # Only as the only argument; in company it is a file name as ever.
    dict(name="export_and_a_file", store=OLD2, file=GOOD, args=["--export", "users.txt"],
         stdout=USAGE, final=OLD2),
    # The view that a load would write.
    dict(name="export_view32", builds=["windows"], store32=[version("1 0 1")] + slots("Pa b"),
         store=OLD2, file=MISSING, args=["--export"], stdout=b"b - - a\n",
         final32=[version("1 0 1")] + slots("Pa b"), final=OLD2),
    dict(name="export_view64", builds=["windows"], store32=slots("Pa b"), store=OLD2,
         file=MISSING, args=["--export"], stdout=b"old0 u p old0\nold1 - - old1\n",
         final32=slots("Pa b"), final=OLD2),
    # An output that fails ends the export with 2 and the system's cause.
    dict(name="export_into_a_full_disk", exit=2, output="full", store=EXPORT_STORE,
         file=MISSING, args=["--export"], unchanged=True, stdout=b"", final=EXPORT_STORE,
         stderr=(rb"mbxload: standard output: (No space left on device"
                 rb"|.+ \(error 112\))\r?\n")),
    dict(name="export_into_a_broken_pipe", exit=2, output="broken", store=EXPORT_STORE,
         file=MISSING, args=["--export"], unchanged=True, stdout=b"", final=EXPORT_STORE,
         stderr=rb"mbxload: standard output: (Broken pipe|.+ \(error (109|232|233)\))\r?\n"),
    dict(name="export_into_a_closed_output", exit=2, output="closed", store=EXPORT_STORE,
         file=MISSING, args=["--export"], unchanged=True, stdout=b"", final=EXPORT_STORE,
         stderr=rb"mbxload: standard output: (Bad file descriptor|.+ \(error 6\))\r?\n"),
    # A zero byte inside a slot's text would load back as other bytes.
    dict(name="export_zero_byte", exit=1, store=[version("1 0 2"), sz("M0", b"Pc b\0x"),
                                                 sz("M1", "Pd e")],
         file=MISSING, args=["--export"], unchanged=True, stdout=b"e - - d\n",
         stderr=rb"mbxload: M0 left out: a zero byte, which a definitions line cannot hold\r?\n",
         final=[version("1 0 2"), sz("M0", b"Pc b\0x"), sz("M1", "Pd e")]),

    # --- The guard counts mailboxes ------------------------------------------------
    # Three other mailboxes in the three slots: none emptied, all removed.
    dict(name="max_removed_other_mailboxes", exit=3, store=OLD3, file=GOOD, unchanged=True,
         args=["--max-removed", "2", "users.txt"], stdout=version_line(1, 5) + guard(3, 2),
         final=OLD3),
    # The same mailboxes in other slots, one spelled in another case: none.
    dict(name="max_removed_moved_mailboxes", store=OLD3,
         file=b"old2 - - c\nOLD0 - - a\nold1 - - b\n", args=["--max-removed", "0", "users.txt"],
         stdout=version_line(1, 5) + summary(3, 0),
         final=[version("1 5 3")] + slots("Pc old2", "Pa OLD0", "Pb old1")),
    # A line refused and the guard refusing: the guard's 3.
    dict(name="max_removed_and_a_refused_line_checked", exit=3, store=OLD3, unchanged=True,
         file=b"bad! - - x\n" + GOOD1, args=["-n", "--max-removed", "2", "users.txt"],
         stdout=(version_line(1, 5) + b"Mailbox name has illegal characeters in line 1\n"
                 + echo(b"bad! - - x\n") + guard(3, 2)),
         final=OLD3),

    # --- --diff --------------------------------------------------------------------
    dict(name="diff_checked", exit=1, store=DIFF_STORE, file=DIFF_FILE, unchanged=True,
         args=["--check", "--diff", "users.txt"],
         stdout=version_line(1, 5) + DIFF_REPORTS + DIFF + would(5, 0), final=DIFF_STORE),
    dict(name="diff_loaded", store=DIFF_STORE, file=DIFF_FILE, args=["--diff", "users.txt"],
         stdout=version_line(1, 5) + DIFF_REPORTS + DIFF + summary(5, 0), final=DIFF_FINAL),
    # Onto its own result: nothing to name.
    dict(name="diff_unchanged", store=DIFF_FINAL, file=DIFF_FILE, args=["--diff", "users.txt"],
         stdout=version_line(1, 5) + DIFF_REPORTS + summary(5, 0), final=DIFF_FINAL),
    # With the guard: a check names what the refused load would change.
    dict(name="diff_checked_guarded", exit=3, store=DIFF_STORE, file=DIFF_FILE, unchanged=True,
         args=["--check", "--diff", "--max-removed", "0", "users.txt"],
         stdout=version_line(1, 5) + DIFF_REPORTS + DIFF + guard(1, 0), final=DIFF_STORE),
    dict(name="diff_guarded_load", exit=3, store=DIFF_STORE, file=DIFF_FILE, unchanged=True,
         args=["--diff", "--max-removed", "0", "users.txt"],
         stdout=version_line(1, 5) + DIFF_REPORTS + guard(1, 0), final=DIFF_STORE),
]

BY_NAME = {c["name"]: c for c in CASES}
assert len(BY_NAME) == len(CASES), "case names must be unique"
