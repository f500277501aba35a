#include "mbxload/export.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/print.h"
#include "contract/fields.h"
#include "contract/slot.h"
#include "contract/store.h"
#include "mbxload/aliases.h"
#include "mbxload/definitions.h"

namespace {

const char kNone[] = "-";
// A carriage return, which a reader of a definitions file may take for a
// line end, and Ctrl-Z, which ends a text file.
const char kNeverInAField[] = "\r\x1a";
// Standard output is written in pieces of about this size.
const size_t kOutputPiece = 64 * 1024;

struct Slot {
  int index = 0;
  bool text = false;  // of type REG_SZ
  std::string value;  // up to its first zero byte
};

std::string folded(const std::string& alias) {
  std::string key = alias;
  for (char& c : key)
    c = asciiUpper(c);
  return key;
}

bool mailboxLoads(const std::string& mailbox) {
  if (mailbox.empty() || mailbox.size() > kMaxMailbox)
    return false;
  if (mailbox.size() >= 2 && asciiUpper(mailbox[0]) == 'A' && asciiUpper(mailbox[1]) == 'A')
    return false;
  return std::all_of(mailbox.begin(), mailbox.end(), isAsciiAlnum);
}

// Appends `field` as the splitter gives it back: bare, or in double quotes
// when it holds a blank or a tab or begins with a quote. Inside quotes the
// first character is taken whatever it is and a later quote ends the field,
// so a field that needs them and holds a quote after its first character
// cannot be written. `unclosed`: the field ends with the line feed of a
// quote never closed, and is written as that quote, running to the end of
// the line. False when the field cannot be written so.
bool appendField(std::string* line, const std::string& field, bool unclosed) {
  if (field.empty())
    return false;
  if (field.find_first_of(kNeverInAField) != std::string::npos)
    return false;
  if (unclosed) {
    const std::string inner = field.substr(0, field.size() - 1);
    if (inner.find('\n') != std::string::npos || inner.find('"', 1) != std::string::npos)
      return false;
    line->push_back('"');
    line->append(field);
    return true;
  }
  if (field.find('\n') != std::string::npos)
    return false;
  const bool quoted = field.find_first_of(" \t") != std::string::npos || field[0] == '"';
  if (!quoted) {
    line->append(field);
    return true;
  }
  if (field.find('"', 1) != std::string::npos)
    return false;
  line->push_back('"');
  line->append(field);
  line->push_back('"');
  return true;
}

// Whether `line` splits into exactly `fields`, as the loader splits it: a
// last field ended by a separator may not fill the table. Why not in *why.
bool splitsBack(const std::string& line, const std::vector<std::string>& fields,
                const FieldSplitter& splitter, const char** why) {
  if (line.size() > kMaxLine) {
    *why = "a line longer than a definitions file may hold";
    return false;
  }
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back('\0');
  char* split[kMaxFields];
  size_t lengths[kMaxFields];
  int count = kMaxFields;
  const bool overflow = splitter.split(copy.data(), line.size(), split, lengths, &count);
  bool same = !overflow && count == static_cast<int>(fields.size());
  for (int i = 0; same && i < count; ++i)
    same = fields[static_cast<size_t>(i)] == std::string(split[i], lengths[i]);
  if (!same)
    *why = overflow ? "more aliases than a definitions line may hold"
                    : "a field that a definitions line cannot hold as stored";
  return same;
}

// The definitions line for one mailbox slot, line feed included; empty,
// with the reason in *why, when no line gives the slot back as stored.
std::string lineFor(const std::string& text, const FieldSplitter& splitter,
                    const std::unordered_set<std::string>& used, const char** why,
                    std::string* repeated) {
  const SlotReading slot = readSlot(text);
  if (!slot.hasSpec) {
    *why = "no mailbox after the aliases";
    return std::string();
  }
  if (!mailboxLoads(slot.mailbox)) {
    *why = "a mailbox name that a load refuses";
    return std::string();
  }
  // A user or password of "-" reads as none; without a user, none is stored.
  if ((slot.hasUser && slot.user == kNone) || (slot.hasPassword && slot.password == kNone)) {
    *why = "a user name or password of \"-\", which a line gives as none";
    return std::string();
  }
  std::vector<std::string> fields;
  fields.push_back(slot.mailbox);
  fields.push_back(slot.hasUser ? slot.user : kNone);
  fields.push_back(slot.hasPassword ? slot.password : kNone);
  fields.insert(fields.end(), slot.aliases.begin(), slot.aliases.end());

  // What a load writes for these fields must be the slot's text exactly (a
  // tab after the aliases, for one, is written back as a blank).
  std::string aliases;
  for (size_t i = 3; i < fields.size(); ++i) {
    if (i > 3)
      aliases += ',';
    aliases += fields[i];
  }
  if (slotText(aliases, mailboxSpec(fields[0], fields[1], fields[2])) != text) {
    *why = "a text that a load does not write";
    return std::string();
  }

  std::string line;
  const std::string& last = fields.back();
  const bool unclosed = !last.empty() && last.back() == '\n';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0)
      line.push_back(' ');
    if (!appendField(&line, fields[i], unclosed && i + 1 == fields.size())) {
      *why = "a field that a definitions line cannot hold as stored";
      return std::string();
    }
  }
  if (!unclosed)
    line.push_back('\n');

  if (!splitsBack(line, fields, splitter, why))
    return std::string();

  // Aliases are unique over the whole file, whatever their case: of two
  // slots that share one, the later would be refused.
  std::unordered_set<std::string> own;
  for (size_t i = 3; i < fields.size(); ++i) {
    const std::string key = folded(fields[i]);
    if (used.count(key) != 0 || !own.insert(key).second) {
      *why = "an alias that an earlier line gives";
      *repeated = fields[i];
      return std::string();
    }
  }
  return line;
}

