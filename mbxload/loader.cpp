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
#include "mbxload/backup.h"
#include "mbxload/command_line.h"
#include "mbxload/definitions.h"
#include "mbxload/export.h"
#include "contract/fields.h"
#include "mbxload/lines.h"
#include "mbxload/plan.h"
#include "contract/slot.h"
#include "contract/store.h"

namespace {

// Of a line longer than this only its first kKeptLine bytes are held in
// memory, whatever its length: its echo shows them and then its line feed.
const size_t kKeptLine = 4 * 1024 * 1024;


// What a load or a check works with, from the command line to the summary.
struct Session {
  const CommandLine& command;
  std::ostream& out;
  Registry& registry;
  FileSystem& files;
  std::ostream* diagnostics;
  Clock* clock;

  // --check tells its outcomes apart; a load that ran ends with 0.
  int status(int checked) const { return command.check ? checked : kExitDone; }

  // The run's messages, below and in the functions that follow.
  // A message callers match byte for byte, typos included: never reword it.

  // A line on the diagnostics stream, "mbxload: " and `text`.
  void note(const std::string& text) const {
    if (diagnostics != nullptr)
      print(*diagnostics, "mbxload: %s\n", text.c_str());
  }

  void reportUnreadable() const {
    print(out, "%s\n", statusText(NotInstalled));
    const std::string cause = registry.lastFailure();
    if (!cause.empty())
      note(cause);
  }

  void reportGuard(long removing) const {
    print(out, "The load would remove %ld mailboxes, more than --max-removed %ld allows: "
          "nothing was written\n", removing, command.maxRemoved);
  }

