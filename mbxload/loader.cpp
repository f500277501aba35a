#include "loader.h"

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/options.h"
#include "../common/print.h"
#include "aliases.h"
#include "../contract/fields.h"
#include "lines.h"
#include "../contract/slot.h"
#include "../contract/store.h"

namespace {

const int kMaxFields = 100;
const char kSeparators[] = " \t\n\r";
const size_t kMaxMailbox = 8;
// The longest line, its line feed included, that a definitions file may
// hold. A longer one is refused whole: taken in pieces it would store a cut
// alias or make a mailbox out of a fragment.
const size_t kMaxLine = 1023;
// Of a line longer than this only its first kKeptLine bytes are held in
// memory, whatever its length: its echo shows them and then its line feed.
const size_t kKeptLine = 4 * 1024 * 1024;
const char kPasswordMask[] = "********";

// What the help adds after the usage lines, in the form of the other tools' usage.
const char kOptions[] =
    "usage: mbxload [-n | --check] FILE\n"
    "       mbxload --help | --version\n"
    "Loads the mailbox definitions in FILE into the mail store.\n"
    "  -n, --check  print what loading FILE would do, and write nothing\n"
    "  --help       print this text\n"
    "  --version    print the program's version\n"
    "A file whose name begins with \"-\" is given as ./NAME, as in ./--help.\n";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isCheckOption(const char* arg) { return isOption(arg, "--check", "-n"); }

void printUsage(std::ostream& out, const char* program) {
  print(out, "%s filename\n", program);
  print(out, "Where filename is the name of the file with user\ndefinitions in the form:\n");
  print(out, "mailbox username password alias [alias] [alias]\n");
}

void printHelp(std::ostream& out, const char* program) {
  printUsage(out, program);
  print(out, "%s", kOptions);
}

// One definitions line, split. Its buffers are kept from line to line, so an
// accepted line allocates nothing; the echo is made only when a diagnostic
// needs it.
struct Line {
  int number = 0;
  std::vector<char> text;  // split in place; only ever grows
  char* fields[kMaxFields];  // the first `count` are set
  size_t lengths[kMaxFields];
  int count = 0;
  bool overflow = false;
  size_t visible = 0;  // bytes before the first zero byte
  std::string read;    // as read, its line feed kept
  bool zeroPastKept = false;  // a zero byte in the part of the line not kept
  std::string echoText;
  bool echoMade = false;

  void split(int n, const FieldSplitter& splitter) {
    number = n;
    // The line is a C string: whatever follows a zero byte is not seen.
    visible = std::strlen(read.c_str());
    if (text.size() < visible + 1)
      text.resize(visible + 1);
    std::memcpy(text.data(), read.data(), visible);
    text[visible] = '\0';
    count = kMaxFields;
    overflow = splitter.split(text.data(), visible, fields, lengths, &count);
    echoMade = false;
  }

  // A text file holds no zero byte; the line is shown up to it.
  bool holdsZeroByte() const { return visible < read.size() || zeroPastKept; }

