#include "loader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../common/options.h"
#include "../common/print.h"
#include "aliases.h"
#include "definitions.h"
#include "export.h"
#include "../contract/fields.h"
#include "lines.h"
#include "../contract/slot.h"
#include "../contract/store.h"

namespace {

// Of a line longer than this only its first kKeptLine bytes are held in
// memory, whatever its length: its echo shows them and then its line feed.
const size_t kKeptLine = 4 * 1024 * 1024;
const char kPasswordMask[] = "********";

const char kHelp[] =
    "usage: mbxload [-n | --check] [--max-removed N] FILE\n"
    "       mbxload --export\n"
    "       mbxload -h | --help | --version\n"
    "Loads the mailbox definitions in FILE into the mail store.\n"
    "Each line of FILE: mailbox username password alias [alias] [alias]\n"
    "  -n, --check        print what loading FILE would do, and write nothing\n"
    "  --max-removed N    write nothing when the load would remove more than N mailboxes\n"
    "  --export           print the store as a definitions file\n"
    "  -h, --help         print this text\n"
    "  --version          print the program's version\n"
    "A file whose name begins with \"-\" is given as ./NAME, as in ./--help.\n"
    "A load exits with 0. --check exits with 0 when every line would load, 1 when\n"
    "a line or --max-removed refuses the load, 2 when nothing could be checked;\n"
    "--export with 0, 1 when a slot was left out, 2 when the store cannot be read.\n";

// Exit statuses of --check and --export; a load ends with 0 whatever happened.
const int kExitDone = 0;
const int kExitRefused = 1;
const int kExitFailed = 2;

// The largest --max-removed worth telling apart: a store has no more slots.
const long kMaxRemovedLimit = 2147483647;

const char kMaxRemoved[] = "--max-removed";

enum LoaderOption { CheckOption, MaxRemovedOption };
constexpr OptionSpec kOptions[] = {
    {CheckOption, "--check", "-n", false},
    {MaxRemovedOption, kMaxRemoved, nullptr, true},
};

bool isOptionOf(const char* arg, int id) {
  const OptionSpec* option = findOption(arg, kOptions);
  return option != nullptr && option->id == id;
}

bool isCheckOption(const char* arg) { return isOptionOf(arg, CheckOption); }

void printUsage(std::ostream& out, const char* program) {
  print(out, "%s filename\n", program);
  print(out, "Where filename is the name of the file with user\ndefinitions in the form:\n");
  print(out, "mailbox username password alias [alias] [alias]\n");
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
  // A line was refused with a diagnostic.
  bool refusedLine = false;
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

// Every diagnostic of a line ends with its echo.
void echo(Run& run, Line& line) {
  run.refusedLine = true;
  print(run.out, "--> %s", line.echo().c_str());
}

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

// What the command line asks for.
struct CommandLine {
  const char* path = nullptr;
  bool check = false;
  bool exportStore = false;
  // --max-removed was given, and its value.
  bool guarded = false;
  long maxRemoved = 0;
};

enum class Parsed { Run, Answered, Refused };

// A whole number from 0; one past what a store can count stands for the
// largest, since no load can remove more.
bool parseMaxRemoved(const char* text, long* value) {
  if (parseWholeNumber(text, 0, kMaxRemovedLimit, value))
    return true;
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text))
    return false;
  *value = kMaxRemovedLimit;
  return true;
}

// A command line refused after its message: the usage block, and the help
// without its form of a line, which the block gives already.
Parsed refuse(std::ostream& out, const char* program) {
  printUsage(out, program);
  std::string help = kHelp;
  const size_t lineForm = help.find("Each line of FILE:");
  help.erase(lineForm, help.find('\n', lineForm) + 1 - lineForm);
  print(out, "%s", help.c_str());
  return Parsed::Refused;
}

