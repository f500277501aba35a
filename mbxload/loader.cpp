#include "loader.h"

#include <cstring>
#include <string>
#include <vector>

#include "../common/print.h"
#include "aliases.h"
#include "fields.h"
#include "lines.h"
#include "store.h"

namespace {

const int kMaxFields = 100;
const char kSeparators[] = " \t\n\r";
const size_t kMaxMailbox = 8;
// The longest line, its line feed included, that a definitions file may
// hold. A longer one is refused whole: taken in pieces it would store a cut
// alias or make a mailbox out of a fragment.
const size_t kMaxLine = 1023;
const char kPasswordMask[] = "********";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct Run {
  std::ostream& out;
  Store store;
  AliasRegistry aliases;
  int nextSlot = 0;
};

// One definitions line, split, with the echo that its diagnostics show.
struct Line {
  int number = 0;
  std::vector<char> text;  // split in place
  char* fields[kMaxFields];
  int count = kMaxFields;
  bool overflow = false;
  std::string echoText;

  Line(int number, const std::string& raw) : number(number) {
    // The line is a C string: whatever follows a zero byte is not seen.
    const std::string visible(raw.c_str());
    text.assign(visible.begin(), visible.end());
    text.push_back('\0');
    overflow = splitFields(text.data(), fields, &count, kSeparators);
    echoText = maskPassword(visible);
  }

  // Echoes go to logs, so the password field is never repeated; quotes
  // around it and a line feed that ends it stay as read.
  std::string maskPassword(const std::string& visible) const {
    if (count < 3 || std::strcmp(fields[2], "-") == 0)
      return visible;
    const size_t at = static_cast<size_t>(fields[2] - text.data());
    size_t length = std::strlen(fields[2]);
    if (length > 0 && fields[2][length - 1] == '\n')
      --length;
    return visible.substr(0, at) + kPasswordMask + visible.substr(at + length);
  }
};

void echo(Run& run, const Line& line) { print(run.out, "--> %s", line.echoText.c_str()); }

void loadLine(Run& run, Line& line) {
  if (line.overflow) {
    print(run.out, "Error parsing line %d\n", line.number);
    echo(run, line);
    return;
  }
  if (line.count >= 1 && line.count <= 3) {
    print(run.out, "No aliases defined in line %d\n", line.number);
    echo(run, line);
    return;
  }
  const char* mailbox = line.fields[0];
  if (std::strlen(mailbox) > kMaxMailbox) {
    print(run.out, "Mailbox name is too long in line %d\n", line.number);
    echo(run, line);
    return;
  }
  if (asciiUpper(mailbox[0]) == 'A' && asciiUpper(mailbox[1]) == 'A') {
    print(run.out, "Mailbox name may not start with AA in line %d\n", line.number);
    echo(run, line);
    return;
  }
  if (line.count == 0)
    return;

  bool rejected = false;
  for (const char* c = mailbox; *c != '\0'; ++c) {
    if (!isAsciiAlnum(*c)) {
      print(run.out, "Mailbox name has illegal characeters in line %d\n", line.number);
      echo(run, line);
      rejected = true;
    }
  }

  for (int i = 3; i < line.count && !rejected; ++i) {
    const std::string alias = line.fields[i];
    if (const std::string* earlier = run.aliases.find(alias)) {
      print(run.out, "Repeated alias \"%s\" in line %d\n", earlier->c_str(), line.number);
      echo(run, line);
      rejected = true;
    }
    run.aliases.add(alias);
  }
  if (rejected)
    return;

  std::string aliasList;
  for (int i = 3; i < line.count; ++i) {
    if (i > 3)
      aliasList += ',';
    aliasList += line.fields[i];
  }
  const StatusCode status =
      writeSlot(run.store, run.nextSlot, EntryKind::Mailbox, aliasList,
                mailboxSpec(mailbox, line.fields[1], line.fields[2]));
  if (status != Success) {
    print(run.out, "%s\n", statusText(status));
    echo(run, line);
    return;
  }
  ++run.nextSlot;
}

}  // namespace

void runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
                Registry& registry) {
  if (argc != 2) {
    print(out, "%s filename\n", argc > 0 ? argv[0] : "mbxload");
    print(out, "Where filename is the name of the file with user\ndefinitions in the form:\n");
    print(out, "mailbox username password alias [alias] [alias]\n");
    return;
  }
  const char* path = argv[1];
  std::unique_ptr<InputFile> file = files.openForReading(path);
  if (!file) {
    print(out, "Could not find the file \"%s\".", path);
    return;
  }

  Run run{out, Store(), AliasRegistry()};
  const StatusCode status = openStore(registry, &run.store);
  if (status != Success) {
    print(out, "%s\n", statusText(status));
    return;
  }
  print(out, "Version %d.%02d\n", static_cast<int>(run.store.header.major),
        static_cast<int>(run.store.header.minor));
  const int oldSlotCount = run.store.header.slotCount;

  LineReader reader(*file);
  std::string raw;
  int number = 0;
  LineReader::Result result;
  while ((result = reader.next(&raw)) == LineReader::Line) {
    Line line(++number, raw);
    if (raw.size() > kMaxLine) {
      print(out, "Error parsing line %d\n", line.number);
      echo(run, line);
      continue;
    }
    loadLine(run, line);
  }
  if (result == LineReader::Failed) {
    // Taking a read error for the end of the file would blank every slot
    // after the last line read.
    file.reset();
    closeStore(run.store);
    print(out, "Could not find the file \"%s\".", path);
    return;
  }

  const int made = run.nextSlot;
  for (int i = made; i < oldSlotCount; ++i)
    writeSlot(run.store, i, EntryKind::Empty, "", "");
  file.reset();
  closeStore(run.store);
  print(out, "%d entries made (%d removed)\n", made, oldSlotCount > made ? oldSlotCount - made : 0);
}
