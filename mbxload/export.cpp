#include "mbxload/export.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/print.h"
#include "contract/fields.h"
#include "contract/slot.h"
#include "mbxload/aliases.h"
#include "mbxload/definitions.h"

#if !defined(__GNUC__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace {

// A carriage return, which a reader of a definitions file may take for a
// line end, and Ctrl-Z, which ends a text file.
const char kNeverInAField[] = "\r\x1a";
// The lines are written in pieces of about this size.
const size_t kOutputPiece = 64 * 1024;

// A piece of a slot's text.
struct Piece {
  const char* text;
  size_t length;
  bool operator==(const char* other) const {
    return std::strlen(other) == length && std::memcmp(text, other, length) == 0;
  }
};

// Starts fetching the memory at `at` into the cache, without waiting for it.
inline void prefetch(const void* at) {
#if defined(__GNUC__)
  __builtin_prefetch(at);
#elif defined(_M_X64) || defined(_M_IX86)
  _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
#else
  (void)at;
#endif
}

bool endsAlias(char c) { return c == ',' || c == ' ' || c == '\t'; }

bool equalFolded(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i]))
      return false;
  return true;
}

// Values of the store as a read gave them, copied into blocks that never
// move: one record a value, its slot index, its size, whether it is text,
// then its bytes. The slots come out in index order without a sort of the
// records: a store's slots are mostly numbered from 0 without gaps.
class Snapshot {
 public:
  // Every value that names a slot below the store's count. The registry's
  // error.
  long read(Store& store) {
    const int count = store.header().slotCount;
    return store.forEachSlot([&](int index, const RegValue& value) {
      if (index >= count)
        return true;  // past the store's count: not one of its slots
      add(index, value);
      return true;
    });
  }

  void add(int index, const RegValue& value) {
    const size_t need = kHead + value.size;
    if (blocks_.empty() || filled_.back() + need > kBlock) {
      // A value larger than a block has one of its own, of its size.
      blocks_.emplace_back(new char[std::max(need, kBlock)]);
      filled_.push_back(0);
    }
    char* record = blocks_.back().get() + filled_.back();
    const uint32_t index32 = static_cast<uint32_t>(index);
    std::memcpy(record, &index32, 4);
    std::memcpy(record + 4, &value.size, 4);
    record[8] = value.type == kRegSz ? 1 : 0;
    if (value.size > 0)
      std::memcpy(record + kHead, value.data, value.size);
    filled_.back() += need;
    ++records_;
  }

  // Lets go of every record, keeping a block for the next.
  void clear() {
    if (blocks_.size() > 1 || (!filled_.empty() && filled_[0] > kBlock)) {
      blocks_.clear();
      filled_.clear();
    }
    if (!filled_.empty())
      filled_[0] = 0;
    records_ = 0;
  }

  size_t records() const { return records_; }


  struct Slot {
    int index;
    bool text;
    const char* data;
    size_t size;
  };

  // The places of the slots, in index order.
  std::vector<uint64_t> order() const {
    std::vector<uint64_t> byIndex(records_, 0);  // place + 1
    std::vector<std::pair<int, uint64_t>> beyond;
    walk([&](int index, uint64_t place) {
      if (static_cast<size_t>(index) < records_)
        byIndex[static_cast<size_t>(index)] = place + 1;
      else
        beyond.emplace_back(index, place);
    });
    std::sort(beyond.begin(), beyond.end());
    size_t n = 0;
    for (const uint64_t place : byIndex)
      if (place != 0)
        byIndex[n++] = place - 1;
    byIndex.resize(n);
    for (const auto& slot : beyond)
      byIndex.push_back(slot.second);
    return byIndex;
  }

  // The places of the slots in the order they were added.
  std::vector<uint64_t> inReadOrder() const {
    std::vector<uint64_t> places;
    places.reserve(records_);
    walk([&](int, uint64_t place) { places.push_back(place); });
    return places;
  }

  Slot slotAt(uint64_t place) const {
    const char* record = ref(place);
    Slot slot;
    uint32_t index = 0;
    uint32_t size = 0;
    std::memcpy(&index, record, 4);
    std::memcpy(&size, record + 4, 4);
    slot.index = static_cast<int>(index);
    slot.size = size;
    slot.text = record[8] != 0;
    slot.data = record + kHead;
    return slot;
  }

