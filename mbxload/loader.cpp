#include "mbxload/loader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/options.h"
#include "common/print.h"
#include "mbxload/aliases.h"
#include "mbxload/command_line.h"
#include "mbxload/definitions.h"
#include "mbxload/export.h"
#include "contract/fields.h"
#include "mbxload/lines.h"
#include "contract/slot.h"
#include "contract/store.h"

namespace {

// Of a line longer than this only its first kKeptLine bytes are held in
// memory, whatever its length: its echo shows them and then its line feed.
const size_t kKeptLine = 4 * 1024 * 1024;
const char kPasswordMask[] = "********";

// One definitions line, split. Its buffers are kept from line to line, so an
// accepted line allocates nothing; the echo is made only when a diagnostic
// needs it.
struct DefinitionLine {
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


// One pass over the lines of a file into the store.
struct Run {
  Run(std::ostream& out, Store& store, bool dry)
      : out(out), store(store), dry(dry), splitter(kSeparators) {}
  std::ostream& out;
  Store& store;
  // Lines are checked and counted only: nothing is written, even in a load.
  const bool dry;
  // A line was refused with a diagnostic.
  bool refusedLine = false;
  const FieldSplitter splitter;
  AliasTable aliases;
  int nextSlot = 0;
  // An accepted line's joined aliases and mailbox spec; only ever grow.
  std::string slotAliases;
  std::string slotSpec;
};

// What the checks make of a line: loaded, skipped as blank, or refused with
// `message` (its line feed included), which is printed with the line's echo
// `reports` times (a
// mailbox name gives one report for each character it may not hold).
struct Verdict {
  enum Kind { Load, Blank, Refuse };
  Kind kind = Load;
  std::string message;
  int reports = 1;
};

// A refusal with `message`, a line of its own.
Verdict refuse(std::string message) {
  Verdict verdict;
  verdict.kind = Verdict::Refuse;
  verdict.message = std::move(message);
  return verdict;
}

// Reads and splits line `number`, and fetches the table entries of its
// aliases: read while the line before it is handled, they are in the cache
// by its turn, so that at a million lines the misses into the alias table
// overlap with that work instead of following it.
LineReader::Result readLine(LineReader& reader, Run& run, int number, DefinitionLine* line) {
  const LineReader::Result result = reader.next(&line->read);
  if (result != LineReader::Line)
    return result;
  line->zeroPastKept = reader.droppedZeroByte();
  line->split(number, run.splitter);
  for (int i = 3; i < line->count; ++i)
    run.aliases.touch(line->fields[i], line->lengths[i]);
  return result;
}

// The mailbox name's checks: its length, its start, its characters.
Verdict checkMailbox(const DefinitionLine& line) {
  const char* mailbox = line.fields[0];
  if (line.lengths[0] > kMaxMailbox)
    return refuse(formatted("Mailbox name is too long in line %d\n", line.number));
  if (asciiUpper(mailbox[0]) == 'A' && asciiUpper(mailbox[1]) == 'A')
    return refuse(
        formatted("Mailbox name may not start with AA in line %d\n", line.number));
  int illegal = 0;
  for (const char* c = mailbox; *c != '\0'; ++c)
    if (!isAsciiAlnum(*c))
      ++illegal;
  if (illegal == 0)
    return Verdict();
  Verdict verdict =
      refuse(formatted("Mailbox name has illegal characeters in line %d\n", line.number));
  verdict.reports = illegal;
  return verdict;
}

// Every check of a line that needs nothing but the line itself. Fields that
// a slot would not read back as written are refused too.
Verdict checkLine(const DefinitionLine& line) {
  if (line.holdsZeroByte())
    return refuse(formatted("Line %d holds a zero byte\n", line.number));
  if (line.overflow || line.read.size() > kMaxLine)
    return refuse(formatted("Error parsing line %d\n", line.number));
  if (line.count == 0) {
    Verdict blank;
    blank.kind = Verdict::Blank;
    return blank;
  }
  if (line.count <= 3)
    return refuse(formatted("No aliases defined in line %d\n", line.number));
  const Verdict mailbox = checkMailbox(line);
  if (mailbox.kind != Verdict::Load)
    return mailbox;
  if (!slotCarriesUser(line.fields[1], line.lengths[1]))
    return refuse(formatted("User name may not hold a comma in line %d\n", line.number));
  for (int i = 3; i < line.count; ++i) {
    if (!slotCarriesAlias(line.fields[i], line.lengths[i]))
      return refuse(formatted("Alias \"%s\" may not hold a comma or blank in line %d\n",
                              line.fields[i], line.number));
  }
  return Verdict();
}

// Takes a line that passed its checks: registers its aliases, which may
// repeat one of an earlier line, and writes its slot.
Verdict acceptLine(Run& run, const DefinitionLine& line) {
  // The aliases are added one by one, in order, up to the first repeat: the
  // aliases after it are not registered.
  for (int i = 3; i < line.count; ++i) {
    if (const std::string* earlier = run.aliases.add(line.fields[i], line.lengths[i]))
      return refuse(
          formatted("Repeated alias \"%s\" in line %d\n", earlier->c_str(), line.number));
  }
  if (run.dry) {
    ++run.nextSlot;
    return Verdict();
  }
  run.slotAliases.clear();
  for (int i = 3; i < line.count; ++i) {
    if (i > 3)
      run.slotAliases += ',';
    run.slotAliases.append(line.fields[i], line.lengths[i]);
  }
  run.slotSpec.clear();
  appendMailboxSpec(&run.slotSpec, line.fields[0], line.fields[1], line.fields[2]);
  const StatusCode status = run.store.write(run.nextSlot, run.slotAliases, run.slotSpec);
  if (status != Success)
    return refuse(formatted("%s\n", statusText(status)));
  ++run.nextSlot;
  return Verdict();
}

// Handles one line; false when the store lost the run's writes, which ends
// the run there.
bool loadLine(Run& run, DefinitionLine& line) {
  Verdict verdict = checkLine(line);
  if (verdict.kind == Verdict::Load)
    verdict = acceptLine(run, line);
  if (verdict.kind != Verdict::Refuse)
    return true;
  // Every diagnostic of a line ends with its echo.
  run.refusedLine = true;
  for (int i = 0; i < verdict.reports; ++i) {
    print(run.out, "%s", verdict.message.c_str());
    print(run.out, "--> %s", line.echo().c_str());
  }
  return run.dry || !run.store.lost();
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
  DefinitionLine lines[2];
  DefinitionLine* line = &lines[0];
  DefinitionLine* next = &lines[1];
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
  const long rc = store.forEachSlot([&](int index, const RegValue& value) {
    if (index >= from && index < to && !(value.size > 0 && value.data[0] == 'E'))
      ++*count;
    return true;
  });
  return rc == 0;
}

// What a load or a check works with, from the command line to the summary.
struct Session {
  const CommandLine& command;
  std::ostream& out;
  Registry& registry;
  std::ostream* diagnostics;