  // Echoes go to logs, so the password field is never repeated; quotes
  // around it and a line feed that ends it stay as read.
  const std::string& echo() {
    if (echoMade)
      return echoText;
    echoMade = true;
    echoText.assign(read.data(), visible);
    if (holdsZeroByte() && (echoText.empty() || echoText.back() != '\n'))
      echoText += '\n';  // so that the next message starts a line of its own
    if (count < 3 || std::strcmp(fields[2], "-") == 0)
      return echoText;
    const size_t at = static_cast<size_t>(fields[2] - text.data());
    size_t length = lengths[2];
    if (length > 0 && fields[2][length - 1] == '\n')
      --length;
    echoText.replace(at, length, kPasswordMask);
    return echoText;
  }
};

struct Run {
  explicit Run(std::ostream& out) : out(out), splitter(kSeparators) {}
  std::ostream& out;
  const FieldSplitter splitter;
  Store store;
  AliasRegistry aliases;
  int nextSlot = 0;
  // An accepted line's joined aliases and mailbox spec; only ever grow.
  std::string slotAliases;
  std::string slotSpec;
};

// Reads and splits line `number`, and fetches the table entries of its
// aliases: read while the line before it is handled, they are in the cache
// by its turn, so that at a million lines the misses into the alias table
// overlap with that work instead of following it.
LineReader::Result readLine(LineReader& reader, Run& run, int number, Line* line) {
  const LineReader::Result result = reader.next(&line->read);
  if (result != LineReader::Line)
    return result;
  line->zeroPastKept = reader.droppedZeroByte();
  line->split(number, run.splitter);
  for (int i = 3; i < line->count; ++i)
    run.aliases.touch(line->fields[i], line->lengths[i]);
  return result;
}

void echo(Run& run, Line& line) { print(run.out, "--> %s", line.echo().c_str()); }

// Handles one line; false when the store lost the run's writes, which ends
// the run there.
bool loadLine(Run& run, Line& line) {
  if (line.holdsZeroByte()) {
    print(run.out, "Line %d holds a zero byte\n", line.number);
    echo(run, line);
    return true;
  }
  if (line.overflow || line.read.size() > kMaxLine) {
    print(run.out, "Error parsing line %d\n", line.number);
    echo(run, line);
    return true;
  }
  if (line.count == 0)
    return true;  // a blank line
  if (line.count <= 3) {
    print(run.out, "No aliases defined in line %d\n", line.number);
    echo(run, line);
    return true;
  }
  const char* mailbox = line.fields[0];
  if (line.lengths[0] > kMaxMailbox) {
    print(run.out, "Mailbox name is too long in line %d\n", line.number);
    echo(run, line);
    return true;
  }
  if (asciiUpper(mailbox[0]) == 'A' && asciiUpper(mailbox[1]) == 'A') {
    print(run.out, "Mailbox name may not start with AA in line %d\n", line.number);
    echo(run, line);
    return true;
  }

  bool rejected = false;
  for (const char* c = mailbox; *c != '\0'; ++c) {
    if (!isAsciiAlnum(*c)) {
      print(run.out, "Mailbox name has illegal characeters in line %d\n", line.number);
      echo(run, line);
      rejected = true;
    }
  }
  if (rejected)
    return true;

  // Fields that a slot would not read back as written.
  if (!slotCarriesUser(line.fields[1], line.lengths[1])) {
    print(run.out, "User name may not hold a comma in line %d\n", line.number);
    echo(run, line);
    return true;
  }
  for (int i = 3; i < line.count; ++i) {
    if (!slotCarriesAlias(line.fields[i], line.lengths[i])) {
      print(run.out, "Alias \"%s\" may not hold a comma or blank in line %d\n", line.fields[i],
            line.number);
      echo(run, line);
      return true;
    }
  }

  // The aliases are added one by one, in order, up to the first repeat: the
  // aliases after it are not registered.
  for (int i = 3; i < line.count; ++i) {
    if (const std::string* earlier = run.aliases.add(line.fields[i], line.lengths[i])) {
      print(run.out, "Repeated alias \"%s\" in line %d\n", earlier->c_str(), line.number);
      echo(run, line);
      return true;
    }
  }

  run.slotAliases.clear();
  for (int i = 3; i < line.count; ++i) {
    if (i > 3)
      run.slotAliases += ',';
    run.slotAliases.append(line.fields[i], line.lengths[i]);
  }
  run.slotSpec.clear();
  appendMailboxSpec(&run.slotSpec, line.fields[0], line.fields[1], line.fields[2]);
  const StatusCode status =
      writeSlot(run.store, run.nextSlot, EntryKind::Mailbox, run.slotAliases, run.slotSpec);
  if (status != Success) {
    print(run.out, "%s\n", statusText(status));
    echo(run, line);
    return !run.store.lost;
  }
  ++run.nextSlot;
  return true;
}

// The definitions file named on the command line and whether only a check
// is asked for; false when the command line was answered or refused.
bool parseCommandLine(int argc, const char* const argv[], std::ostream& out, const char** path,
                      bool* check) {
  const char* program = argc > 0 ? argv[0] : "mbxload";
  std::string help;
  {
    std::ostringstream text;
    printHelp(text, program);
    help = text.str();
  }
  if (answerInfoOption(argc, argv, out, "mbxload", help))
    return false;
  // Any other single argument is a file name; an option is taken only
  // where a file name could not stand.
  if (argc >= 2 && isCheckOption(argv[1])) {
    if (argc == 2) {
      print(out, "Option %s needs the name of a definitions file\n", argv[1]);
      print(out, "%s", help.c_str());
      return false;
    }
    if (argc > 3) {
      print(out, "Unexpected argument \"%s\": %s checks one file\n", argv[3], argv[1]);
      print(out, "%s", help.c_str());
      return false;
    }
    *check = true;
    *path = argv[2];
    return true;
  }
  for (int i = 2; i < argc; ++i) {
    if (isCheckOption(argv[i])) {
      print(out, "Option %s must come before the file name\n", argv[i]);
      print(out, "%s", help.c_str());
      return false;
    }
  }
  if (argc != 2) {
    printUsage(out, program);
    return false;
  }
  *check = false;
  *path = argv[1];
  return true;
}

}  // namespace

void runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
                Registry& registry, std::ostream* diagnostics) {
  const char* path = nullptr;
  bool check = false;
  if (!parseCommandLine(argc, argv, out, &path, &check))
    return;
  std::unique_ptr<InputFile> file = files.openForReading(path);
  if (!file) {
    print(out, "Could not find the file \"%s\".", path);
    return;
  }

  LineReader reader(*file, kKeptLine);
  if (reader.skipMark() == LineReader::Utf16) {
    print(out, "The file \"%s\" is UTF-16 text: save it as ANSI or UTF-8 and load it again.\n",
          path);
    return;
  }
  // Read as one line, such a file would make one mailbox of all of them.
  if (reader.firstBreakIsCrAlone()) {
    print(out,
          "The file \"%s\" has lines ended by CR alone: save it with CR LF or LF line ends and "
          "load it again.\n",
          path);
    return;
  }

  Run run(out);
  const StatusCode status =
      openStore(registry, &run.store, check ? StoreAccess::Check : StoreAccess::Load);
  if (status == StoreInUse) {
    print(out, "The mail store is in use by another load: nothing was written\n");
    return;
  }
  if (status == StoreLockFailed) {
    print(out, "Could not lock the mail store - error %ld: nothing was written\n",
          run.store.lockError);
    return;
  }
  if (status != Success) {
    print(out, "%s\n", statusText(status));
    const std::string cause = registry.lastFailure();
    if (diagnostics != nullptr && !cause.empty())
      print(*diagnostics, "mbxload: %s\n", cause.c_str());
    return;
  }
  print(out, "Version %d.%02d\n", static_cast<int>(run.store.header.major),
        static_cast<int>(run.store.header.minor));
  const int oldSlotCount = run.store.header.slotCount;

  // Each line is read one ahead of its handling (see readLine); a read error
  // or the end of the file is acted on after the line before it.
  Line lines[2];
  Line* line = &lines[0];
  Line* next = &lines[1];
  LineReader::Result result = readLine(reader, run, 1, line);
  while (result == LineReader::Line) {
    result = readLine(reader, run, line->number + 1, next);
    if (!loadLine(run, *line)) {
      // The transaction is lost and the store holds its old contents:
      // blanking slots now would write outside any transaction.
      file.reset();
      closeStore(run.store);
      return;
    }
    std::swap(line, next);
  }
  if (result == LineReader::Failed) {
    // Taking a read error for the end of the file would blank every slot
    // after the last line read. In a transaction nothing of the run is kept.
    file.reset();
    closeStore(run.store);
    print(out, "Could not find the file \"%s\".", path);
    return;
  }

  const int made = run.nextSlot;
  const std::string none;
  int removed = 0;
  int notEmptied = 0;
  // Slots past the highest one the store holds are empty already; a count
  // far beyond them would otherwise be blanked slot by slot.
  const int blankEnd = made < oldSlotCount ? slotsHeld(run.store, oldSlotCount) : oldSlotCount;
  for (int i = made; i < blankEnd; ++i) {
    if (writeSlot(run.store, i, EntryKind::Empty, none, none) == Success) {
      ++removed;
    } else if (!run.store.lost) {
      ++notEmptied;
    } else {
      print(out, "%s\n", statusText(SetEntryFailed));
      file.reset();
      closeStore(run.store);
      return;
    }
  }
  file.reset();
  const StatusCode committed = commitStore(run.store);
  closeStore(run.store);
  if (committed != Success) {
    print(out, "%s\n", statusText(committed));
    return;
  }
  if (check)
    print(out, "%d entries would be made (%d removed)\n", made, removed);
  else
    print(out, "%d entries made (%d removed)\n", made, removed);
  if (notEmptied == 1 && diagnostics != nullptr)
    print(*diagnostics, "mbxload: 1 slot could not be emptied - error %ld\n",
          run.store.writeError);
  else if (notEmptied > 1 && diagnostics != nullptr)
    print(*diagnostics, "mbxload: %d slots could not be emptied - error %ld\n", notEmptied,
          run.store.writeError);
}