  // The text of slot `index`, looked for in `order` (this snapshot's
  // order()).
  bool textOf(const std::vector<uint64_t>& order, int index, std::string* text) const {
    const auto at = std::lower_bound(order.begin(), order.end(), index,
                                     [&](uint64_t place, int wanted) {
                                       return slotAt(place).index < wanted;
                                     });
    if (at == order.end() || slotAt(*at).index != index)
      return false;
    const Slot slot = slotAt(*at);
    text->assign(slot.data, slot.size);
    return true;
  }

  const char* ref(uint64_t at) const {
    return blocks_[static_cast<size_t>(at >> kBlockBits)].get() + (at & (kBlock - 1));
  }

 private:
  static constexpr int kBlockBits = 20;
  static constexpr size_t kBlock = size_t(1) << kBlockBits;
  static constexpr size_t kHead = 9;

  // Hands each record's slot index and place to `visit`, in read order.
  template <typename Visit>
  void walk(Visit visit) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const char* block = blocks_[b].get();
      for (size_t at = 0; at < filled_[b];) {
        uint32_t index = 0;
        uint32_t size = 0;
        std::memcpy(&index, block + at, 4);
        std::memcpy(&size, block + at + 4, 4);
        visit(static_cast<int>(index), (static_cast<uint64_t>(b) << kBlockBits) | at);
        at += kHead + size;
      }
    }
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> filled_;  // the bytes of each block that hold records
  size_t records_ = 0;
};

// The hashes that more than one alias of the store's mailbox slots has:
// only an alias of one of them can repeat one printed before, so only
// those go into the table of printed aliases, which stays small. Every
// alias's hash is taken first, the list sorted and the repeated ones kept.
class SharedHashes {
 public:
  // Takes the hash of each alias of a slot's `size` bytes at `data`, cut
  // as a line's aliases are: from after the "P" to the first blank or tab,
  // at each comma.
  void addAliasesOf(const unsigned char* data, size_t size) {
    if (size == 0 || data[0] != 'P')
      return;
    const char* text = reinterpret_cast<const char*>(data);
    size_t start = 1;
    for (size_t i = 1; i <= size; ++i) {
      const char c = i < size ? text[i] : ' ';
      if (c != ',' && c != ' ' && c != '\t')
        continue;
      all_.push_back(foldedHash(text + start, i - start));
      if (c != ',')
        break;
      start = i + 1;
    }
  }

  // Keeps the hashes taken more than once, and lets go of the rest.
  void settle() {
    sortHashes();
    std::vector<uint32_t> shared;
    for (size_t i = 1; i < all_.size(); ++i)
      if (all_[i] == all_[i - 1] && (shared.empty() || shared.back() != all_[i]))
        shared.push_back(all_[i]);
    std::vector<uint32_t>().swap(all_);
    size_t capacity = 16;
    while (capacity < 2 * shared.size())
      capacity *= 2;
    set_.assign(capacity, 0);
    for (const uint32_t hash : shared) {
      if (hash == 0) {
        zero_ = true;
        continue;
      }
      size_t i = hash & (capacity - 1);
      while (set_[i] != 0)
        i = (i + 1) & (capacity - 1);
      set_[i] = hash;
    }
    count_ = shared.size();
  }

  size_t size() const { return count_; }

  bool contains(uint32_t hash) const {
    if (hash == 0)
      return zero_;
    const size_t mask = set_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (set_[i] == hash)
        return true;
      if (set_[i] == 0)
        return false;
    }
  }

 private:
  // Three passes of a radix sort, eleven bits each.
  void sortHashes() {
    std::vector<uint32_t> other(all_.size());
    for (int shift = 0; shift < 33; shift += 11) {
      size_t counts[2049] = {};
      for (const uint32_t hash : all_)
        ++counts[((hash >> shift) & 2047) + 1];
      for (size_t b = 1; b < 2049; ++b)
        counts[b] += counts[b - 1];
      for (const uint32_t hash : all_)
        other[counts[(hash >> shift) & 2047]++] = hash;
      all_.swap(other);
    }
  }

  std::vector<uint32_t> all_;
  std::vector<uint32_t> set_;  // open addressing, 0 empty
  bool zero_ = false;
  size_t count_ = 0;
};

