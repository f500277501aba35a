#include "bench/bench.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/options.h"
#include "common/print.h"
#include "mbxload/loader.h"
#include "contract/store.h"
#include "platform/file.h"
#include "bench/records.h"

namespace fs = std::filesystem;

namespace {

const double kRatioGoal = 1.3;     // mbxload against the bare writes
const double kScaleGoal = 1.2;     // time per line, 1M lines against 100k
const double kLoaderGoalUs = 1.0;  // the loader's own work per line
const double kMemoryGoal = 100.0;  // bytes per alias
const uint64_t kMemoryGoalAliases = 1000000;
const char kInitialVersion[] = "1 0 0";
const uint64_t kVerifySamples = 2000;
// Files shorter than this get up to kMaxExtraRuns times the runs.
const uint64_t kSteadyLines = 100000;
const uint64_t kMaxExtraRuns = 10;
const int kLoaderRuns = 7;
// Against postmap hash: the fresh load at 100000 lines, the reload of an
// unchanged file at 100000, and the fresh load at 1000000.
const double kPostmapFreshGoal = 1.5;
const double kPostmapReloadGoal = 1.0;
const double kPostmapLargeGoal = 1.0;
const int kPostmapPairs = 3;
// --export of a store of this many slots within the time and the peak
// memory of --check of the file it came from.
const uint64_t kExportGoalLines = 1000000;  // at least, taking turns; the median counts
// Against postmap's fastest tables: an unchanged reload within 1.5x cdb at
// 100000 lines and 0.8x lmdb at 1000000, a fresh load within 2.5x cdb and
// 1.3x lmdb, a load that changes every slot within 2.0x lmdb at 1000000.
const double kCdbReloadGoal = 1.5;
const double kLmdbReloadGoal = 0.8;
const double kCdbFreshGoal = 2.5;
const double kLmdbFreshGoal = 1.3;
const double kLmdbAllChangedGoal = 2.0;
// The highest peak of any load of a million lines: fresh, reloads, check.
const double kLoadPeakGoalMiB = 250.0;

// The lookup tables postmap makes, each where its Postfix module is
// installed (cdb and lmdb are packages of their own on Debian), and the
// file each one writes beside its source.
struct TableType {
  const char* name;
  const char* suffix;
};
const TableType kTableTypes[] = {{"hash", ".db"}, {"cdb", ".cdb"}, {"lmdb", ".lmdb"}};
enum TableKind { Hash, Cdb, Lmdb, TableTypeCount };

const char kInit[] = "--child-init";
const char kBare[] = "--child-bare";
const char kVerify[] = "--child-verify";

struct Options {
  std::vector<uint64_t> sizes;
  std::string folder;
  std::string mbxload;
  // Given to mbxload before the file name.
  std::vector<std::string> mbxloadOptions;
  std::string postmap;
  int repeat = 1;
  bool keep = false;
  bool replaceStore = false;
  bool loaderOnly = false;
};

void usage(std::ostream& out) {
  print(out,
        "usage: mbxload_bench [--dir FOLDER] [--repeat N] [--mbxload PROGRAM] [--keep]\n"
        "                     [--replace-store] [--loader-only] [--postmap PROGRAM]\n"
        "                     [--mbxload-option OPTION]...\n"
        "                     [LINES...]\n"
        "  LINES    sizes of the definitions files (default 10000 100000 1000000;\n"
        "           10000 100000 on the Windows build)\n"
        "  --dir    working folder for the files and, on POSIX, the stores\n"
        "           (default mbxload-bench in the temporary folder)\n"
        "  --repeat runs of each measurement; the fastest counts (default 1; files\n"
        "           under 100000 lines get up to 10 times as many)\n"
        "  --keep   leave the definitions files and the last store behind\n"
        "  --mbxload-option  an argument for mbxload before the file name, as\n"
        "           --max-removed=0 (repeatable)\n"
        "  --postmap  Postfix's postmap, to measure against (default: postmap on PATH\n"
        "           or in /usr/sbin; none on the Windows build)\n"
        "  --loader-only  time only the loader's own work, over a store that discards\n"
        "           every write, in this process (for a profiler)\n"
        "  --replace-store  run even though the mail store exists (on Windows the\n"
        "           benchmark deletes HKLM\\Software\\Tolvane\\Mail, whatever it holds)\n");
}

// A whole number from `low` to `high`, as the programs read one.
bool parseCount(const std::string& text, long low, long high, uint64_t* value) {
  long n = 0;
  if (!parseWholeNumber(text.c_str(), low, high, &n))
    return false;
  *value = static_cast<uint64_t>(n);
  return true;
}

enum BenchOption {
  DirOption,
  MbxloadOption,
  MbxloadArgumentOption,
  PostmapOption,
  RepeatOption,
  ReplaceStoreOption,
  LoaderOnlyOption,
  KeepOption,
};
constexpr OptionSpec kOptions[] = {
    {DirOption, "--dir", nullptr, true},
    {MbxloadOption, "--mbxload", nullptr, true},
    {MbxloadArgumentOption, "--mbxload-option", nullptr, true},
    {PostmapOption, "--postmap", nullptr, true},
    {RepeatOption, "--repeat", nullptr, true},
    {ReplaceStoreOption, "--replace-store", nullptr, false},
    {LoaderOnlyOption, "--loader-only", nullptr, false},
    {KeepOption, "--keep", nullptr, false},
};

// Takes one option of the table; false when its value is no good.
bool takeOption(const Arg& arg, Options* options) {
  uint64_t n = 0;
  switch (arg.option->id) {
    case DirOption:
      options->folder = arg.value;
      break;
    case MbxloadOption:
      options->mbxload = arg.value;
      break;
    case MbxloadArgumentOption:
      options->mbxloadOptions.push_back(arg.value);
      break;
    case PostmapOption:
      options->postmap = arg.value;
      break;
    case RepeatOption:
      if (!parseCount(arg.value, 1, 99, &n))
        return false;
      options->repeat = static_cast<int>(n);
      break;
    case ReplaceStoreOption:
      options->replaceStore = true;
      break;
    case LoaderOnlyOption:
      options->loaderOnly = true;
      break;
    case KeepOption:
      options->keep = true;
      break;
  }
  return true;
}

// Values come apart, as the usage shows them: --dir=x is no option here.
bool parseOptions(const std::vector<std::string>& args, Options* options, std::ostream& out) {
  std::vector<const char*> argv{"mbxload_bench"};
  for (const std::string& a : args)
    argv.push_back(a.c_str());
  ArgReader reader(static_cast<int>(argv.size()), argv.data(), kOptions);
  for (Arg arg = reader.next(); arg.kind != ArgKind::End; arg = reader.next()) {
    uint64_t n = 0;
    if (arg.kind == ArgKind::Option && !arg.joined && takeOption(arg, options))
      continue;
    if (arg.kind == ArgKind::Operand && parseCount(arg.name, 1, 0x7ffffffe, &n)) {
      options->sizes.push_back(n);
      continue;
    }
    print(out, "unknown or incomplete argument: %s\n", argv[arg.index]);
    usage(out);
    return false;
  }
  return true;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The output of a child, cut to one line for a report.
std::string firstLine(const std::string& text) {
  const size_t end = text.find_first_of("\r\n");
  return text.substr(0, end);
}

// Writes one line for each of the `lines` records, as `lineOf` makes it.
template <typename LineOf>
bool writeRecords(const std::string& path, uint64_t lines, LineOf lineOf) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  for (uint64_t i = 0; i < lines; ++i) {
    chunk += lineOf(makeRecord(lines, i));
    if (chunk.size() > (1 << 20)) {
      file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  file.close();
  return static_cast<bool>(file);
}

// Writes the definitions file of `lines` records; returns the number of
// aliases in it.
bool writeDefinitions(const std::string& path, uint64_t lines, uint64_t* aliases) {
  *aliases = 0;
  return writeRecords(path, lines, [aliases](const Record& r) {
    *aliases += r.aliases.size();
    return definitionLine(r);
  });
}

// The definitions file again with one line changed in the middle: its
// user and password, so that exactly one slot differs from the store.
bool writeChangedDefinitions(const std::string& path, uint64_t lines) {
  uint64_t index = 0;
  return writeRecords(path, lines, [lines, &index](const Record& record) {
    Record r = record;
    if (index++ == lines / 2) {
      r.user = "changed.user";
      r.password = "Changed1";
    }
    return definitionLine(r);
  });
}

// The definitions file again with every slot changed: each line a new
// password, and a user where it had none.
bool writeAllChangedDefinitions(const std::string& path, uint64_t lines) {
  return writeRecords(path, lines, [](const Record& record) {
    Record r = record;
    if (r.user == "-")
      r.user = "new.user";
    r.password = "New" + r.mailbox;
    return definitionLine(r);
  });
}

// The same entries as a Postfix lookup table for `postmap hash:`: one a
// line, the mailbox as the key and the text of its slot as the value.
bool writePostmapTable(const std::string& path, uint64_t lines) {
  return writeRecords(path, lines, [](const Record& r) {
    return r.mailbox + " " + aliasList(r) + " " + mailboxSpec(r) + "\n";
  });
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps in `best` the fastest of the times given so far; `first` for the first.
void keepFastest(double* best, double seconds, bool first) {
  if (first || seconds < *best)
    *best = seconds;
}

double usPerLine(double seconds, uint64_t lines) {
  return seconds / static_cast<double>(lines) * 1e6;
}

// The summary mbxload ends a load of `lines` accepted lines into a fresh or
// an unchanged store with.
std::string entriesMade(uint64_t lines) {
  return std::to_string(lines) + " entries made (0 removed)";
}

struct Measure {
  double seconds = 0;
  uint64_t peakBytes = 0;

  // Takes one run into the fastest time and the highest peak of the runs.
  void take(const Measure& run, bool first) {
    keepFastest(&seconds, run.seconds, first);
    peakBytes = std::max(peakBytes, run.peakBytes);
  }
};

struct Bench {
  std::ostream& out;
  BenchSystem& system;
  Options options;
  std::string self;
  std::string output;  // where children's output goes
  uint64_t loadPeak = 0;  // the highest peak of the mbxload runs measured

  std::string path(const std::string& name) const {
    return (fs::path(options.folder) / name).string();
  }

  // Runs a child and checks that it ended well and printed `expect`.
  bool runChild(const std::vector<std::string>& argv, const std::string& expect,
                Measure* measure) {
    const auto start = std::chrono::steady_clock::now();
    const ChildRun run = system.run(argv, output);
    const auto stop = std::chrono::steady_clock::now();
    if (!run.started) {
      print(out, "error: could not run %s\n", argv[0].c_str());
      return false;
    }
    const std::string text = readFile(output);
    if (run.exitCode != 0 || text.find(expect) == std::string::npos) {
      print(out, "error: %s %s exited with %d, printing \"%s\" where \"%s\" was expected\n",
            argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "", run.exitCode,
            firstLine(text).c_str(), expect.c_str());
      return false;
    }
    if (measure != nullptr) {
      measure->seconds = seconds(stop - start);
      measure->peakBytes = run.peakBytes;
      if (argv[0] == options.mbxload)
        loadPeak = std::max(loadPeak, run.peakBytes);
    }
    return true;
  }

  bool freshStore() {
    std::string error;
    if (!system.clearStore(options.folder, &error)) {
      print(out, "error: %s\n", error.c_str());
      return false;
    }
    return runChild({self, kInit}, "store ready", nullptr);
  }

  // The command line of a load of `file`.
  std::vector<std::string> loadCommand(const std::string& file) const {
    std::vector<std::string> command{options.mbxload};
    command.insert(command.end(), options.mbxloadOptions.begin(), options.mbxloadOptions.end());
    command.push_back(file);
    return command;
  }

  // One load of `lines` records into a fresh store, by mbxload of the file
  // or by the bare writes, checked afterwards against the records.
  bool load(bool bare, const std::string& file, uint64_t lines, Measure* measure) {
    if (!freshStore())
      return false;
    const std::string n = std::to_string(lines);
    const bool ran = bare ? runChild({self, kBare, n}, n + " slots written", measure)
                          : runChild(loadCommand(file), entriesMade(lines), measure);
    return ran && runChild({self, kVerify, n}, "store holds", nullptr);
  }

  // One fresh load of `file` and then the same file again onto that store:
  // the reload that changes nothing.
  bool loadTwice(const std::string& file, uint64_t lines, double* fresh, double* reload) {
    Measure first, second;
    const std::string expect = entriesMade(lines);
    if (!freshStore() || !runChild(loadCommand(file), expect, &first) ||
        !runChild(loadCommand(file), expect, &second) ||
        !runChild({self, kVerify, std::to_string(lines)}, "store holds", nullptr))
      return false;
    *fresh = first.seconds;
    *reload = second.seconds;
    return true;
  }

  // The same file again after the store was loaded, as a one-line change
  // of `changed` and as a check: the loads that find the store mostly or
  // wholly as the file has it.
  // Then the file with every slot changed onto that store.
  bool loadAgain(const std::string& file, const std::string& changed,
                 const std::string& allChanged, uint64_t lines, double* oneChanged,
                 double* check, double* everyChanged) {
    Measure c, k, a;
    const std::string n = std::to_string(lines);
    if (!runChild({options.mbxload, changed}, entriesMade(lines), &c) ||
        !runChild({options.mbxload, "--check", file}, n + " entries would be made (0 removed)",
                  &k) ||
        !runChild({options.mbxload, allChanged}, entriesMade(lines), &a))
      return false;
    *oneChanged = c.seconds;
    *check = k.seconds;
    *everyChanged = a.seconds;
    return true;
  }

  // Postfix reads its configuration folder, which Debian's package leaves
  // without main.cf when asked for no configuration: postmap gets one of
  // its own, empty, in the working folder.
  std::string postfixConfig() const { return path("postfix"); }

  bool makePostfixConfig() {
    std::error_code ec;
    fs::create_directories(postfixConfig(), ec);
    std::ofstream(fs::path(postfixConfig()) / "main.cf", std::ios::app);
    return !ec && fs::exists(fs::path(postfixConfig()) / "main.cf");
  }

  // postmap over its table, its lookup file of `type` made afresh.
  bool postmap(const std::string& table, const TableType& type, double* seconds,
               bool quiet = false) {
    std::error_code ec;
    fs::remove(table + type.suffix, ec);
    const std::vector<std::string> command{options.postmap, "-c", postfixConfig(),
                                           type.name + (":" + table)};
    if (quiet) {
      const ChildRun run = system.run(command, output);
      return run.started && run.exitCode == 0 && fs::exists(table + type.suffix);
    }
    Measure m;
    if (!runChild(command, "", &m))
      return false;
    *seconds = m.seconds;
    return true;
  }

  // --export of the store, which must end well and print something. Its
  // output is not read here: a child's peak memory, as the kernel gives it,
  // is at least the parent's own peak when it started.
  bool runExport(Measure* measure) {
    const auto start = std::chrono::steady_clock::now();
    const ChildRun run = system.run({options.mbxload, "--export"}, output);
    const auto stop = std::chrono::steady_clock::now();
    std::error_code ec;
    if (!run.started || run.exitCode != 0 || fs::file_size(output, ec) == 0) {
      print(out, "error: %s --export exited with %d\n", options.mbxload.c_str(), run.exitCode);
      return false;
    }
    measure->seconds = seconds(stop - start);
    measure->peakBytes = run.peakBytes;
    return true;
  }

  // --check of `file` and --export of the store it was loaded into, taking
  // turns `runs` times: the medians of their times and peaks.
  bool exportBesideCheck(const std::string& file, uint64_t lines, int runs, Measure* check,
                         Measure* exported) {
    const std::string expect = std::to_string(lines) + " entries would be made (0 removed)";
    if (!freshStore() || !runChild(loadCommand(file), entriesMade(lines), nullptr))
      return false;
    std::vector<double> times[2], peaks[2];
    for (int r = 0; r < runs; ++r) {
      Measure k, e;
      if (!runChild({options.mbxload, "--check", file}, expect, &k) || !runExport(&e))
        return false;
      times[0].push_back(k.seconds);
      peaks[0].push_back(static_cast<double>(k.peakBytes));
      times[1].push_back(e.seconds);
      peaks[1].push_back(static_cast<double>(e.peakBytes));
    }
    Measure* into[2] = {check, exported};
    for (int i = 0; i < 2; ++i) {
      into[i]->seconds = median(times[i]);
      into[i]->peakBytes = static_cast<uint64_t>(median(peaks[i]));
    }
    return true;
  }

  bool best(bool bare, const std::string& file, uint64_t lines, Measure* result) {
    for (int r = 0; r < options.repeat; ++r) {
      Measure m;
      if (!load(bare, file, lines, &m))
        return false;
      result->take(m, r == 0);
    }
    return true;
  }
};

// A store that takes every write and keeps nothing, with one transaction as
// on POSIX: what is left of a run over it is the loader's own work, reading
// the file included. Not FakeRegistry, whose map of every value, log of every
// write and copy of the store for each transaction would be timed as the
// loader's.
struct DiscardingRegistry : Registry {
  long createKey(const char*, RegKey* key) override {
    *key = reinterpret_cast<RegKey>(this);
    return 0;
  }
  long openKeyForReading(const char* path, RegKey* key) override { return createKey(path, key); }
  long queryValue(RegKey, const char*, uint32_t* type, unsigned char* data,
                  uint32_t* size) override {
    if (*size < sizeof kInitialVersion)
      return kErrorMoreData;
    *type = kRegSz;
    *size = sizeof kInitialVersion;
    std::memcpy(data, kInitialVersion, sizeof kInitialVersion);
    return 0;
  }
  long setValue(RegKey, const char*, uint32_t, const unsigned char*, uint32_t size) override {
    bytes += size;
    return 0;
  }
  long enumerateValues(RegKey, const std::function<bool(const RegValue&)>&) override {
    return 0;  // the fresh store of every run holds no slot
  }
  long deleteValue(RegKey, const char*) override { return 0; }
  long beginTransaction(RegKey, const WaitNote&) override { return 0; }
  long commitTransaction(RegKey) override { return 0; }
  void rollbackTransaction(RegKey) override {}
  bool transactionOpen(RegKey) override { return true; }
  void closeKey(RegKey) override {}
  uint64_t bytes = 0;
};

// Seconds for the loader alone over `file`, the fastest of `runs`.
bool timeLoader(const std::string& file, uint64_t lines, int runs, double* best,
                std::ostream& out) {
  for (int r = 0; r < runs; ++r) {
    DiscardingRegistry registry;
    std::ostringstream printed;
    const char* argv[] = {"mbxload", file.c_str()};
    const auto start = std::chrono::steady_clock::now();
    runMbxload(2, argv, printed, systemFileSystem(), registry);
    const double s = seconds(std::chrono::steady_clock::now() - start);
    if (printed.str().find(entriesMade(lines)) == std::string::npos) {
      print(out, "error: the loader alone printed \"%s\"\n", firstLine(printed.str()).c_str());
      return false;
    }
    keepFastest(best, s, r == 0);
  }
  return true;
}

// --export of a store beside --check of the file it came from, medians.
struct ExportRun {
  uint64_t lines = 0;
  Measure check;
  Measure exported;
};

// Medians of mbxload and postmap side by side.
struct Versus {
  uint64_t lines = 0;
  int pairs = 0;
  double fresh = 0;
  double reload = 0;
  double changed = 0;  // the file with one line changed, onto the reloaded store
  double check = 0;    // --check of the file, onto that store
  double allChanged = 0;  // then the file with every slot changed
  uint64_t peakBytes = 0;  // the highest peak of the mbxload runs
  double table[TableTypeCount] = {0, 0, 0};  // postmap of each type, 0: not there
  double postmap = 0;  // hash:, as table[Hash]
};

// The table types this postmap can make, tried on a table of one entry.
std::vector<bool> tableTypesThere(Bench& bench) {
  std::vector<bool> there(TableTypeCount, false);
  const std::string table = bench.path("postmap-probe.txt");
  std::ofstream(table, std::ios::binary | std::ios::trunc) << "probe value\n";
  if (!bench.makePostfixConfig())
    return there;
  for (int t = 0; t < TableTypeCount; ++t) {
    double ignored = 0;
    there[t] = bench.postmap(table, kTableTypes[t], &ignored, true);
    std::error_code ec;
    fs::remove(table + kTableTypes[t].suffix, ec);
  }
  std::error_code ec;
  fs::remove(table, ec);
  return there;
}

bool versusPostmap(Bench& bench, const std::string& file, uint64_t lines, int pairs,
                   const std::vector<bool>& there, Versus* result) {
  const std::string table = bench.path("postmap-" + std::to_string(lines) + ".txt");
  const std::string changed = bench.path("changed-" + std::to_string(lines) + ".txt");
  const std::string allChanged = bench.path("all-changed-" + std::to_string(lines) + ".txt");
  if (!writePostmapTable(table, lines) || !writeChangedDefinitions(changed, lines) ||
      !writeAllChangedDefinitions(allChanged, lines)) {
    print(bench.out, "error: cannot write %s, %s or %s\n", table.c_str(), changed.c_str(),
          allChanged.c_str());
    return false;
  }
  std::vector<double> fresh, reload, oneChanged, check, everyChanged, made[TableTypeCount];
  bench.loadPeak = 0;
  const auto mbxload = [&] {
    double f = 0, l = 0, c = 0, k = 0, a = 0;
    if (!bench.loadTwice(file, lines, &f, &l) ||
        !bench.loadAgain(file, changed, allChanged, lines, &c, &k, &a))
      return false;
    fresh.push_back(f);
    reload.push_back(l);
    oneChanged.push_back(c);
    check.push_back(k);
    everyChanged.push_back(a);
    return true;
  };
  const auto postmap = [&] {
    for (int t = 0; t < TableTypeCount; ++t) {
      double p = 0;
      if (!there[t])
        continue;
      if (!bench.postmap(table, kTableTypes[t], &p))
        return false;
      made[t].push_back(p);
    }
    return true;
  };
  for (int r = 0; r < pairs; ++r) {
    const bool mbxloadFirst = r % 2 == 0;
    if (mbxloadFirst ? !mbxload() || !postmap() : !postmap() || !mbxload())
      return false;
  }
  std::error_code ec;
  fs::remove(table, ec);
  fs::remove(changed, ec);
  fs::remove(allChanged, ec);
  for (const TableType& type : kTableTypes)
    fs::remove(table + type.suffix, ec);
  result->lines = lines;
  result->pairs = pairs;
  result->fresh = median(fresh);
  result->reload = median(reload);
  result->changed = median(oneChanged);
  result->check = median(check);
  result->allChanged = median(everyChanged);
  result->peakBytes = bench.loadPeak;
  for (int t = 0; t < TableTypeCount; ++t)
    result->table[t] = made[t].empty() ? 0 : median(made[t]);
  result->postmap = result->table[Hash];
  return true;
}

// The last of `measured` taken over `lines` lines, or null.
template <typename Measured>
const Measured* measuredAt(const std::vector<Measured>& measured, uint64_t lines) {
  const Measured* found = nullptr;
  for (const Measured& m : measured)
    if (m.lines == lines)
      found = &m;
  return found;
}

struct Row {
  uint64_t lines = 0;
  uint64_t aliases = 0;
  Measure mbxload;
  Measure bare;
  double loader = 0;
  double perLine() const { return mbxload.seconds / static_cast<double>(lines); }
  double ratio() const { return bare.seconds > 0 ? mbxload.seconds / bare.seconds : 0; }
};

// Only the loader's own work: no store, no child process.
int runLoaderOnly(Bench& bench) {
  std::error_code ec;
  fs::create_directories(bench.options.folder, ec);
  print(bench.out, "%9s %9s %10s %9s\n", "lines", "aliases", "loader s", "us/line");
  for (const uint64_t lines : bench.options.sizes) {
    uint64_t aliases = 0;
    const std::string file = bench.path("definitions-" + std::to_string(lines) + ".txt");
    double best = 0;
    if (!writeDefinitions(file, lines, &aliases) ||
        !timeLoader(file, lines, std::max(bench.options.repeat, kLoaderRuns), &best, bench.out))
      return 1;
    print(bench.out, "%9llu %9llu %10.3f %9.3f\n", static_cast<unsigned long long>(lines),
          static_cast<unsigned long long>(aliases), best, usPerLine(best, lines));
    if (!bench.options.keep)
      fs::remove(file, ec);
  }
  return 0;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

// What the runs of every size gave.
struct Results {
  Measure baseline;  // mbxload over an empty file
  std::vector<bool> tablesThere;  // postmap's table types that are there
  std::vector<Row> rows;
  std::vector<Versus> versus;
  std::vector<ExportRun> exports;
};

// Bytes a load of `row` took per alias beyond those of a run over an empty file.
double bytesPerAlias(const Row& row, const Measure& baseline) {
  const double grown = row.mbxload.peakBytes > baseline.peakBytes
                           ? static_cast<double>(row.mbxload.peakBytes - baseline.peakBytes)
                           : 0.0;
  return grown / static_cast<double>(row.aliases);
}

// Refuses a store that is not a throwaway one and makes the working folder.
bool prepare(Bench& bench) {
  if (bench.system.storeExists() && !bench.options.replaceStore) {
    // Each load starts from an empty store: on Windows the one mail store of
    // the machine. Only a throwaway one may be emptied without asking.
    print(bench.out, "error: the mail store %s exists; the benchmark would delete it. Run it in a "
                     "throwaway Wine prefix or machine, or give --replace-store.\n",
          kStoreKey);
    return false;
  }
  std::error_code ec;
  fs::create_directories(bench.options.folder, ec);
  if (ec) {
    print(bench.out, "error: cannot make %s: %s\n", bench.options.folder.c_str(),
          ec.message().c_str());
    return false;
  }
  bench.output = bench.path("child-output.txt");
  return true;
}

// postmap's table types that are there; without any, no postmap.
std::vector<bool> probePostmap(Bench& bench) {
  std::vector<bool> there(TableTypeCount, false);
  if (bench.options.postmap.empty() || bench.system.windows())
    return there;
  there = tableTypesThere(bench);
  if (std::find(there.begin(), there.end(), true) == there.end()) {
    print(bench.out, "%s makes none of the tables hash:, cdb: and lmdb: here; measuring without it\n",
          bench.options.postmap.c_str());
    bench.options.postmap.clear();
  }
  return there;
}

void printHeader(const Bench& bench) {
  const Options& options = bench.options;
  print(bench.out, "mbxload benchmark, %s build\n", bench.system.windows() ? "Windows" : "POSIX");
  print(bench.out,
        "program: %s\nworking folder: %s\nruns per measurement: %d, up to %d times as many "
        "below %d lines (fastest counts)\n",
        options.mbxload.c_str(), options.folder.c_str(), options.repeat,
        static_cast<int>(kMaxExtraRuns), static_cast<int>(kSteadyLines));
  for (const std::string& option : options.mbxloadOptions)
    print(bench.out, "mbxload option: %s\n", option.c_str());
}

// What a run costs before any line: the program, its libraries and the store.
bool measureBaseline(Bench& bench, Measure* baseline) {
  uint64_t none = 0;
  if (!writeDefinitions(bench.path("empty.txt"), 0, &none) ||
      !bench.best(false, bench.path("empty.txt"), 0, baseline))
    return false;
  print(bench.out, "mbxload over an empty file: %.3f s, peak memory %.1f MiB\n\n",
        baseline->seconds, mib(baseline->peakBytes));
  return true;
}

// mbxload and the bare writes over `file`, `runs` times each, into `row`.
bool alternateLoads(Bench& bench, const std::string& file, uint64_t lines, int runs, Row* row) {
  // Taking turns at going first keeps a drift in the machine's load, or what
  // one load leaves behind in the registry, from favouring either side.
  for (int r = 0; r < runs; ++r) {
    Measure m, b;
    const bool mbxloadFirst = r % 2 == 0;
    if (!bench.load(!mbxloadFirst, file, lines, mbxloadFirst ? &m : &b) ||
        !bench.load(mbxloadFirst, file, lines, mbxloadFirst ? &b : &m))
      return false;
    row->mbxload.take(m, r == 0);
    row->bare.take(b, r == 0);
  }
  return true;
}

void printRowHeader(std::ostream& out) {
  print(out, "%9s %9s %10s %10s %9s %10s %9s %6s %9s %8s %10s\n", "lines", "aliases",
        "mbxload s", "lines/s", "us/line", "bare s", "us/line", "ratio", "peak MiB", "B/alias",
        "loader us");
}

void printRow(std::ostream& out, const Row& row, const Measure& baseline) {
  const uint64_t lines = row.lines;
  print(out, "%9llu %9llu %10.3f %10.0f %9.2f %10.3f %9.2f %6.3f %9.1f %8.1f %10.3f\n",
        static_cast<unsigned long long>(lines), static_cast<unsigned long long>(row.aliases),
        row.mbxload.seconds, static_cast<double>(lines) / row.mbxload.seconds,
        row.perLine() * 1e6, row.bare.seconds, usPerLine(row.bare.seconds, lines), row.ratio(),
        mib(row.mbxload.peakBytes), bytesPerAlias(row, baseline),
        usPerLine(row.loader, lines));
}

// Every measurement over a file of `lines` lines: a row, and the side by side
// with postmap where there is one.
bool measureSize(Bench& bench, uint64_t lines, Results* results) {
  const Options& options = bench.options;
  Row row;
  row.lines = lines;
  const std::string file = bench.path("definitions-" + std::to_string(lines) + ".txt");
  if (!writeDefinitions(file, lines, &row.aliases)) {
    print(bench.out, "error: cannot write %s\n", file.c_str());
    return false;
  }
  // Small files load in a second or so, where a moment of load elsewhere on
  // the machine shows; they get more runs.
  const uint64_t extra =
      std::min<uint64_t>(kMaxExtraRuns, std::max<uint64_t>(1, kSteadyLines / lines));
  const int runs = options.repeat * static_cast<int>(extra);
  if (!alternateLoads(bench, file, lines, runs, &row))
    return false;
  // Before the loader's run in this process, whose memory would count in
  // the children's peaks.
  ExportRun e;
  e.lines = lines;
  if (!bench.exportBesideCheck(file, lines, std::max(runs, kPostmapPairs), &e.check, &e.exported))
    return false;
  results->exports.push_back(e);
  // The loader alone is quick to run and easily disturbed: more tries.
  if (!timeLoader(file, lines, std::max(runs, kLoaderRuns), &row.loader, bench.out))
    return false;
  printRow(bench.out, row, results->baseline);
  results->rows.push_back(row);
  if (!options.postmap.empty()) {
    Versus v;
    if (!versusPostmap(bench, file, lines, std::max(runs, kPostmapPairs), results->tablesThere,
                       &v))
      return false;
    results->versus.push_back(v);
  }
  std::error_code ec;
  if (!options.keep)
    fs::remove(file, ec);
  return true;
}

void removeScratch(Bench& bench) {
  std::error_code ec;
  fs::remove(bench.path("empty.txt"), ec);
  fs::remove(bench.output, ec);
  std::string error;
  bench.system.clearStore(bench.options.folder, &error);
}

void printNotes(std::ostream& out) {
  print(out, "\nus/line: seconds per line of the whole run, start to exit; ratio: mbxload "
             "against the bare writes\nof the same slots through the store layer alone "
             "(Store::open, write, commit: one\ntransaction where the build has "
             "them); B/alias: (peak - peak over an empty file) / aliases;\nloader us: the "
             "loader's own work per line, a whole run in this process over a store\nthat "
             "discards every write\n");
}

// A ratio to one of postmap's tables, or "-" where that table is not there.
std::string ratioText(double mbxload, double table) {
  char text[16];
  if (table > 0)
    std::snprintf(text, sizeof text, "%.2f", mbxload / table);
  else
    std::snprintf(text, sizeof text, "-");
  return std::string(text);
}

void printVersus(std::ostream& out, const std::string& postmap,
                 const std::vector<Versus>& versus) {
  if (versus.empty())
    return;
  print(out, "\nmbxload against %s on as many entries (one a line: the mailbox, then its "
             "slot text),\nmedian of pairs taking turns, seconds; fresh: into a fresh store; "
             "reload: the same file\nagain onto it; changed: then the file with one line "
             "changed; check: then --check\nof the file; all: then the file with every slot "
             "changed (every password);\npeak: the highest peak memory of those mbxload runs; "
             "hash, cdb, lmdb: postmap\nmaking that table afresh (-: not installed)\n",
        postmap.c_str());
  print(out, "%9s %6s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "lines", "pairs", "fresh",
        "reload", "changed", "check", "all", "peak MiB", "hash", "cdb", "lmdb");
  for (const Versus& v : versus)
    print(out, "%9llu %6d %9.3f %9.3f %9.3f %9.3f %9.3f %9.1f %9.3f %9.3f %9.3f\n",
          static_cast<unsigned long long>(v.lines), v.pairs, v.fresh, v.reload, v.changed,
          v.check, v.allChanged, mib(v.peakBytes), v.table[Hash], v.table[Cdb], v.table[Lmdb]);
  print(out, "\nthe same as ratios to each table\n%9s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s "
             "%8s %8s %8s %8s %8s\n",
        "lines", "fresh/h", "cdb", "lmdb", "reload/h", "cdb", "lmdb", "chang/h", "cdb", "lmdb",
        "check/h", "cdb", "lmdb", "all/h", "cdb", "lmdb");
  for (const Versus& v : versus) {
    print(out, "%9llu", static_cast<unsigned long long>(v.lines));
    for (const double mbxload : {v.fresh, v.reload, v.changed, v.check, v.allChanged})
      for (int t = 0; t < TableTypeCount; ++t)
        print(out, " %8s", ratioText(mbxload, v.table[t]).c_str());
    print(out, "\n");
  }
}

// mbxload against the bare writes, and the loader's own work.
void printLoadGoals(std::ostream& out, const std::vector<Row>& rows) {
  print(out, "mbxload within %.1fx the bare store writes:\n", kRatioGoal);
  for (const Row& row : rows)
    print(out, "  %9llu lines: %.3f %s\n", static_cast<unsigned long long>(row.lines), row.ratio(),
          verdict(row.ratio() <= kRatioGoal));
  print(out, "the loader's own work under %.1f us a line:\n", kLoaderGoalUs);
  for (const Row& row : rows) {
    const double us = usPerLine(row.loader, row.lines);
    print(out, "  %9llu lines: %.3f us %s\n", static_cast<unsigned long long>(row.lines), us,
          verdict(us < kLoaderGoalUs));
  }
}

void printScaleGoal(const Bench& bench, const std::vector<Row>& rows) {
  const Row* at100k = measuredAt(rows, 100000);
  const Row* at1m = measuredAt(rows, 1000000);
  print(bench.out, "time per line at 1000000 lines within %.1fx that at 100000: ", kScaleGoal);
  if (bench.system.windows())
    print(bench.out, "not a goal on this build\n");
  else if (at100k == nullptr || at1m == nullptr)
    print(bench.out, "not measured (needs both sizes)\n");
  else
    print(bench.out, "%.2f / %.2f us = %.3f %s\n", at1m->perLine() * 1e6,
          at100k->perLine() * 1e6, at1m->perLine() / at100k->perLine(),
          verdict(at1m->perLine() / at100k->perLine() <= kScaleGoal));
}

// Prints why the goals against postmap are not measured, when they are not.
bool postmapGoalsSkipped(const Bench& bench) {
  if (bench.system.windows()) {
    print(bench.out, "not a goal on this build\n");
    return true;
  }
  if (bench.options.postmap.empty()) {
    print(bench.out, "not measured (no postmap; Debian's postfix package installs it)\n");
    return true;
  }
  return false;
}

void printHashGoals(const Bench& bench, const Results& results) {
  std::ostream& out = bench.out;
  print(out, "against postmap hash: on as many entries: ");
  const Versus* pm100k = measuredAt(results.versus, 100000);
  const Versus* pm1m = measuredAt(results.versus, 1000000);
  if (postmapGoalsSkipped(bench))
    return;
  if (!results.tablesThere[Hash]) {
    print(out, "not measured (this postmap makes no hash: table)\n");
    return;
  }
  print(out, "\n");
  if (pm100k == nullptr) {
    print(out, "      100000 lines: not measured\n");
  } else {
    print(out, "     100000 lines, fresh store within %.1fx: %.2f %s\n", kPostmapFreshGoal,
          pm100k->fresh / pm100k->postmap,
          verdict(pm100k->fresh / pm100k->postmap <= kPostmapFreshGoal));
    print(out, "     100000 lines, unchanged reload within %.1fx: %.2f %s\n", kPostmapReloadGoal,
          pm100k->reload / pm100k->postmap,
          verdict(pm100k->reload / pm100k->postmap <= kPostmapReloadGoal));
  }
  if (pm1m == nullptr)
    print(out, "    1000000 lines: not measured\n");
  else
    print(out, "    1000000 lines, fresh store within %.1fx: %.2f %s\n", kPostmapLargeGoal,
          pm1m->fresh / pm1m->postmap,
          verdict(pm1m->fresh / pm1m->postmap <= kPostmapLargeGoal));
}

// Against postmap's fastest tables: cdb at 100000 lines, lmdb at a million.
void printTableGoals(const Bench& bench, const std::vector<Versus>& versus) {
  enum Work { Fresh, Reload, AllChanged };
  struct TableGoal {
    uint64_t lines;
    int table;
    Work work;
    double goal;
  };
  const TableGoal tableGoals[] = {
      {100000, Cdb, Fresh, kCdbFreshGoal},
      {1000000, Lmdb, Fresh, kLmdbFreshGoal},
      {100000, Cdb, Reload, kCdbReloadGoal},
      {1000000, Lmdb, Reload, kLmdbReloadGoal},
      {1000000, Lmdb, AllChanged, kLmdbAllChangedGoal},
  };
  const char* const workNames[] = {"fresh store", "unchanged reload", "every slot changed"};
  std::ostream& out = bench.out;
  print(out, "against postmap cdb: and lmdb: on as many entries: ");
  if (postmapGoalsSkipped(bench))
    return;
  print(out, "\n");
  for (const TableGoal& g : tableGoals) {
    const Versus* v = measuredAt(versus, g.lines);
    print(out, "  %9llu lines, %s within %.1fx %s: ", static_cast<unsigned long long>(g.lines),
          workNames[g.work], g.goal, kTableTypes[g.table].name);
    if (v == nullptr) {
      print(out, "not measured\n");
    } else if (v->table[g.table] <= 0) {
      print(out, "not measured (no %s: table; Debian's postfix-%s package adds it)\n",
            kTableTypes[g.table].name, kTableTypes[g.table].name);
    } else {
      const double mbxload = g.work == Fresh ? v->fresh : g.work == Reload ? v->reload
                                                                         : v->allChanged;
      const double r = mbxload / v->table[g.table];
      print(out, "%.2f %s\n", r, verdict(r <= g.goal));
    }
  }
}

void printMemoryGoal(std::ostream& out, const Results& results) {
  print(out, "memory at most %.0f bytes per alias at a million aliases: ", kMemoryGoal);
  const std::vector<Row>& rows = results.rows;
  const Row* largest = rows.empty() ? nullptr : &rows[0];
  for (const Row& row : rows)
    if (row.aliases > largest->aliases)
      largest = &row;
  if (largest == nullptr || largest->aliases < kMemoryGoalAliases) {
    print(out, "not measured (largest run had %llu aliases)\n",
          static_cast<unsigned long long>(largest != nullptr ? largest->aliases : 0));
  } else {
    const double perAlias = bytesPerAlias(*largest, results.baseline);
    print(out, "%llu aliases, %.1f bytes each %s\n",
          static_cast<unsigned long long>(largest->aliases), perAlias,
          verdict(perAlias <= kMemoryGoal));
  }
}

void printExports(std::ostream& out, const std::vector<ExportRun>& exports) {
  print(out, "\n--export of the store beside --check of the file it came from, medians of\n"
             "runs taking turns\n%9s %9s %9s %9s %9s\n",
        "lines", "check s", "peak MiB", "export s", "peak MiB");
  for (const ExportRun& e : exports)
    print(out, "%9llu %9.3f %9.1f %9.3f %9.1f\n", static_cast<unsigned long long>(e.lines),
          e.check.seconds, mib(e.check.peakBytes), e.exported.seconds, mib(e.exported.peakBytes));
}

void printExportGoal(std::ostream& out, const std::vector<ExportRun>& exports) {
  print(out, "--export of %llu slots within the time and peak memory of --check: ",
        static_cast<unsigned long long>(kExportGoalLines));
  const ExportRun* e = measuredAt(exports, kExportGoalLines);
  if (e == nullptr) {
    print(out, "not measured\n");
    return;
  }
  print(out, "%.3f s / %.3f s, %.1f / %.1f MiB %s\n", e->exported.seconds, e->check.seconds,
        mib(e->exported.peakBytes), mib(e->check.peakBytes),
        verdict(e->exported.seconds <= e->check.seconds &&
                e->exported.peakBytes <= e->check.peakBytes));
}

// The highest peak of the loads beside postmap at a million lines.
void printLoadPeakGoal(std::ostream& out, const std::vector<Versus>& versus) {
  print(out, "peak memory of any load of 1000000 lines under %.0f MiB: ", kLoadPeakGoalMiB);
  const Versus* v = measuredAt(versus, 1000000);
  if (v == nullptr)
    print(out, "not measured (measured beside postmap)\n");
  else
    print(out, "%.1f MiB %s\n", mib(v->peakBytes), verdict(mib(v->peakBytes) < kLoadPeakGoalMiB));
}

void printGoals(const Bench& bench, const Results& results) {
  print(bench.out, "\nGoals\n");
  printLoadGoals(bench.out, results.rows);
  printScaleGoal(bench, results.rows);
  printHashGoals(bench, results);
  printTableGoals(bench, results.versus);
  printMemoryGoal(bench.out, results);
  printExportGoal(bench.out, results.exports);
  printLoadPeakGoal(bench.out, results.versus);
}

// What installing the mail services leaves: the key with its header.
int initStore(std::ostream& out, Registry& registry) {
  const StoreInstall done = installStore(registry, kInitialVersion, false);
  const long rc = done.openError != 0 ? done.openError : done.writeError;
  if (rc != 0) {
    print(out, "cannot make the store: error %ld\n", rc);
    return 1;
  }
  print(out, "store ready\n");
  return 0;
}

// The records as the store writes a run's entries.
class BareEntries : public SlotEntries {
 public:
  explicit BareEntries(uint64_t lines) : lines_(lines) {}
  int count() const override { return static_cast<int>(lines_); }
  void text(int entry, std::string* text) override {
    const Record r = makeRecord(lines_, static_cast<uint64_t>(entry));
    *text = slotText(aliasList(r), mailboxSpec(r));
  }
  void refused(int) override { ++failed; }
  uint64_t failed = 0;

 private:
  const uint64_t lines_;
};

// The same slots through the same store layer as mbxload, as it writes
// them (Store::apply: where the build has one, in one transaction with
// "Version" once, in the registry's order): all that the loader's own work
// adds is missing here.
int writeBare(std::ostream& out, Store& store, uint64_t lines) {
  StoredSlots stored;
  if (store.readSlots(&stored) != 0) {
    print(out, "cannot read the store\n");
    return 1;
  }
  BareEntries entries(lines);
  const Applied applied = store.apply(entries, stored);
  const uint64_t failed = applied.status == Success ? entries.failed : lines;
  print(out, "%llu slots written, %llu failed\n",
        static_cast<unsigned long long>(lines - failed), static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}

// The slots a verify reads: a spread of them, the last one included.
std::vector<uint64_t> verifySample(uint64_t lines) {
  const uint64_t step = std::max<uint64_t>(1, lines / kVerifySamples);
  std::vector<uint64_t> sample;
  for (uint64_t i = 0; i < lines; i += step)
    sample.push_back(i);
  if (lines > 0 && sample.back() != lines - 1)
    sample.push_back(lines - 1);
  return sample;
}

// True when slot `i` holds what mbxload writes for record `i`.
bool slotHolds(std::ostream& out, Store& store, uint64_t lines, uint64_t i) {
  const Record r = makeRecord(lines, i);
  const std::string expected = slotText(aliasList(r), mailboxSpec(r));
  std::vector<unsigned char> data(expected.size() + 64);
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(data.size());
  const std::string name = slotName(static_cast<int>(i));
  const long rc = store.queryValue(name.c_str(), &type, data.data(), &size);
  if (rc != 0 || type != kRegSz || size != expected.size() + 1 ||
      std::string(data.begin(), data.begin() + size) != expected + '\0') {
    print(out, "slot %s differs from \"%s\"\n", name.c_str(), expected.c_str());
    return false;
  }
  return true;
}

// The header and a spread of slots hold what a load of `lines` records writes.
int verifyStore(std::ostream& out, Store& store, uint64_t lines) {
  if (static_cast<uint64_t>(store.header().slotCount) != lines) {
    print(out, "slot count %d, expected %llu\n", static_cast<int>(store.header().slotCount),
          static_cast<unsigned long long>(lines));
    return 1;
  }
  uint64_t checked = 0;
  for (const uint64_t i : verifySample(lines)) {
    if (!slotHolds(out, store, lines, i))
      return 1;
    ++checked;
  }
  print(out, "store holds %llu slots; %llu checked\n", static_cast<unsigned long long>(lines),
        static_cast<unsigned long long>(checked));
  return 0;
}

}  // namespace

int runBench(const std::vector<std::string>& args, std::ostream& out, BenchSystem& system) {
  Bench bench{out, system, Options(), system.programBeside("mbxload_bench"), ""};
  if (!parseOptions(args, &bench.options, out))
    return 2;
  Options& options = bench.options;
  if (options.sizes.empty())
    options.sizes = system.windows() ? std::vector<uint64_t>{10000, 100000}
                                     : std::vector<uint64_t>{10000, 100000, 1000000};
  if (options.folder.empty())
    options.folder = (fs::path(system.tempFolder()) / "mbxload-bench").string();
  if (options.mbxload.empty())
    options.mbxload = system.programBeside("mbxload");
  if (options.postmap.empty())
    options.postmap = system.findProgram("postmap");
  if (options.loaderOnly)
    return runLoaderOnly(bench);
  if (!prepare(bench))
    return 1;
  Results results;
  results.tablesThere = probePostmap(bench);
  printHeader(bench);
  if (!measureBaseline(bench, &results.baseline))
    return 1;
  printRowHeader(out);
  for (const uint64_t lines : options.sizes)
    if (!measureSize(bench, lines, &results))
      return 1;
  if (!options.keep)
    removeScratch(bench);
  printNotes(out);
  printVersus(out, options.postmap, results.versus);
  printExports(out, results.exports);
  printGoals(bench, results);
  return 0;
}

bool isBenchChild(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == kInit || args[0] == kBare || args[0] == kVerify);
}

int runBenchChild(const std::vector<std::string>& args, std::ostream& out, Registry& registry) {
  uint64_t lines = 0;
  if (args[0] == kInit)
    return initStore(out, registry);
  if (args.size() != 2 || !parseCount(args[1], 0, 0x7ffffffe, &lines)) {
    print(out, "%s needs a number of lines\n", args[0].c_str());
    return 2;
  }

  const Store::Opening opening = Store::open(registry, StoreAccess::Load);
  if (opening.status != Success) {
    print(out, "%s\n", statusText(opening.status));
    return 1;
  }
  Store& store = *opening.store;
  return args[0] == kBare ? writeBare(out, store, lines) : verifyStore(out, store, lines);
}