  void reportReadError() const { print(out, "Could not find the file \"%s\".", command.path); }
};

// Whether the file is refused whole, before the store is opened: UTF-16
// text, or lines ended by CR alone, which read as one line would make one
// mailbox of all of them. Says so when it is.
// A message callers match byte for byte, typos included: never reword it.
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
// run that waits for another says so once on the diagnostics stream, naming
// a reader (on Windows readers hold loads back while they read) or a load.
// A message callers match byte for byte, typos included: never reword it.
std::unique_ptr<Store> openForRun(const Session& session, int* exitStatus) {
  std::ostream* diagnostics = session.diagnostics;
  const Registry& registry = session.registry;
  const WaitNote waiting = [diagnostics, &registry] {
    if (diagnostics == nullptr)
      return;
    if (registry.lockHeldByReader())
      print(*diagnostics, "mbxload: waiting for a reader of the mail store to finish\n");
    else
      print(*diagnostics, "mbxload: waiting for another load of the mail store to finish\n");
  };
  Store::Opening opening = Store::open(
      session.registry, session.command.check ? StoreAccess::Check : StoreAccess::Load, waiting);
  *exitStatus = kExitDone;
  if (opening.status == StoreInUse && registry.lockHeldByReader()) {
    print(session.out, "The mail store is in use by a reader: nothing was written\n");
  } else if (opening.status == StoreInUse) {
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

// --- What the file gives ------------------------------------------------------

// One pass over the lines of a file into a plan.
struct Reading {
  Reading(Plan& plan, LineReports& reports) : plan(plan), reports(reports) {}
  Plan& plan;
  LineReports& reports;
  const FieldSplitter splitter{kSeparators};
  AliasTable aliases;
  // A line was refused with a diagnostic.
  bool refusedLine = false;
};

// A line as read and split, with its aliases' hashes.
struct ReadLine {
  DefinitionLine line;
  uint32_t aliasHashes[kMaxFields];
};

// Reads and splits line `number`, and fetches the table entries of its
// aliases: read while the line before it is handled, they are in the cache
// by its turn, so that at a million lines the misses into the alias table
// overlap with that work instead of following it.
LineReader::Result readLine(LineReader& reader, Reading& run, int number, ReadLine* read) {
  DefinitionLine* line = &read->line;
  const LineReader::Result result = reader.next(&line->read);
  if (result != LineReader::Line)
    return result;
  line->zeroPastKept = reader.droppedZeroByte();
  line->split(number, run.splitter);
  for (int i = kFirstAliasField; i < line->count; ++i)
    read->aliasHashes[i] = run.aliases.touch(line->fields[i], line->lengths[i]);
  return result;
}

// Takes a line that passed its checks: registers its aliases, which may
// repeat one of an earlier line, and makes it the plan's next entry. The
// aliases are added one by one, in order, up to the first repeat: the
// aliases after it are not registered.
// A message callers match byte for byte, typos included: never reword it.
Verdict acceptLine(Reading& run, const ReadLine& read) {
  const DefinitionLine& line = read.line;
  for (int i = kFirstAliasField; i < line.count; ++i) {
    if (const std::string* earlier =
            run.aliases.add(line.fields[i], line.lengths[i], read.aliasHashes[i]))
      return refusal(
          formatted("Repeated alias \"%s\" in line %d\n", earlier->c_str(), line.number));
  }
  run.plan.accept(line);
  return Verdict();
}

// Handles one line. Every diagnostic of a line ends with its echo.
void takeLine(Reading& run, ReadLine& read) {
  DefinitionLine& line = read.line;
  Verdict verdict = checkLine(line);
  if (verdict.kind == Verdict::Load)
    verdict = acceptLine(run, read);
  if (verdict.kind != Verdict::Refuse)
    return;
  run.refusedLine = true;
  std::string report;
  for (int i = 0; i < verdict.reports; ++i)
    report += verdict.message + "--> " + line.echo();
  run.reports.add(run.plan.entries(), report);
}

// Every line of `reader` into the plan: false at a read error.
bool readLines(LineReader& reader, Reading& run) {
  // Each line is read one ahead of its handling (see readLine); a read error
  // or the end of the file is acted on after the line before it.
  ReadLine lines[2];
  ReadLine* line = &lines[0];
  ReadLine* next = &lines[1];
  LineReader::Result result = readLine(reader, run, 1, line);
  while (result == LineReader::Line) {
    result = readLine(reader, run, line->line.number + 1, next);
    takeLine(run, *line);
    std::swap(line, next);
  }
  return result != LineReader::Failed;
}

// --- The writes -----------------------------------------------------------------

// The plan's entries as the store writes them; a failed write is told at its
// line's place among the held line reports.
class Writes : public SlotEntries {
 public:
  Writes(std::ostream& out, Plan& plan, LineReports& reports)
      : out_(out), plan_(plan), reports_(reports) {}
  int count() const override { return plan_.entries(); }
  void text(int entry, std::string* text) override { plan_.slotText(entry, text); }
  void refused(int entry) override {
    reportFailure(entry);
    plan_.drop(entry);
  }
  // The failure of `entry`'s write, or of an emptying or the commit (-1),
  // after the reports of the lines before it.
  void reportFailure(int entry) {
    reports_.printBefore(entry < 0 ? -1 : entry);
    print(out_, "%s\n", statusText(SetEntryFailed));
    if (entry < 0)
      return;
    plan_.line(entry, &line_);
    print(out_, "--> %s", line_.echo().c_str());
  }

 private:
  std::ostream& out_;
  Plan& plan_;
  LineReports& reports_;
  DefinitionLine line_;
};

// The backup a load makes before its first write, when asked: false when it
// could not be made, which is said, and nothing may be written.
// A message callers match byte for byte, typos included: never reword it.
bool backUp(const Session& session, const Plan& plan, LineReports& reports) {
  BackupResult backup;
  if (session.clock != nullptr)
    backup = writeBackup(plan.stored, plan.oldCount, session.command.backupDir, session.files,
                         *session.clock, session.diagnostics);
  else
    backup.cause = "no clock to name the backup by";
  std::ostream* diagnostics = session.diagnostics;
  if (backup.written) {
    if (diagnostics != nullptr)
      print(*diagnostics, "mbxload: backup written to %s\n", backup.path.c_str());
    return true;
  }
  reports.printAll();
  print(session.out, "The backup could not be written: nothing was written\n");
  session.note(backup.cause);
  return false;
}

// Applies the plan to the store; prints the rest of the line reports, the
// diff when asked, and the summary.
// A message callers match byte for byte, typos included: never reword it.
int writePlan(const Session& session, Store& store, Plan& plan, LineReports& reports) {
  Writes writes(session.out, plan, reports);
  const Applied applied = store.apply(writes, plan.stored);
  if (applied.status != Success) {
    writes.reportFailure(applied.lostEntry);
    return kExitDone;
  }
  reports.printAll();
  if (session.command.diff)
    plan.printDiff(session.out);
  print(session.out, "%d entries made (%d removed)\n", applied.made, applied.removed);
  std::ostream* diagnostics = session.diagnostics;
  if (applied.notEmptied == 1 && diagnostics != nullptr)
    print(*diagnostics, "mbxload: 1 slot could not be emptied - error %ld\n",
          store.writeError());
  else if (applied.notEmptied > 1 && diagnostics != nullptr)
    print(*diagnostics, "mbxload: %d slots could not be emptied - error %ld\n",
          applied.notEmptied, store.writeError());
  return kExitDone;
}

// Loads or checks the file, from the opened file to the summary. A check
// reads the store first and lets go of it before it reads the file (on
// Windows a reader holds the loads back); a load holds its lock to the end,
// and its line reports until the writes show where a failed one goes.
int loadFile(const Session& session, std::unique_ptr<InputFile> file) {
  const CommandLine& command = session.command;
  LineReader reader(*file, kKeptLine);
  if (refusedWhole(reader, session))
    return session.status(kExitFailed);

  int exitStatus = kExitDone;
  std::unique_ptr<Store> store = openForRun(session, &exitStatus);
  if (!store)
    return exitStatus;
  const StoreHeader header = store->header();
  Plan plan;
  plan.oldCount = header.slotCount;
  plan.reserve(header.slotCount);
  // The stored values serve --diff, the guard and the backup (and, the store
  // knows, its own writes).
  const bool valuesRead = command.diff || command.guarded || !command.backupDir.empty();
  const auto readStored = [&](Store& from) {
    return from.readSlotsForApply(valuesRead, &plan.stored);
  };
  long readError = 0;
  if (command.check) {
    readError = readStored(*store);
    store.reset();
  }
  if (readError != 0) {
    session.reportUnreadable();
    return session.status(kExitFailed);
  }
  // A message callers match byte for byte, typos included: never reword it.
  print(session.out, "Version %d.%02d\n", static_cast<int>(header.major),
        static_cast<int>(header.minor));

  LineReports reports(session.out, !command.check);
  bool read = false;
  bool refusedLine = false;
  {
    Reading run(plan, reports);  // its alias table goes at the end of the file
    read = readLines(reader, run);
    refusedLine = run.refusedLine;
  }
  if (!read) {
    // Taking a read error for the end of the file would empty every slot
    // after the last line read: nothing is written.
    reports.printAll();
    session.reportReadError();
    return session.status(kExitFailed);
  }
  if (store && readStored(*store) != 0) {
    reports.printAll();
    session.reportUnreadable();
    return session.status(kExitFailed);
  }
  if (command.guarded) {
    const long removing = plan.removedMailboxes();
    if (removing > command.maxRemoved) {
      reports.printAll();
      if (command.check && command.diff)
        plan.printDiff(session.out);
      session.reportGuard(removing);
      return kExitGuard;
    }
  }
  if (command.check) {
    if (command.diff)
      plan.printDiff(session.out);
    // A message callers match byte for byte, typos included: never reword it.
    print(session.out, "%d entries would be made (%d removed)\n", plan.entries(),
          plan.emptied(plan.entries()));
    return refusedLine ? kExitRefused : kExitDone;
  }
  if (!command.backupDir.empty() && !backUp(session, plan, reports))
    return kExitFailed;
  return writePlan(session, *store, plan, reports);
}

}  // namespace

int runCommand(const CommandLine& command, std::ostream& out, FileSystem& files,
               Registry& registry, std::ostream* diagnostics, Clock* clock) {
  if (command.exportStore)
    return exportStore(out, registry, diagnostics);
  const Session session{command, out, registry, files, diagnostics, clock};
  std::unique_ptr<InputFile> file = files.openForReading(command.path);
  if (!file) {
    session.reportReadError();
    return session.status(kExitFailed);
  }
  return loadFile(session, std::move(file));
}

int runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
               Registry& registry, std::ostream* diagnostics, HelpStyle style, Clock* clock) {
  CommandLine command;
  const ParsedCommandLine parsed = parseCommandLine(argc, argv, out, style, &command);
  if (!parsed.run)
    return parsed.exitStatus;
  return runCommand(command, out, files, registry, diagnostics, clock);
}