// The text of a printed slot, by its index, into *text; false when it
// cannot be had.
typedef std::function<bool(int index, std::string* text)> SlotSource;

// Aliases of the lines printed so far (those of SharedHashes), without
// regard to ASCII case: an open-addressing table of 8-byte entries, the
// alias's 32-bit hash and the index of the slot that gave it (+ 1; 0 is
// empty). The texts are not kept: a slot's text is fetched again only where
// the hashes agree. An entry's place comes from its hash, so the table
// grows without a text read; it never fills past 80%.
class PrintedAliases {
 public:
  // Sized first for `expected` aliases.
  PrintedAliases(size_t expected, SlotSource source) : source_(std::move(source)) {
    size_t capacity = 1024;
    while (capacity < expected + expected / 4)
      capacity *= 2;
    table_.assign(capacity, Entry{0, 0});
  }

  bool contains(const char* alias, size_t length, uint32_t hash) {
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry entry = table_[i];
      if (entry.slot == 0)
        return false;
      if (entry.hash == hash && givenBy(static_cast<int>(entry.slot - 1), alias, length))
        return true;
    }
  }

  void add(uint32_t hash, int index) {
    if (count_ + 1 > table_.size() - table_.size() / 5)
      grow();
    place(Entry{hash, static_cast<uint32_t>(index) + 1});
    ++count_;
  }

 private:
  struct Entry {
    uint32_t hash;
    uint32_t slot;
  };

  void place(const Entry& entry) {
    const size_t mask = table_.size() - 1;
    size_t i = entry.hash & mask;
    while (table_[i].slot != 0)
      i = (i + 1) & mask;
    table_[i] = entry;
  }

  void grow() {
    std::vector<Entry> old(table_.size() * 2, Entry{0, 0});
    old.swap(table_);
    for (const Entry& entry : old)
      if (entry.slot != 0)
        place(entry);
  }

  // Whether slot `index` gives `alias`.
  bool givenBy(int index, const char* alias, size_t length) {
    if (!source_(index, &text_))
      return false;
    const char* end = text_.data() + text_.size();
    for (const char* start = text_.data() + 1; start <= end;) {
      const char* stop = start;
      while (stop < end && !endsAlias(*stop))
        ++stop;
      if (static_cast<size_t>(stop - start) == length && equalFolded(alias, start, length))
        return true;
      if (stop == end || *stop != ',')
        return false;
      start = stop + 1;
    }
    return false;
  }

  SlotSource source_;
  std::vector<Entry> table_;
  size_t count_ = 0;
  std::string text_;
};

// What a field holds that decides how it is written, one bit a class.
enum : unsigned char { kNever = 1, kLineFeed = 2, kBlank = 4 };

struct ByteClasses {
  unsigned char of[256] = {};
  ByteClasses() {
    for (const char* c = kNeverInAField; *c != '\0'; ++c)
      of[static_cast<unsigned char>(*c)] = kNever;
    of[static_cast<unsigned char>('\n')] = kLineFeed;
    of[static_cast<unsigned char>(' ')] = kBlank;
    of[static_cast<unsigned char>('\t')] = kBlank;
  }
};
const ByteClasses kClasses;

unsigned classesOf(const char* text, size_t length) {
  unsigned classes = 0;
  for (size_t i = 0; i < length; ++i)
    classes |= kClasses.of[static_cast<unsigned char>(text[i])];
  return classes;
}

// Appends `field` as the splitter gives it back: bare, or in double quotes
// when it holds a blank or a tab or begins with a quote. Inside quotes the
// first character is taken whatever it is and a later quote ends the field,
// so a field that needs them and holds a quote after its first character
// cannot be written. `unclosed`: the field ends with the line feed of a
// quote never closed, and is written as that quote, running to the end of
// the line. False when the field cannot be written so.
bool appendField(std::string* line, const Piece& field, bool unclosed) {
  if (field.length == 0)
    return false;
  const size_t inner = unclosed ? field.length - 1 : field.length;
  const unsigned classes = classesOf(field.text, inner);
  if ((classes & (kNever | kLineFeed)) != 0)
    return false;
  const bool quoted = unclosed || (classes & kBlank) != 0 || field.text[0] == '"';
  if (quoted && inner > 1 && std::memchr(field.text + 1, '"', inner - 1) != nullptr)
    return false;
  if (quoted)
    line->push_back('"');
  line->append(field.text, field.length);
  if (quoted && !unclosed)
    line->push_back('"');
  return true;
}

