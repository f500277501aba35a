#include "loader.h"

#include <cstring>
#include <sstream>
#include <string>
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
// A line's buffers up to this size are kept for the next line.
const size_t kKeptBytes = 64 * 1024;

// After today's usage lines, in the form of the other tools' usage.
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
  Line() : splitter(kSeparators) {}

  const FieldSplitter splitter;
  int number = 0;
  std::vector<char> text;  // split in place; only ever grows
  char* fields[kMaxFields];
  size_t lengths[kMaxFields];
  int count = 0;
  bool overflow = false;
  size_t visible = 0;  // bytes before the first zero byte
  std::string read;    // as read, its line feed kept
  bool zeroPastKept = false;  // a zero byte in the part of the line not kept
  std::string echoText;
  bool echoMade = false;
  // The aliases' keys, made ahead of the line's turn (see Batch), from
  // field 3 on; null when not made.
  const AliasRegistry::Key* keys = nullptr;

  void split(int n) {
    number = n;
    // The line is a C string: whatever follows a zero byte is not seen.
    visible = std::strlen(read.c_str());
    if (text.size() < visible + 1)
      text.resize(visible + 1);
    std::memcpy(text.data(), read.data(), visible);
    text[visible] = '\0';
    count = kMaxFields;
    // Only the mailbox, user and password fields are read past the count.
    overflow = splitter.split(text.data(), visible, fields, lengths, &count, 3);
    echoMade = false;
    keys = nullptr;
  }

  // A text file holds no zero byte; the line is shown up to it.
  bool holdsZeroByte() const { return visible < read.size() || zeroPastKept; }

  // Lets go of buffers that a long line made large, so that lines read
  // ahead never hold more than one such line's worth.
  void release() {
    if (read.capacity() > kKeptBytes)
      std::string().swap(read);
    if (text.capacity() > kKeptBytes)
      std::vector<char>().swap(text);
    if (echoText.capacity() > kKeptBytes)
      std::string().swap(echoText);
  }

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
  explicit Run(std::ostream& out) : out(out) {}
  std::ostream& out;
  Store store;
  AliasRegistry aliases;
  int nextSlot = 0;
  std::vector<char> slot;  // the slot text; only ever grows
};

bool isDash(const char* field, size_t length) { return length == 1 && field[0] == '-'; }

// Appends `length` bytes at `from` at *to, and moves *to past them.
void put(char** to, const char* from, size_t length) {
  std::memcpy(*to, from, length);
  *to += length;
}

// The slot text of an accepted line, as slotText(EntryKind::Mailbox, ...)
// makes it from the joined aliases and mailboxSpec(): made here in one
// buffer from the field lengths the split found. Its length.
size_t makeSlotText(Run& run, const Line& line) {
  // Every field with a comma or blank after it, the letter and a terminator.
  size_t most = 2;
  for (int i = 0; i < line.count; ++i)
    most += line.lengths[i] + 1;
  if (run.slot.size() < most)
    run.slot.resize(most);
  char* const begin = run.slot.data();
  char* at = begin;
  *at++ = 'P';
  for (int i = 3; i < line.count; ++i) {
    if (i > 3)
      *at++ = ',';
    put(&at, line.fields[i], line.lengths[i]);
  }
  *at++ = ' ';
  put(&at, line.fields[0], line.lengths[0]);
  if (!isDash(line.fields[1], line.lengths[1])) {
    *at++ = ',';
    put(&at, line.fields[1], line.lengths[1]);
    if (!isDash(line.fields[2], line.lengths[2])) {
      *at++ = ',';
      put(&at, line.fields[2], line.lengths[2]);
    }
  }
  *at = '\0';
  return static_cast<size_t>(at - begin);
}

// Whether the line can reach its alias checks; the others need no keys.
bool mayHaveAliases(const Line& line) {
  return !line.overflow && line.count > 3 && line.read.size() <= kMaxLine;
}

// Lines are read and split some at a time, ahead of their handling, and the
// table entries of all their aliases are fetched together, so that the cache
// misses into a large alias table overlap instead of following one another.
// Nothing of this can be seen: a key depends on the alias text alone, and a
// fetch changes nothing. A read error or the end of the file is acted on
// only after the lines before it are handled, as when reading line by line.
// A line too long to load ends the batch, so that at most one such line is
// held at a time (see Line::release).
const int kBatchLines = 16;

struct Batch {
  Batch() : keys(kBatchLines * kMaxFields) {}
  Line lines[kBatchLines];
  int count = 0;
  std::vector<AliasRegistry::Key> keys;

  // Reads up to kBatchLines lines; the result of the last read.
  LineReader::Result fill(LineReader& reader, AliasRegistry& aliases, int* number) {
    count = 0;
    size_t made = 0;
    LineReader::Result result = LineReader::Line;
    while (count < kBatchLines && (result = reader.next(&lines[count].read)) == LineReader::Line) {
      Line& line = lines[count++];
      line.zeroPastKept = reader.droppedZeroByte();
      line.split(++*number);
      if (line.read.size() > kMaxLine)
        break;
      if (!mayHaveAliases(line))
        continue;
      line.keys = keys.data() + made;
      for (int i = 3; i < line.count; ++i)
        keys[made++] = AliasRegistry::key(line.fields[i], line.lengths[i]);
    }
    aliases.touch(keys.data(), made);
    return result;
  }
};

void echo(Run& run, Line& line) { print(run.out, "--> %s", line.echo().c_str()); }

// Handles one line; false when the store lost the run's writes, which ends
// the run there.
bool loadLine(Run& run, Line& line) {
  if (line.overflow) {
    print(run.out, "Error parsing line %d\n", line.number);
    echo(run, line);
    return true;
  }
  if (line.count >= 1 && line.count <= 3) {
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
  if (line.count == 0)
    return true;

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
    const AliasRegistry::Key key = line.keys != nullptr
                                       ? line.keys[i - 3]
                                       : AliasRegistry::key(line.fields[i], line.lengths[i]);
    if (const std::string* earlier = run.aliases.add(key)) {
      print(run.out, "Repeated alias \"%s\" in line %d\n", earlier->c_str(), line.number);
      echo(run, line);
      return true;
    }
  }

  const size_t length = makeSlotText(run, line);
  const StatusCode status = writeSlotText(run.store, run.nextSlot, run.slot.data(), length);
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
  // Any other single argument is a file name, as it always was; an option
  // is taken only where a file name could not stand.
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

  Batch batch;
  int number = 0;
  LineReader::Result result = LineReader::Line;
  while (result == LineReader::Line) {
    result = batch.fill(reader, run.aliases, &number);
    for (int b = 0; b < batch.count; ++b) {
      Line& line = batch.lines[b];
      if (line.holdsZeroByte()) {
        print(out, "Line %d holds a zero byte\n", line.number);
        echo(run, line);
        line.release();
        continue;
      }
      if (line.read.size() > kMaxLine) {
        print(out, "Error parsing line %d\n", line.number);
        echo(run, line);
        line.release();
        continue;
      }
      if (!loadLine(run, line)) {
        // The store is as it was before the run: blanking slots now would
        // write outside any transaction.
        file.reset();
        closeStore(run.store);
        return;
      }
    }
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
  for (int i = made; i < oldSlotCount; ++i) {
    if (writeSlot(run.store, i, EntryKind::Empty, none, none) == Success) {
      ++removed;
    } else if (run.store.lost) {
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
}