// More than one argument from the file name on: an option there is named,
// --max-removed first; then what --check makes of a second file.
Parsed refuseAfterFile(int argc, const char* const argv[], int file, const char* checkOption,
                       std::ostream& out) {
  const char* program = argv[0];
  for (int j = file + 1; j < argc; ++j) {
    if (isOptionOf(argv[j], MaxRemovedOption)) {
      print(out, "Option %s must come before the file name\n", kMaxRemoved);
      return refuse(out, program);
    }
  }
  if (checkOption != nullptr) {
    print(out, "Unexpected argument \"%s\": %s checks one file\n", argv[file + 1], checkOption);
    return refuse(out, program);
  }
  for (int j = file + 1; j < argc; ++j) {
    if (isCheckOption(argv[j])) {
      print(out, "Option %s must come before the file name\n", argv[j]);
      return refuse(out, program);
    }
  }
  printUsage(out, program);
  return Parsed::Refused;
}

// The definitions file named on the command line and the options before
// it. Any other single argument is a file name; an option is taken only
// where a file name could not stand.
Parsed parseCommandLine(int argc, const char* const argv[], std::ostream& out, HelpStyle style,
                        CommandLine* line) {
  const char* program = argc > 0 ? argv[0] : "mbxload";
  if (answerInfoOption(argc, argv, out, "mbxload", kHelp, style))
    return Parsed::Answered;
  if (argc == 2 && std::strcmp(argv[1], "--export") == 0) {
    line->exportStore = true;
    return Parsed::Run;
  }
  // The options, in any order, before the file name. A second -n or --check
  // is the file's name, as it always was.
  const char* firstOption = nullptr;
  const char* checkOption = nullptr;
  ArgReader reader(argc, argv, kOptions);
  Arg arg = reader.next();
  for (; arg.kind == ArgKind::Option || arg.kind == ArgKind::MissingValue; arg = reader.next()) {
    if (arg.kind == ArgKind::MissingValue) {
      print(out, "Option %s needs a value\n", arg.name);
      return refuse(out, program);
    }
    if (arg.option->id == CheckOption) {
      if (checkOption != nullptr)
        break;
      checkOption = arg.name;
      line->check = true;
    } else if (parseMaxRemoved(arg.value, &line->maxRemoved)) {
      line->guarded = true;
    } else {
      print(out, "Bad value \"%s\" for option %s: give a whole number from 0\n", arg.value,
            arg.name);
      return refuse(out, program);
    }
    if (firstOption == nullptr)
      firstOption = arg.name;
  }
  const int files = argc - arg.index;
  if (files == 0 && firstOption != nullptr) {
    print(out, "Option %s needs the name of a definitions file\n", firstOption);
    return refuse(out, program);
  }
  if (files > 1)
    return refuseAfterFile(argc, argv, arg.index, checkOption, out);
  if (files != 1) {
    printUsage(out, program);
    return Parsed::Refused;
  }
  line->path = argv[arg.index];
  return Parsed::Run;
}

// Keeps every byte read from `file`, while it is asked to, so that the file
// can be read again as it was: once read through, a file that changes or a
// pipe gives nothing else.
class KeptFile : public InputFile {
 public:
  explicit KeptFile(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}

  bool read(char* buffer, size_t capacity, size_t* got) override {
    const bool ok = file_->read(buffer, capacity, got);
    if (!ok)
      failed_ = true;
    else if (keeping_)
      kept_.append(buffer, *got);
    return ok;
  }

  // Keeps nothing more, and lets go of what was kept.
  void stopKeeping() {
    keeping_ = false;
    std::string().swap(kept_);
  }

  // The bytes read so far, and then the same read error, if one ended them.
  class Replay : public InputFile {
   public:
    Replay(const std::string& bytes, bool fails) : bytes_(bytes), fails_(fails) {}
    bool read(char* buffer, size_t capacity, size_t* got) override {
      if (at_ == bytes_.size() && fails_)
        return false;
      *got = std::min(capacity, bytes_.size() - at_);
      std::memcpy(buffer, bytes_.data() + at_, *got);
      at_ += *got;
      return true;
    }