// Makes the lines of a snapshot, one slot at a time, with buffers kept
// from slot to slot.
class LineMaker {
 public:
  // `shared`: the hashes of the aliases that may repeat, settled.
  LineMaker(const SharedHashes& shared, SlotSource source)
      : shared_(shared), aliases_(shared.size(), std::move(source)), splitter_(kSeparators) {}

  // The definitions line for slot `index`, the mailbox slot text of
  // `length` bytes at `text`, a "P" first and no zero byte, in *line, its
  // line feed included; false, with the reason in *why, when no line gives
  // the slot back as stored (an alias given by an earlier line in
  // *repeated).
  bool make(const char* text, size_t length, int index, std::string* line,
            const char** why, std::string* repeated);




 private:
  bool splitsBack(const std::string& line, const char** why);

  const SharedHashes& shared_;
  PrintedAliases aliases_;  // of the shared hashes only
  const FieldSplitter splitter_;
  std::vector<Piece> fields_;
  std::vector<uint32_t> hashes_;
  std::vector<char> copy_;
};

bool LineMaker::make(const char* text, size_t length, int index,
                     std::string* line, const char** why, std::string* repeated) {
  line->clear();
  const char* end = text + length;
  const char* aliasesEnd = text + 1;
  while (aliasesEnd < end && *aliasesEnd != ' ' && *aliasesEnd != '\t')
    ++aliasesEnd;
  if (aliasesEnd == end) {
    *why = "no mailbox after the aliases";
    return false;
  }
  // The mailbox spec, split at its first two commas.
  const char* spec = aliasesEnd + 1;
  const char* userAt = static_cast<const char*>(std::memchr(spec, ',', end - spec));
  const Piece mailbox{spec, static_cast<size_t>((userAt != nullptr ? userAt : end) - spec)};
  const char* passwordAt =
      userAt != nullptr ? static_cast<const char*>(std::memchr(userAt + 1, ',', end - userAt - 1))
                        : nullptr;
  if (mailbox.length == 0 ||
      checkMailboxName(mailbox.text, mailbox.length).fault != MailboxRule::None) {
    *why = "a mailbox name that a load refuses";
    return false;
  }
  const Piece none{kNoneField, 1};
  const Piece user = userAt == nullptr ? none
                     : Piece{userAt + 1, static_cast<size_t>(
                                             (passwordAt != nullptr ? passwordAt : end) - userAt - 1)};
  const Piece password =
      passwordAt == nullptr ? none : Piece{passwordAt + 1, static_cast<size_t>(end - passwordAt - 1)};
  // A user or password of "-" reads as none; without a user, none is stored.
  if ((userAt != nullptr && user == kNoneField) ||
      (passwordAt != nullptr && password == kNoneField)) {
    *why = "a user name or password of \"-\", which a line gives as none";
    return false;
  }
  // A load writes one blank after the aliases: a tab there is not given back.
  if (*aliasesEnd != ' ') {
    *why = "a text that a load does not write";
    return false;
  }
  fields_.resize(kFirstAliasField);
  fields_[kMailboxField] = mailbox;
  fields_[kUserField] = user;
  fields_[kPasswordField] = password;
  for (const char* alias = text + 1;;) {
    const char* comma = static_cast<const char*>(std::memchr(alias, ',', aliasesEnd - alias));
    const char* stop = comma != nullptr ? comma : aliasesEnd;
    fields_.push_back(Piece{alias, static_cast<size_t>(stop - alias)});
    if (comma == nullptr)
      break;
    alias = comma + 1;
  }

  const Piece& last = fields_.back();
  const bool unclosed = last.length > 0 && last.text[last.length - 1] == '\n';
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0)
      line->push_back(' ');
    if (!appendField(line, fields_[i], unclosed && i + 1 == fields_.size())) {
      *why = "a field that a definitions line cannot hold as stored";
      return false;
    }
  }
  if (!unclosed)
    line->push_back('\n');
  if (!splitsBack(*line, why))
    return false;

  // Aliases are unique over the whole file, whatever their case: of two
  // slots that share one, the later would be refused.
  const size_t first = kFirstAliasField;
  hashes_.clear();
  for (size_t i = first; i < fields_.size(); ++i) {
    const Piece& alias = fields_[i];
    const uint32_t hash = foldedHash(alias.text, alias.length);
    bool repeats = shared_.contains(hash) && aliases_.contains(alias.text, alias.length, hash);
    for (size_t j = first; j < i && !repeats; ++j)
      repeats = hashes_[j - first] == hash && fields_[j].length == alias.length &&
                equalFolded(alias.text, fields_[j].text, alias.length);
    if (repeats) {
      *why = "an alias that an earlier line gives";
      repeated->assign(alias.text, alias.length);
      return false;
    }
    hashes_.push_back(hash);
  }
  for (size_t i = first; i < fields_.size(); ++i)
    if (shared_.contains(hashes_[i - first]))
      aliases_.add(hashes_[i - first], index);
  return true;
}

