#include "mbxload/plan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

#include "contract/slot.h"
#include "mbxload/aliases.h"

namespace {

const char kEmptySlot = 'E';
// Output is written in pieces of about this size.
const size_t kOutputPiece = 64 * 1024;

// A set of packed names (never 0), open addressing.
class NameSet {
 public:
  explicit NameSet(size_t expected) {
    size_t size = 16;
    while (size < expected * 2)
      size *= 2;
    table_.assign(size, 0);
  }
  // False when it was there already.
  bool insert(uint64_t name) {
    size_t at = place(name);
    if (table_[at] == name)
      return false;
    table_[at] = name;
    if (++count_ * 2 > table_.size())
      grow();
    return true;
  }
  bool contains(uint64_t name) const { return table_[place(name)] == name; }
  size_t size() const { return count_; }

 private:
  size_t place(uint64_t name) const {
    const size_t mask = table_.size() - 1;
    size_t at = static_cast<size_t>((name * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (table_[at] != 0 && table_[at] != name)
      at = (at + 1) & mask;
    return at;
  }
  void grow() {
    std::vector<uint64_t> old;
    old.swap(table_);
    table_.assign(old.size() * 2, 0);
    for (const uint64_t name : old)
      if (name != 0)
        table_[place(name)] = name;
  }
  std::vector<uint64_t> table_;
  size_t count_ = 0;
};

// A slot the store holds that holds a mailbox: below the old count and of
// any kind but "E".
bool holdsMailbox(const StoredSlots::Value& value, int32_t oldCount) {
  return value.index < oldCount && !(value.size > 0 && value.data[0] == kEmptySlot);
}

std::string folded(std::string name) {
  for (char& c : name)
    c = asciiUpper(c);
  return name;
}

// What differs between a slot's old text and its new one, as --diff names
// it: "kind", "user", "password", "aliases +ADDED -REMOVED" joined by ", ";
// then "mailbox" for a name spelled in another case, and "text" when none of
// these tells the texts apart.
// A message callers match byte for byte, typos included: never reword it.
std::string changedParts(const std::string& was, const std::string& now) {
  const SlotReading a = readSlot(was);
  const SlotReading b = readSlot(now);
  std::vector<std::string> parts;
  if (a.kind != b.kind)
    parts.push_back("kind");
  if (a.hasUser != b.hasUser || a.user != b.user)
    parts.push_back("user");
  if (a.hasPassword != b.hasPassword || a.password != b.password)
    parts.push_back("password");
  if (a.aliases != b.aliases) {
    std::string part = "aliases";
    for (const std::string& alias : b.aliases)
      if (std::find(a.aliases.begin(), a.aliases.end(), alias) == a.aliases.end())
        part += " +" + alias;
    for (const std::string& alias : a.aliases)
      if (std::find(b.aliases.begin(), b.aliases.end(), alias) == b.aliases.end())
        part += " -" + alias;
    parts.push_back(part);
  }
  if (a.mailbox != b.mailbox)
    parts.push_back("mailbox");
  if (parts.empty())
    parts.push_back("text");
  std::string joined;
  for (const std::string& part : parts)
    joined += (joined.empty() ? "" : ", ") + part;
  return joined;
}

void flushPiece(std::ostream& out, std::string* text, bool last) {
  if (!last && text->size() < kOutputPiece)
    return;
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.flush();
  text->clear();
}

}  // namespace

uint64_t packedName(const char* name, size_t length) {
  if (length == 0 || length > 8)
    return 0;
  uint64_t packed = 0;
  for (size_t i = 0; i < length; ++i)
    packed = packed << 8 | static_cast<unsigned char>(asciiUpper(name[i]));
  return packed << (8 * (8 - length));
}

Plan::Plan() : splitter_(kSeparators) {}

void Plan::reserve(int32_t count) {
  if (count <= 0 || count > (1 << 24))
    return;
  entries_.reserve(static_cast<size_t>(count));
  names_.reserve(static_cast<size_t>(count));
}

namespace {

// An entry's line form (Plan::Entry): the size of the line kept beside the
// text, or kRebuilt and the end of the line that the text gives back.
constexpr uint16_t kRebuilt = 0x8000;
const char* const kLineEnds[] = {"\n", "\r\n", ""};

// Whether `line` is its fields joined by single blanks, bare, ended by one
// of kLineEnds (its place there in *end), and so what its slot text gives
// back (rebuiltLine): a user of "-" drops the password from the text, so it
// then has to be "-" too.
bool givenBackByText(const DefinitionLine& line, uint16_t* end) {
  const std::string& read = line.read;
  const char* const base = line.text.data();
  size_t at = 0;
  for (int i = 0; i < line.count; ++i) {
    // A quoted field starts past its quote, and a run of separators moves
    // the next field on: either leaves a field out of its place.
    if (line.fields[i] != base + at)
      return false;
    at += line.lengths[i];
    if (i + 1 < line.count && read[at++] != ' ')
      return false;
  }
  const size_t rest = read.size() - at;
  if (rest == 1 && read[at] == '\n')
    *end = 0;
  else if (rest == 2 && read[at] == '\r' && read[at + 1] == '\n')
    *end = 1;
  else if (rest == 0)
    *end = 2;
  else
    return false;
  const auto isNone = [&](int field) {
    return line.lengths[field] == 1 && line.fields[field][0] == kNoneField[0];
  };
  return !isNone(kUserField) || isNone(kPasswordField);
}

// The line that a slot text of `size` bytes at `text` comes from, its fields
// split by single blanks: the mailbox, the user and the password ("-" where
// the text has none), the aliases; then `end`.
void rebuiltLine(const char* text, size_t size, const char* end, std::string* line) {
  const char* const stop = text + size;
  const char* aliases = text + 1;
  const char* blank = static_cast<const char*>(std::memchr(aliases, ' ', stop - aliases));
  const char* spec = blank + 1;
  const char* userAt = static_cast<const char*>(std::memchr(spec, ',', stop - spec));
  const char* passwordAt =
      userAt != nullptr
          ? static_cast<const char*>(std::memchr(userAt + 1, ',', stop - userAt - 1))
          : nullptr;
  line->assign(spec, (userAt != nullptr ? userAt : stop) - spec);
  line->push_back(' ');
  if (userAt != nullptr)
    line->append(userAt + 1, (passwordAt != nullptr ? passwordAt : stop) - userAt - 1);
  else
    line->append(kNoneField);
  line->push_back(' ');
  if (passwordAt != nullptr)
    line->append(passwordAt + 1, stop - passwordAt - 1);
  else
    line->append(kNoneField);
  line->push_back(' ');
  for (const char* at = aliases; at < blank; ++at)
    line->push_back(*at == ',' ? ' ' : *at);
  line->append(end);
}

}  // namespace

void Plan::accept(const DefinitionLine& line) {
  static_assert(kMaxLine < kRebuilt, "a kept line's size fits beside the flag");
  const size_t textSize = line.slotTextSize();
  uint16_t end = 0;
  const bool rebuilt = givenBackByText(line, &end);
  const size_t lineSize = rebuilt ? 0 : line.read.size();
  char* text = texts_.take(textSize + lineSize);
  line.writeSlotText(text);
  if (!rebuilt)
    std::memcpy(text + textSize, line.read.data(), lineSize);
  entries_.push_back(Entry{text, line.number, static_cast<uint16_t>(textSize),
                           static_cast<uint16_t>(rebuilt ? kRebuilt | end : lineSize)});
  names_.push_back(packedName(line.fields[kMailboxField], line.lengths[kMailboxField]));
}

void Plan::line(int entry, DefinitionLine* line) const {
  const Entry& e = entries_[static_cast<size_t>(entry)];
  if (e.lineForm & kRebuilt) {
    rebuiltLine(e.text, e.textSize, kLineEnds[e.lineForm & ~kRebuilt], &line->read);
  } else {
    line->read.assign(e.text + e.textSize, e.lineForm);
  }
  line->zeroPastKept = false;
  line->split(e.number, splitter_);
}

void Plan::slotText(int entry, std::string* text) const {
  const Entry& e = entries_[static_cast<size_t>(entry)];
  text->assign(e.text, e.textSize);
}

long Plan::removedMailboxes() const {
  NameSet named(names_.size());
  for (const uint64_t name : names_)
    named.insert(name);
  NameSet removed(1024);
  std::unordered_set<std::string> others;  // names no line can give
  for (size_t i = 0; i < stored.size(); ++i) {
    const StoredSlots::Value value = stored.at(i);
    if (!holdsMailbox(value, oldCount))
      continue;
    size_t from = 0;
    size_t size = 0;
    slotMailboxSpan(value.data, value.size, &from, &size);
    const uint64_t packed = packedName(value.data + from, size);
    if (packed == 0)
      others.insert(folded(std::string(value.data + from, size)));
    else if (!named.contains(packed))
      removed.insert(packed);
  }
  return static_cast<long>(removed.size() + others.size());
}

int Plan::emptied(int made) const {
  const int32_t blankEnd = made < oldCount ? stored.end(oldCount) : oldCount;
  return blankEnd > made ? blankEnd - made : 0;
}

std::vector<Plan::OldMailbox> Plan::oldMailboxes(int first) const {
  std::vector<OldMailbox> old;
  for (size_t i = 0; i < stored.size(); ++i) {
    const StoredSlots::Value value = stored.at(i);
    if (value.index < first || !holdsMailbox(value, oldCount))
      continue;
    size_t from = 0;
    size_t size = 0;
    slotMailboxSpan(value.data, value.size, &from, &size);
    old.push_back(OldMailbox{i, packedName(value.data + from, size)});
  }
  return old;
}

bool Plan::sameText(int entry, const StoredSlots::Value& value) const {
  const Entry& e = entries_[static_cast<size_t>(entry)];
  return value.holds(e.text, e.textSize);
}

std::vector<int> Plan::liveEntries() const {
  std::vector<int> live;
  live.reserve(entries_.size() - dropped_.size());
  size_t drop = 0;
  for (int entry = 0; entry < entries(); ++entry) {
    if (drop < dropped_.size() && dropped_[drop] == entry)
      ++drop;
    else
      live.push_back(entry);
  }
  return live;
}

// A message callers match byte for byte, typos included: never reword it.
void Plan::printDiff(std::ostream& out) const {
  std::vector<int> live = liveEntries();
  // The leading entries whose slots hold their texts already change nothing,
  // and each meets its own slot, as the matching below would pair them: the
  // rest is matched against the mailboxes past them.
  size_t inPlace = 0;
  for (StoredSlots::Value was; inPlace < live.size(); ++inPlace) {
    if (!stored.find(static_cast<int>(inPlace), &was) || !holdsMailbox(was, oldCount) ||
        !sameText(live[inPlace], was))
      break;
  }
  live.erase(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(inPlace));
  const std::vector<OldMailbox> old = oldMailboxes(static_cast<int>(inPlace));
  // The old mailbox (its place in `old`) that entry live[k] meets, -1 for
  // none. When the names come in the same order on both sides, the k-th
  // entry meets the k-th old mailbox; past that each name's old slots are
  // taken in slot order, through a chain of each name's slots.
  size_t same = 0;
  while (same < live.size() && same < old.size() && old[same].name != 0 &&
         old[same].name == names_[static_cast<size_t>(live[same])])
    ++same;
  std::vector<int> pairs;
  std::vector<char> matched(old.size(), 0);
  std::fill(matched.begin(), matched.begin() + static_cast<std::ptrdiff_t>(same), 1);
  if (same < live.size() && same < old.size()) {
    // Each name's first and last old mailbox not yet met; the name is that
    // of old[first].
    struct Chain {
      int first;
      int last;
    };
    size_t size = 16;
    while (size < (old.size() - same) * 2)
      size *= 2;
    std::vector<Chain> chains(size, Chain{-1, -1});
    const size_t mask = size - 1;
    auto chainOf = [&](uint64_t name, bool adding) -> Chain* {
      size_t at = static_cast<size_t>((name * 0x9E3779B97F4A7C15ull) >> 20) & mask;
      while (chains[at].last >= 0) {
        if (old[static_cast<size_t>(chains[at].last)].name == name)
          return &chains[at];
        at = (at + 1) & mask;
      }
      return adding ? &chains[at] : nullptr;
    };
    std::vector<int> next(old.size(), -1);
    for (size_t i = same; i < old.size(); ++i) {
      if (old[i].name == 0)
        continue;  // no line names it
      Chain* chain = chainOf(old[i].name, true);
      if (chain->last >= 0)
        next[static_cast<size_t>(chain->last)] = static_cast<int>(i);
      else
        chain->first = static_cast<int>(i);
      chain->last = static_cast<int>(i);
    }
    pairs.assign(live.size() - same, -1);
    for (size_t k = same; k < live.size(); ++k) {
      Chain* chain = chainOf(names_[static_cast<size_t>(live[k])], false);
      if (chain == nullptr || chain->first < 0)
        continue;
      pairs[k - same] = chain->first;
      matched[static_cast<size_t>(chain->first)] = 1;
      chain->first = next[static_cast<size_t>(chain->first)];
    }
  }

  std::string shown;
  std::string text;
  for (size_t k = 0; k < live.size(); ++k) {
    const int entry = live[k];
    const int pair = k < same ? static_cast<int>(k) : k - same < pairs.size() ? pairs[k - same] : -1;
    const StoredSlots::Value was =
        pair >= 0 ? stored.at(old[static_cast<size_t>(pair)].at) : StoredSlots::Value();
    if (pair >= 0 && sameText(entry, was))
      continue;  // the same text, in whatever slot
    slotText(entry, &text);
    const std::string name = slotMailbox(text.data(), text.size());
    if (pair < 0) {
      shown += "+ " + name + "\n";
    } else {
      shown += "~ " + name + ": " + changedParts(was.text(), text) + "\n";
    }
    flushPiece(out, &shown, false);
  }
  for (size_t i = 0; i < old.size(); ++i) {
    if (matched[i])
      continue;
    const StoredSlots::Value value = stored.at(old[i].at);
    shown += "- " + slotMailbox(value.data, value.size) + "\n";
    flushPiece(out, &shown, false);
  }
  flushPiece(out, &shown, true);
}

void LineReports::add(int nextEntry, const std::string& text) {
  if (!hold_) {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    out_.flush();
    return;
  }
  held_ += text;
  marks_.push_back(Mark{nextEntry, held_.size()});
}

void LineReports::printBefore(int entry) {
  while (printedMarks_ < marks_.size() &&
         (entry < 0 || marks_[printedMarks_].nextEntry <= entry))
    ++printedMarks_;
  const size_t end = printedMarks_ > 0 ? marks_[printedMarks_ - 1].end : 0;
  if (end <= printed_)
    return;
  out_.write(held_.data() + printed_, static_cast<std::streamsize>(end - printed_));
  out_.flush();
  printed_ = end;
}