   private:
    const std::string& bytes_;
    const bool fails_;
    size_t at_ = 0;
  };

  std::unique_ptr<InputFile> replay() const {
    return std::unique_ptr<InputFile>(new Replay(kept_, failed_));
  }

 private:
  std::unique_ptr<InputFile> file_;
  std::string kept_;
  bool keeping_ = true;
  bool failed_ = false;
};

enum class Pass { End, Failed, Lost };

// Every line of `reader` through `run`: the end of the file, a read error,
// or the store's loss of the run's writes, which ends the pass there.
Pass loadLines(LineReader& reader, Run& run) {
  // Each line is read one ahead of its handling (see readLine); a read error
  // or the end of the file is acted on after the line before it.
  Line lines[2];
  Line* line = &lines[0];
  Line* next = &lines[1];
  LineReader::Result result = readLine(reader, run, 1, line);
  while (result == LineReader::Line) {
    result = readLine(reader, run, line->number + 1, next);
    if (!loadLine(run, *line))
      return Pass::Lost;
    std::swap(line, next);
  }
  return result == LineReader::Failed ? Pass::Failed : Pass::End;
}

// The slots from `from` up to `to` that hold a mailbox: any text but an
// empty slot's "E"; a missing slot holds none. False when the store could
// not be read.
bool countMailboxes(Store& store, int from, int to, int* count) {
  *count = 0;
  if (from >= to)
    return true;
  const long rc = store.registry->enumerateValues(store.key, [&](const RegValue& value) {
    std::string name = value.name;
    if (!name.empty())
      name[0] = asciiUpper(name[0]);  // value names are compared without regard to case
    int index = 0;
    if (parseSlotName(name.c_str(), &index) && index >= from && index < to &&
        !(value.size > 0 && value.data[0] == 'E'))
      ++*count;
    return true;
  });
  return rc == 0;
}

void reportUnreadable(std::ostream& out, Registry& registry, std::ostream* diagnostics) {
  print(out, "%s\n", statusText(NotInstalled));
  const std::string cause = registry.lastFailure();
  if (diagnostics != nullptr && !cause.empty())
    print(*diagnostics, "mbxload: %s\n", cause.c_str());
}

void reportGuard(std::ostream& out, int removing, long allowed) {
  print(out, "The load would remove %d mailboxes, more than --max-removed %ld allows: "
        "nothing was written\n", removing, allowed);
}

}  // namespace

int runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
               Registry& registry, std::ostream* diagnostics, HelpStyle style) {
  CommandLine command;
  switch (parseCommandLine(argc, argv, out, style, &command)) {
    case Parsed::Run:
      break;
    case Parsed::Answered:
      return kExitDone;
    case Parsed::Refused: {
      for (int i = 1; i < argc; ++i)
        if (isCheckOption(argv[i]))
          return kExitFailed;
      return kExitDone;
    }
  }
  if (command.exportStore)
    return exportStore(out, registry, diagnostics);
  const bool check = command.check;
  // --check tells its outcomes apart; a load ends with 0 whatever happened.
  auto status = [check](int checked) { return check ? checked : kExitDone; };
  const char* path = command.path;
  std::unique_ptr<InputFile> opened = files.openForReading(path);
  if (!opened) {
    print(out, "Could not find the file \"%s\".", path);
    return status(kExitFailed);
  }
  // A guarded load whose writes are not one transaction reads the file
  // through before it writes anything: what it would remove is known only
  // at the end.
  KeptFile* kept = nullptr;
  std::unique_ptr<InputFile> file;
  if (command.guarded && !check) {
    kept = new KeptFile(std::move(opened));
    file.reset(kept);
  } else {
    file = std::move(opened);
  }

  LineReader reader(*file, kKeptLine);
  if (reader.skipMark() == LineReader::Utf16) {
    print(out, "The file \"%s\" is UTF-16 text: save it as ANSI or UTF-8 and load it again.\n",
          path);
    return status(kExitFailed);
  }
  // Read as one line, such a file would make one mailbox of all of them.
  if (reader.firstBreakIsCrAlone()) {
    print(out,
          "The file \"%s\" has lines ended by CR alone: save it with CR LF or LF line ends and "
          "load it again.\n",
          path);
    return status(kExitFailed);
  }

  Run run(out);
  const StatusCode opening =
      openStore(registry, &run.store, check ? StoreAccess::Check : StoreAccess::Load);
  if (opening == StoreInUse) {
    print(out, "The mail store is in use by another load: nothing was written\n");
    return kExitDone;
  }
  if (opening == StoreLockFailed) {
    print(out, "Could not lock the mail store - error %ld: nothing was written\n",
          run.store.lockError);
    return kExitDone;
  }
  if (opening != Success) {
    reportUnreadable(out, registry, diagnostics);
    return status(kExitFailed);
  }
  print(out, "Version %d.%02d\n", static_cast<int>(run.store.header.major),
        static_cast<int>(run.store.header.minor));
  const int oldSlotCount = run.store.header.slotCount;

  LineReader* lines = &reader;
  std::unique_ptr<InputFile> replay;
  std::unique_ptr<LineReader> replayReader;
  if (kept != nullptr && run.store.transaction) {
    kept->stopKeeping();  // the transaction is rolled back instead
  } else if (kept != nullptr) {
    // Values are written one at a time here: first the whole file as a
    // check, then the load over the same bytes, or, when it would remove
    // too much, the check again with its diagnostics shown.
    int made = 0;
    Pass pass = Pass::End;
    {
      std::ostream silent(nullptr);
      Run first(silent);
      first.store = run.store;
      first.store.checkOnly = true;
      pass = loadLines(reader, first);
      made = first.nextSlot;
    }
    int removing = 0;
    if (pass == Pass::End && !countMailboxes(run.store, made, oldSlotCount, &removing)) {
      closeStore(run.store);
      reportUnreadable(out, registry, diagnostics);
      return kExitDone;
    }
    replay = kept->replay();
    replayReader.reset(new LineReader(*replay, kKeptLine));
    replayReader->skipMark();
    if (pass != Pass::End || removing > command.maxRemoved) {
      Run shown(out);
      shown.store = run.store;
      shown.store.checkOnly = true;
      loadLines(*replayReader, shown);
      closeStore(run.store);
      if (pass == Pass::Failed)
        print(out, "Could not find the file \"%s\".", path);
      else
        reportGuard(out, removing, command.maxRemoved);
      return kExitDone;
    }
    lines = replayReader.get();
  }

  const Pass pass = loadLines(*lines, run);
  if (pass == Pass::Lost) {
    // The transaction is lost and the store holds its old contents:
    // blanking slots now would write outside any transaction.
    file.reset();
    closeStore(run.store);
    return kExitDone;
  }
  if (pass == Pass::Failed) {
    // Taking a read error for the end of the file would blank every slot
    // after the last line read. In a transaction nothing of the run is kept.
    file.reset();
    closeStore(run.store);
    print(out, "Could not find the file \"%s\".", path);
    return status(kExitFailed);
  }

  const int made = run.nextSlot;
  if (command.guarded && (check || run.store.transaction)) {
    // The slots past the new entries are as they were: none of them is
    // written before the blanking below.
    int removing = 0;
    if (!countMailboxes(run.store, made, oldSlotCount, &removing)) {
      closeStore(run.store);
      reportUnreadable(out, registry, diagnostics);
      return status(kExitFailed);
    }
    if (removing > command.maxRemoved) {
      closeStore(run.store);  // drops the transaction's writes
      reportGuard(out, removing, command.maxRemoved);
      return status(kExitRefused);
    }
  }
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
      return kExitDone;
    }
  }
  file.reset();
  const StatusCode committed = commitStore(run.store);
  closeStore(run.store);
  if (committed != Success) {
    print(out, "%s\n", statusText(committed));
    return kExitDone;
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
  return status(run.refusedLine ? kExitRefused : kExitDone);
}