// Whether `line` splits into exactly the fields, as the loader splits it: a
// last field ended by a separator may not fill the table. Why not in *why.
bool LineMaker::splitsBack(const std::string& line, const char** why) {
  if (line.size() > kMaxLine) {
    *why = "a line longer than a definitions file may hold";
    return false;
  }
  copy_.assign(line.begin(), line.end());
  copy_.push_back('\0');
  char* split[kMaxFields];
  size_t lengths[kMaxFields];
  int count = kMaxFields;
  const bool overflow = splitter_.split(copy_.data(), line.size(), split, lengths, &count);
  bool same = !overflow && count == static_cast<int>(fields_.size());
  for (int i = 0; same && i < count; ++i) {
    const Piece& field = fields_[static_cast<size_t>(i)];
    same = lengths[i] == field.length && std::memcmp(split[i], field.text, field.length) == 0;
  }
  if (!same)
    *why = overflow ? "more aliases than a definitions line may hold"
                    : "a field that a definitions line cannot hold as stored";
  return same;
}

// A slot left out of the export, and why: every reason given here and in
// LineMaker is part of the message.
// A message callers match byte for byte, typos included: never reword it.
void leftOut(std::ostream* diagnostics, int index, const char* why) {
  if (diagnostics != nullptr)
    print(*diagnostics, "mbxload: %s left out: %s\n", slotName(index).c_str(), why);
}

// Prints the lines of slots, one run of them after another, on `out` in
// pieces.
class Printer {
 public:
  Printer(const SharedHashes& shared, SlotSource source, std::ostream& out,
          std::ostream* diagnostics)
      : maker_(shared, std::move(source)), out_(out), diagnostics_(diagnostics),
        failed_(!out) {}

  // Prints the slots of `snapshot` at the places of `order`, in that order,
  // after those printed before. False once a write failed.
  bool print(const Snapshot& snapshot, const std::vector<uint64_t>& order);

  // Writes what is left; how the export went.
  ExportOutcome finish() {
    if (!failed_)
      writeOut();
    if (!failed_) {
      out_.flush();
      failed_ = !out_;
    }
    if (failed_)
      return ExportOutcome::OutputFailed;
    return missed_ ? ExportOutcome::LeftOut : ExportOutcome::Complete;
  }

 private:
  void writeOut() {
    out_.write(output_.data(), static_cast<std::streamsize>(output_.size()));
    output_.clear();
    failed_ = !out_;
  }
  void visit(const Snapshot::Slot& slot);

  LineMaker maker_;
  std::ostream& out_;
  std::ostream* diagnostics_;
  std::string output_;
  std::string line_;
  std::string repeated_;
  bool missed_ = false;
  bool failed_;
};

