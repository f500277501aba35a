#include "mbxload/command_line.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/print.h"
#include "mbxload/definitions.h"

namespace {

// The help, in its parts. None of them ends in a line feed: the help is
// joined from them line by line.
// A message callers match byte for byte, typos included: never reword it.
const char kSynopsis[] =
    "usage: mbxload [-n | --check] [--diff] [--max-removed N] FILE\n"
    "       mbxload [--diff] [--max-removed N] [--backup DIR] FILE\n"
    "       mbxload --export\n"
    "       mbxload -h | --help | --version\n"
    "Loads the mailbox definitions in FILE into the mail store.";
const char kLineFormLead[] = "Each line of FILE: ";
const char kNotes[] =
    "A file whose name begins with \"-\" is given as ./NAME, as in ./--help.\n"
    "A load exits with 0; with 2 when --backup could not be written and 3 when\n"
    "--max-removed refuses the load, and then nothing is written. --check exits\n"
    "with 0 when every line would load, 1 when a line would be refused, 2 when\n"
    "nothing could be checked, 3 when --max-removed refuses the load; --export\n"
    "with 0, 1 when a slot was left out, 2 when the store cannot be read or the\n"
    "output cannot be written.";

enum OptionId { Check, Diff, MaxRemoved, Backup, Export, Help, Version };

// Every option of mbxload, in the order of the help; row i is option i.
struct OptionRow {
  OptionSpec spec;
  const char* valueName;  // the value's name in the help, or null
  const char* help;
  // Taken only as the only argument; in company with other options a
  // refused command line, and with file names alone a file name.
  bool alone;
};

constexpr OptionRow kOptions[] = {
    {{Check, "--check", "-n", false}, nullptr,
     "print what loading FILE would do, and write nothing", false},
    {{Diff, "--diff", nullptr, false}, nullptr,
     "name each mailbox that the load adds, removes or changes", false},
    {{MaxRemoved, "--max-removed", nullptr, true}, "N",
     "write nothing when the load would remove more than N mailboxes", false},
    {{Backup, "--backup", nullptr, true}, "DIR",
     "first save the store into a new file in DIR", false},
    {{Export, "--export", nullptr, false}, nullptr, "print the store as a definitions file", true},
    {{Help, "--help", "-h", false}, nullptr, "print this text", true},
    {{Version, "--version", nullptr, false}, nullptr, "print the program's version", true},
};
const size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

constexpr bool rowsInOrder() {
  for (size_t i = 0; i < kOptionCount; ++i)
    if (kOptions[i].spec.id != static_cast<int>(i))
      return false;
  return true;
}
static_assert(rowsInOrder(), "row i of kOptions is option i");
// The width of an option's names in the help, before its text.
const size_t kNamesWidth = 19;

// The messages of a refused command line.
// A message callers match byte for byte, typos included: never reword it.
const char kTakesNoOther[] = "Option %s takes no other argument\n";
const char kNeedsValue[] = "Option %s needs a value\n";
const char kGivenTwice[] = "Option %s given twice\n";
const char kNotAWholeNumber[] = "Bad value \"%s\" for option %s: give a whole number from 0\n";
const char kNotAFolder[] = "Bad value \"%s\" for option %s: give the name of a folder\n";
const char kBeforeTheFile[] = "Option %s must come before the file name\n";
const char kNeedsAFile[] = "Option %s needs the name of a definitions file\n";
const char kOneFile[] = "Unexpected argument \"%s\": %s checks one file\n";
const char kForALoad[] = "Option %s is for a load: %s writes nothing\n";

// The largest --max-removed worth telling apart: a store has no more slots.
const long kMaxRemovedLimit = 2147483647;

const std::vector<OptionSpec>& optionSpecs() {
  static const std::vector<OptionSpec> specs = [] {
    std::vector<OptionSpec> v;
    for (const OptionRow& row : kOptions)
      v.push_back(row.spec);
    return v;
  }();
  return specs;
}

// The options' lines of the help.
std::string optionLines() {
  std::string lines;
  for (const OptionRow& row : kOptions) {
    std::string names = row.spec.shortName != nullptr ? std::string(row.spec.shortName) + ", " : "";
    names += row.spec.longName;
    if (row.valueName != nullptr)
      names += std::string(" ") + row.valueName;
    names.resize(std::max(names.size() + 1, kNamesWidth), ' ');
    lines += "  " + names + row.help + "\n";
  }
  return lines;
}

std::string helpText() {
  return std::string(kSynopsis) + "\n" + kLineFormLead + kLineForm + "\n" + optionLines() + kNotes +
         "\n";
}

// A message callers match byte for byte, typos included: never reword it.
void printUsage(std::ostream& out, const char* program) {
  print(out, "%s filename\n", program);
  print(out, "Where filename is the name of the file with user\ndefinitions in the form:\n");
  print(out, "%s\n", kLineForm);
}

// After its message, a refused command line shows the usage block, and the
// help without its form of a line, which the block gives already.
void refuseCommandLine(std::ostream& out, const char* program) {
  printUsage(out, program);
  print(out, "%s\n%s%s\n", kSynopsis, optionLines().c_str(), kNotes);
}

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

// One option as the command line gives it.
struct Given {
  const OptionRow* row;
  const char* name;  // as given: "-n" or "--check"
  const char* value;
  bool missingValue;
  bool afterFile;  // it follows the first file name
  bool repeated;   // the same option stands before it
};

// The whole command line, read once.
struct Arguments {
  std::vector<Given> options;
  std::vector<const char*> files;
  // -n or --check stands in it, as an option or as the value of one.
  bool underCheck = false;