void leftOut(std::ostream* diagnostics, int index, const char* why) {
  if (diagnostics != nullptr)
    print(*diagnostics, "mbxload: %s left out: %s\n", slotName(index).c_str(), why);
}

}  // namespace

int exportStore(std::ostream& out, Registry& registry, std::ostream* diagnostics) {
  std::vector<Slot> slots;
  long rc = -1;
  if (const std::unique_ptr<Store> store = Store::open(registry, StoreAccess::Read).store) {
    const int count = store->header().slotCount;
    rc = store->forEachSlot([&](int index, const RegValue& value) {
      if (index >= count)
        return true;  // past the store's count: not one of its slots
      Slot slot;
      slot.index = index;
      slot.text = value.type == kRegSz;
      const char* data = reinterpret_cast<const char*>(value.data);
      const void* zero = std::memchr(data, 0, value.size);
      slot.value.assign(data, zero != nullptr ? static_cast<const char*>(zero) - data : value.size);
      slots.push_back(std::move(slot));
      return true;
    });
  }
  if (rc != 0) {
    print(out, "%s\n", statusText(NotInstalled));
    const std::string cause = registry.lastFailure();
    if (diagnostics != nullptr && !cause.empty())
      print(*diagnostics, "mbxload: %s\n", cause.c_str());
    return 2;
  }
  std::sort(slots.begin(), slots.end(),
            [](const Slot& a, const Slot& b) { return a.index < b.index; });

  const FieldSplitter splitter(kSeparators);
  std::unordered_set<std::string> used;
  std::string output;
  bool missed = false;
  for (const Slot& slot : slots) {
    const char kind = slot.value.empty() ? '\0' : slot.value[0];
    if (slot.text && kind == 'E')
      continue;  // holds no mailbox
    const char* why = nullptr;
    std::string repeated;
    std::string line;
    if (!slot.text) {
      why = "not a text value";
    } else if (kind == 'F' || kind == 'M' || kind == 'L' || kind == 'S') {
      why = "a kind that only the mail services write";
    } else if (kind != 'P') {
      why = "not a slot's text";
    } else {
      line = lineFor(slot.value, splitter, used, &why, &repeated);
    }
    if (line.empty()) {
      missed = true;
      if (!repeated.empty() && diagnostics != nullptr)
        print(*diagnostics, "mbxload: %s left out: alias \"%s\" is given by an earlier line\n",
              slotName(slot.index).c_str(), repeated.c_str());
      else
        leftOut(diagnostics, slot.index, why);
      continue;
    }
    const SlotReading reading = readSlot(slot.value);
    for (const std::string& alias : reading.aliases)
      used.insert(folded(alias));
    output += line;
    if (output.size() >= kOutputPiece) {
      out.write(output.data(), static_cast<std::streamsize>(output.size()));
      output.clear();
    }
  }
  out.write(output.data(), static_cast<std::streamsize>(output.size()));
  out.flush();
  return missed ? 1 : 0;
}