void Printer::visit(const Snapshot::Slot& slot) {
  // The text as the services read it, up to a terminator at its end.
  const size_t length =
      slot.size > 0 && slot.data[slot.size - 1] == '\0' ? slot.size - 1 : slot.size;
  const char kind = length > 0 ? slot.data[0] : '\0';
  if (slot.text && kind == 'E')
    return;  // holds no mailbox
  const char* why = nullptr;
  repeated_.clear();
  bool made = false;
  if (!slot.text) {
    why = "not a text value";
  } else if (kind == 'F' || kind == 'M' || kind == 'L' || kind == 'S') {
    why = "a kind that only the mail services write";
  } else if (kind != 'P') {
    why = "not a slot's text";
  } else if (std::memchr(slot.data, '\0', length) != nullptr) {
    why = "a zero byte, which a definitions line cannot hold";
  } else {
    made = maker_.make(slot.data, length, slot.index, &line_, &why, &repeated_);
  }
  if (!made) {
    missed_ = true;
    if (!repeated_.empty() && diagnostics_ != nullptr)
      ::print(*diagnostics_, "mbxload: %s left out: alias \"%s\" is given by an earlier line\n",
              slotName(slot.index).c_str(), repeated_.c_str());
    else
      leftOut(diagnostics_, slot.index, why);
    return;
  }
  output_ += line_;
  if (output_.size() >= kOutputPiece)
    writeOut();
}

bool Printer::print(const Snapshot& snapshot, const std::vector<uint64_t>& order) {
  // The records come in the registry's order, not the slots': each is
  // fetched a few slots ahead.
  const size_t kAhead = 16;
  for (size_t i = 0; i < kAhead && i < order.size(); ++i)
    prefetch(snapshot.ref(order[i]));
  for (size_t i = 0; i < order.size() && !failed_; ++i) {
    if (i + kAhead < order.size())
      prefetch(snapshot.ref(order[i + kAhead]));
    visit(snapshot.slotAt(order[i]));
  }
  return !failed_;
}

// Prints every slot of `snapshot`, read whole.
ExportOutcome printSnapshot(const Snapshot& snapshot, std::ostream& out,
                            std::ostream* diagnostics) {
  const std::vector<uint64_t> order = snapshot.order();
  SharedHashes shared;
  for (const uint64_t place : order) {
    const Snapshot::Slot slot = snapshot.slotAt(place);
    if (slot.text)
      shared.addAliasesOf(reinterpret_cast<const unsigned char*>(slot.data), slot.size);
  }
  shared.settle();
  Printer printer(shared,
                  [&](int index, std::string* text) { return snapshot.textOf(order, index, text); },
                  out, diagnostics);
  printer.print(snapshot, order);
  return printer.finish();
}

// The first slot index of a store of `count` slots whose name has as many
// digits as the last slot's: in the registry's order of names (M0, M1,
// M10, M100, ...) those of one length come in index order among themselves,
// the shorter ones between them. 0 when every name has one digit.
int longNamesFrom(int count) {
  int from = 0;
  for (int64_t power = 10; power <= static_cast<int64_t>(count) - 1; power *= 10)
    from = static_cast<int>(power);
  return from;
}

// The slots printed as the store is read, in the same read: at a million
// slots nine tenths of them are never held. A first pass keeps the slots
// with the shorter names and checks that the longer ones come in index
// order; those are printed, then a second pass prints the longer ones as
// they come, a run of kRun at a time. A registry that hands them over in
// another order is read a third time, whole, and printed from that.
const size_t kRun = 256;

ExportOutcome exportStreaming(Store& store, std::ostream& out, std::ostream* diagnostics,
                              long* readError) {
  const int count = store.header().slotCount;
  const int from = longNamesFrom(count);
  Snapshot held;
  SharedHashes shared;
  bool inOrder = true;
  int last = -1;
  long rc = store.forEachSlot([&](int index, const RegValue& value) {
    if (index >= count)
      return true;
    if (value.type == kRegSz)
      shared.addAliasesOf(value.data, value.size);
    if (index < from) {
      held.add(index, value);
    } else {
      inOrder = inOrder && index > last;
      last = index;
    }
    return true;
  });
  if (rc == 0 && !inOrder) {
    held.clear();
    rc = held.read(store);
    if (rc == 0)
      return printSnapshot(held, out, diagnostics);
  }
  *readError = rc;
  if (rc != 0)
    return ExportOutcome::Unreadable;

  const std::vector<uint64_t> order = held.order();
  shared.settle();
  Printer printer(shared,
                  [&](int index, std::string* text) {
                    if (index < from)
                      return held.textOf(order, index, text);
                    uint32_t type = 0;
                    return store.readText(slotName(index).c_str(), &type, text) == 0;
                  },
                  out, diagnostics);
  if (!printer.print(held, order))
    return printer.finish();
  Snapshot run;
  bool printing = true;
  last = from - 1;
  rc = store.forEachSlot([&](int index, const RegValue& value) {
    if (index < from || index >= count || index <= last)
      return true;
    last = index;
    run.add(index, value);
    if (run.records() < kRun)
      return true;
    printing = printer.print(run, run.inReadOrder());
    run.clear();
    return printing;
  });
  if (printing)
    printer.print(run, run.inReadOrder());
  const ExportOutcome outcome = printer.finish();
  *readError = rc;
  return rc != 0 && outcome != ExportOutcome::OutputFailed ? ExportOutcome::Unreadable : outcome;
}

}  // namespace