  // The first `id` option given, or null.
  const Given* first(int id) const {
    for (const Given& g : options)
      if (g.row->spec.id == id)
        return &g;
    return nullptr;
  }

  bool hasUsualOption() const {
    for (const Given& g : options)
      if (!g.row->alone)
        return true;
    return false;
  }
};

Arguments readArguments(int argc, const char* const argv[]) {
  Arguments args;
  const std::vector<OptionSpec>& specs = optionSpecs();
  const OptionSpec* check = &specs[Check];
  bool seen[kOptionCount] = {};
  ArgReader reader(argc, argv, specs.data(), specs.size());
  for (Arg arg = reader.next(); arg.kind != ArgKind::End; arg = reader.next()) {
    if (arg.kind == ArgKind::Operand || arg.kind == ArgKind::Unknown) {
      args.files.push_back(arg.name);
      continue;
    }
    const int id = arg.option->id;
    const bool valueApart = arg.value != nullptr && !arg.joined;
    if (id == Check || (valueApart && findOption(arg.value, specs.data(), specs.size()) == check))
      args.underCheck = true;
    args.options.push_back(Given{&kOptions[id], arg.name, arg.value,
                                 arg.kind == ArgKind::MissingValue, !args.files.empty(), seen[id]});
    seen[id] = true;
  }
  return args;
}

// Takes an option that stands before the file name into *line; false, with
// its fault said, when it cannot be taken.
bool takeOption(const Given& g, std::ostream& out, CommandLine* line) {
  if (g.row->alone) {
    print(out, kTakesNoOther, g.name);
    return false;
  }
  if (g.missingValue) {
    print(out, kNeedsValue, g.name);
    return false;
  }
  if (g.repeated) {
    print(out, kGivenTwice, g.name);
    return false;
  }
  switch (g.row->spec.id) {
    case Check:
      line->check = true;
      break;
    case Diff:
      line->diff = true;
      break;
    case MaxRemoved:
      if (!parseMaxRemoved(g.value, &line->maxRemoved)) {
        print(out, kNotAWholeNumber, g.value, g.name);
        return false;
      }
      line->guarded = true;
      break;
    case Backup:
      // An empty name would stand for no --backup at all.
      if (*g.value == '\0') {
        print(out, kNotAFolder, g.value, g.name);
        return false;
      }
      line->backupDir = g.value;
      break;
  }
  return true;
}

// Says the fault of an option after the file name; false when it has none
// of its own: a first -n or --check, which is told last (see refusal).
bool refusedAfterFile(const Given& g, std::ostream& out) {
  if (g.repeated)
    print(out, kGivenTwice, g.name);
  else if (g.row->alone)
    print(out, kTakesNoOther, g.name);
  else if (g.row->spec.id != Check)
    print(out, kBeforeTheFile, g.name);
  else
    return false;
  return true;
}

enum class Refusal { None, Said, Usage };

// Why the command line is refused, its message printed: the options before
// the file name in their order, a missing file, what follows the file, the
// options that do not go together. None, with *line filled in, when it is
// taken.
Refusal refusal(const Arguments& args, std::ostream& out, CommandLine* line) {
  for (const Given& g : args.options) {
    if (!g.afterFile && !takeOption(g, out, line))
      return Refusal::Said;
  }
  if (args.files.empty()) {
    print(out, kNeedsAFile, args.options.front().name);
    return Refusal::Said;
  }
  for (const Given& g : args.options) {
    if (g.afterFile && refusedAfterFile(g, out))
      return Refusal::Said;
  }
  const Given* check = args.first(Check);
  if (check != nullptr && !check->afterFile && args.files.size() > 1) {
    print(out, kOneFile, args.files[1], check->name);
    return Refusal::Said;
  }
  if (check != nullptr && check->afterFile) {
    print(out, kBeforeTheFile, check->name);
    return Refusal::Said;
  }
  if (args.files.size() > 1)
    return Refusal::Usage;
  const Given* backup = args.first(Backup);
  if (backup != nullptr && check != nullptr) {
    print(out, kForALoad, backup->name, check->name);
    return Refusal::Said;
  }
  line->path = args.files.front();
  return Refusal::None;
}

}  // namespace

// An argument that names an option is that option, but that --help, -h,
// --version and --export in the company of file names alone are file
// names: the command line is then refused with the usage, as any two file
// names are. Options come before the file name, each once.
ParsedCommandLine parseCommandLine(int argc, const char* const argv[], std::ostream& out,
                                   HelpStyle style, CommandLine* line) {
  ParsedCommandLine parsed;
  const char* program = argc > 0 ? argv[0] : "mbxload";
  if (answerInfoOption(argc, argv, out, "mbxload", helpText(), style))
    return parsed;
  if (argc == 2 && std::strcmp(argv[1], kOptions[Export].spec.longName) == 0) {
    line->exportStore = true;
    parsed.run = true;
    return parsed;
  }
  const Arguments args = readArguments(argc, argv);
  if (!args.hasUsualOption()) {
    // File names only: one is the file to load, any other count the usage.
    parsed.run = argc == 2;
    if (parsed.run)
      line->path = argv[1];
    else
      printUsage(out, program);
    return parsed;
  }
  switch (refusal(args, out, line)) {
    case Refusal::None:
      parsed.run = true;
      return parsed;
    case Refusal::Said:
      refuseCommandLine(out, program);
      break;
    case Refusal::Usage:
      printUsage(out, program);
      break;
  }
  parsed.exitStatus = args.underCheck ? kExitFailed : kExitDone;
  return parsed;
}