  // --check tells its outcomes apart; a load ends with 0 whatever happened.
  int status(int checked) const { return command.check ? checked : kExitDone; }

  void reportUnreadable() const {
    print(out, "%s\n", statusText(NotInstalled));
    const std::string cause = registry.lastFailure();
    if (diagnostics != nullptr && !cause.empty())
      print(*diagnostics, "mbxload: %s\n", cause.c_str());
  }

  void reportGuard(int removing) const {
    print(out, "The load would remove %d mailboxes, more than --max-removed %ld allows: "
          "nothing was written\n", removing, command.maxRemoved);
  }

  void reportReadError() const { print(out, "Could not find the file \"%s\".", command.path); }
};

// Whether the file is refused whole, before the store is opened: UTF-16
// text, or lines ended by CR alone, which read as one line would make one
// mailbox of all of them. Says so when it is.
bool refusedWhole(LineReader& reader, const Session& session) {
  if (reader.skipMark() == LineReader::Utf16) {
    print(session.out,
          "The file \"%s\" is UTF-16 text: save it as ANSI or UTF-8 and load it again.\n",
          session.command.path);
    return true;
  }
  if (reader.firstBreakIsCrAlone()) {
    print(session.out,
          "The file \"%s\" has lines ended by CR alone: save it with CR LF or LF line ends and "
          "load it again.\n",
          session.command.path);
    return true;
  }
  return false;
}

// The store for the run, or null when it cannot be had, which is said. A
// load that waits for another says so once on the diagnostics stream.
std::unique_ptr<Store> openForRun(const Session& session, int* exitStatus) {
  std::ostream* diagnostics = session.diagnostics;
  const WaitNote waiting = [diagnostics] {
    if (diagnostics != nullptr)
      print(*diagnostics, "mbxload: waiting for another load of the mail store to finish\n");
  };
  Store::Opening opening = Store::open(
      session.registry, session.command.check ? StoreAccess::Check : StoreAccess::Load, waiting);
  *exitStatus = kExitDone;
  if (opening.status == StoreInUse) {
    print(session.out, "The mail store is in use by another load: nothing was written\n");
  } else if (opening.status == StoreLockFailed) {
    print(session.out, "Could not lock the mail store - error %ld: nothing was written\n",
          opening.lockError);
  } else if (opening.status != Success) {
    session.reportUnreadable();
    *exitStatus = session.status(kExitFailed);
  }
  return std::move(opening.store);
}

// A guarded load written value by value reads the whole file as a check
// before it writes anything, since what it would remove is known only at
// the end: then the load goes over the same bytes, in *replay, or, when it
// would remove too much, the check again with its diagnostics shown, and
// the run ends. False when it ends here.
bool checkBeforeWriting(const Session& session, Store& store, LineReader& reader, KeptFile& kept,
                        std::unique_ptr<InputFile>* file, std::unique_ptr<LineReader>* replay) {
  const int oldSlotCount = store.header().slotCount;
  std::ostream silent(nullptr);
  Run first(silent, store, true);
  const Pass pass = loadLines(reader, first);
  int removing = 0;
  if (pass == Pass::End && !countMailboxes(store, first.nextSlot, oldSlotCount, &removing)) {
    session.reportUnreadable();
    return false;
  }
  *file = kept.replay();
  replay->reset(new LineReader(**file, kKeptLine));
  (*replay)->skipMark();
  if (pass == Pass::End && removing <= session.command.maxRemoved)
    return true;
  Run shown(session.out, store, true);
  loadLines(**replay, shown);
  if (pass == Pass::Failed)
    session.reportReadError();
  else
    session.reportGuard(removing);
  return false;
}

// Empties the slots past the `made` new entries, up to what the store held;
// prints the summary and returns the exit status.
int finishRun(const Session& session, Run& run, int oldSlotCount) {
  Store& store = run.store;
  const int made = run.nextSlot;
  int removed = 0;
  int notEmptied = 0;
  // Slots past the highest one the store holds are empty already; a count
  // far beyond them would otherwise be blanked slot by slot.
  const int blankEnd = made < oldSlotCount ? store.slotsHeld(oldSlotCount) : oldSlotCount;
  for (int i = made; i < blankEnd; ++i) {
    if (store.blank(i) == Success) {
      ++removed;
    } else if (!store.lost()) {
      ++notEmptied;
    } else {
      print(session.out, "%s\n", statusText(SetEntryFailed));
      return kExitDone;
    }
  }
  const StatusCode committed = store.commit();
  if (committed != Success) {
    print(session.out, "%s\n", statusText(committed));
    return kExitDone;
  }
  if (session.command.check)
    print(session.out, "%d entries would be made (%d removed)\n", made, removed);
  else
    print(session.out, "%d entries made (%d removed)\n", made, removed);
  if (notEmptied == 1 && session.diagnostics != nullptr)
    print(*session.diagnostics, "mbxload: 1 slot could not be emptied - error %ld\n",
          store.writeError());
  else if (notEmptied > 1 && session.diagnostics != nullptr)
    print(*session.diagnostics, "mbxload: %d slots could not be emptied - error %ld\n",
          notEmptied, store.writeError());
  return session.status(run.refusedLine ? kExitRefused : kExitDone);
}

// Loads or checks the file, from the opened file to the summary.
int loadFile(const Session& session, std::unique_ptr<InputFile> file) {
  const CommandLine& command = session.command;
  // A guarded load whose writes are not one transaction keeps what it reads,
  // to read it again (checkBeforeWriting).
  KeptFile* kept = nullptr;
  if (command.guarded && !command.check) {
    kept = new KeptFile(std::move(file));
    file.reset(kept);
  }
  LineReader reader(*file, kKeptLine);
  if (refusedWhole(reader, session))
    return session.status(kExitFailed);

  int exitStatus = kExitDone;
  const std::unique_ptr<Store> store = openForRun(session, &exitStatus);
  if (!store)
    return exitStatus;
  print(session.out, "Version %d.%02d\n", static_cast<int>(store->header().major),
        static_cast<int>(store->header().minor));
  const int oldSlotCount = store->header().slotCount;

  LineReader* lines = &reader;
  std::unique_ptr<InputFile> replayed;
  std::unique_ptr<LineReader> replay;
  if (kept != nullptr && store->transacted()) {
    kept->stopKeeping();  // the transaction is rolled back instead
  } else if (kept != nullptr) {
    if (!checkBeforeWriting(session, *store, reader, *kept, &replayed, &replay))
      return kExitDone;
    lines = replay.get();
  }

  Run run(session.out, *store, false);
  const Pass pass = loadLines(*lines, run);
  // A lost transaction leaves the store with its old contents: blanking
  // slots now would write outside any transaction.
  if (pass == Pass::Lost)
    return kExitDone;
  if (pass == Pass::Failed) {
    // Taking a read error for the end of the file would blank every slot
    // after the last line read. In a transaction nothing of the run is kept.
    session.reportReadError();
    return session.status(kExitFailed);
  }
  if (command.guarded && (command.check || store->transacted())) {
    // The slots past the new entries are as they were: none of them is
    // written before the blanking. Leaving drops the transaction's writes.
    int removing = 0;
    if (!countMailboxes(*store, run.nextSlot, oldSlotCount, &removing)) {
      session.reportUnreadable();
      return session.status(kExitFailed);
    }
    if (removing > command.maxRemoved) {
      session.reportGuard(removing);
      return session.status(kExitRefused);
    }
  }
  return finishRun(session, run, oldSlotCount);
}

}  // namespace

int runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
               Registry& registry, std::ostream* diagnostics, HelpStyle style, Clock* /*clock*/) {
  CommandLine command;
  const ParsedCommandLine parsed = parseCommandLine(argc, argv, out, style, &command);
  if (!parsed.run)
    return parsed.exitStatus;
  if (command.exportStore)
    return exportStore(out, registry, diagnostics);
  const Session session{command, out, registry, diagnostics};
  std::unique_ptr<InputFile> file = files.openForReading(command.path);
  if (!file) {
    print(out, "Could not find the file \"%s\".", command.path);
    return session.status(kExitFailed);
  }
  return loadFile(session, std::move(file));
}