ExportOutcome exportOpenStore(Store& store, std::ostream& out, std::ostream* diagnostics,
                              long* readError) {
  long rc = 0;
  ExportOutcome outcome = ExportOutcome::Unreadable;
  if (store.readHoldsLoads()) {
    // Read whole, as the export that lets go of the store before it prints.
    Snapshot snapshot;
    rc = snapshot.read(store);
    if (rc == 0)
      outcome = printSnapshot(snapshot, out, diagnostics);
  } else {
    outcome = exportStreaming(store, out, diagnostics, &rc);
  }
  if (readError != nullptr)
    *readError = rc;
  return outcome;
}

// A message callers match byte for byte, typos included: never reword it.
int exportStore(std::ostream& out, Registry& registry, std::ostream* diagnostics) {
  ExportOutcome outcome = ExportOutcome::Unreadable;
  {
    std::unique_ptr<Store> store = Store::open(registry, StoreAccess::Read).store;
    if (store && store->readHoldsLoads()) {
      // What this reader holds, the load lock, goes with the store, before
      // the first line is printed.
      Snapshot snapshot;
      const long rc = snapshot.read(*store);
      store.reset();
      if (rc == 0)
        outcome = printSnapshot(snapshot, out, diagnostics);
    } else if (store) {
      long rc = 0;
      outcome = exportStreaming(*store, out, diagnostics, &rc);
    }
  }
  switch (outcome) {
    case ExportOutcome::Complete:
      return 0;
    case ExportOutcome::LeftOut:
      return 1;
    case ExportOutcome::Unreadable: {
      print(out, "%s\n", statusText(NotInstalled));
      const std::string cause = registry.lastFailure();
      if (diagnostics != nullptr && !cause.empty())
        print(*diagnostics, "mbxload: %s\n", cause.c_str());
      return 2;
    }
    case ExportOutcome::OutputFailed:
      break;
  }
  if (diagnostics != nullptr) {
    const OutputBuffer* buffer = dynamic_cast<const OutputBuffer*>(out.rdbuf());
    print(*diagnostics, "mbxload: standard output: %s\n",
          buffer != nullptr && !buffer->cause().empty() ? buffer->cause().c_str()
                                                        : "the output could not be written");
  }
  return 2;
}

OutputBuffer::OutputBuffer(OutputFile& file) : file_(file) { buffer_.reserve(kOutputPiece); }

OutputBuffer::~OutputBuffer() { drain(); }

bool OutputBuffer::send(const char* data, size_t size) {
  if (failed_)
    return false;
  if (size > 0 && !file_.write(data, size, &cause_))
    failed_ = true;
  return !failed_;
}

bool OutputBuffer::drain() {
  const bool sent = send(buffer_.data(), buffer_.size());
  buffer_.clear();
  return sent;
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
  if (failed_)
    return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  if (buffer_.size() >= kOutputPiece && !drain())
    return traits_type::eof();
  buffer_.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize OutputBuffer::xsputn(const char* data, std::streamsize size) {
  if (failed_)
    return 0;
  const size_t n = static_cast<size_t>(size);
  if (buffer_.size() + n > kOutputPiece) {
    if (!drain())
      return 0;
    if (n >= kOutputPiece)
      return send(data, n) ? size : 0;
  }
  buffer_.insert(buffer_.end(), data, data + n);
  return size;
}

int OutputBuffer::sync() { return drain() ? 0 : -1; }
