#include "mbxload/export.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/print.h"
#include "contract/slot.h"
#include "contract/words.h"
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

// The values' bytes lie in the registry's order of names, not in the
// slots': a pass over the slots fetches each this many slots ahead.
const size_t kAhead = 16;

// Starts fetching the bytes of `value`, which may span two cache lines.
inline void prefetchValue(const StoredSlots::Value& value) {
  prefetch(value.data);
  if (value.size > 1)
    prefetch(value.data + value.size - 1);
}

bool equalFolded(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i]))
      return false;
  return true;
}

// The first comma from `p` on, as memchr finds it, in the few bytes of a
// mailbox spec without its call.
inline const char* findComma(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    const uint64_t marks = bytesEqual(loadWord(p), ',');
    if (marks != 0)
      return p + firstMarked(marks);
  }
  for (; p < end; ++p)
    if (*p == ',')
      return p;
  return nullptr;
}

// Hands the aliases of a slot's `size` bytes at `data` to `visit`, cut as a
// line's aliases are: from after the "P" to the first blank or tab, at each
// comma. A slot whose line is made has them in the same order as its
// fields.
template <typename Visit>
void cutAliases(const char* data, size_t size, Visit visit) {
  if (size == 0 || data[0] != 'P')
    return;
  const char* const end = data + size;
  for (const char* start = data + 1;;) {
    const char* stop = slotAliasEnd(start, end);
    visit(start, static_cast<size_t>(stop - start));
    if (stop == end || *stop != ',')
      break;
    start = stop + 1;
  }
}

// The aliases' hashes, each taken once: all of them in slot order, for the
// lines, and those that more than one alias has. Only an alias of one of
// those can repeat one printed before, so only those go into the table of
// printed aliases, which stays small.
class SharedHashes {
 public:
  // Takes the hash of each alias of the text slots of `slots` before `end`.
  SharedHashes(const StoredSlots& slots, size_t end) {
    // Room for two aliases a slot, taken only as it is filled.
    ordered_.reserve(2 * end);
    for (size_t i = 0; i < end; ++i) {
      if (i + kAhead < end)
        prefetchValue(slots.at(i + kAhead));
      const StoredSlots::Value value = slots.at(i);
      if (value.type == kRegSz)
        cutAliases(value.data, value.size, [&](const char* alias, size_t length) {
          ordered_.push_back(foldedHash(alias, length));
        });
    }
    settle();
  }

  // The hashes of every alias, in slot order.
  const uint32_t* ordered() const { return ordered_.data(); }

  size_t size() const { return count_; }

  bool contains(uint32_t hash) const {
    // Nearly every alias's hash is none of them: one bit says so, without
    // a branch that the table's probes would take one way or the other.
    const uint32_t bit = hash >> filterShift_;
    if (((filter_[bit >> 6] >> (bit & 63)) & 1) == 0)
      return false;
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
  // Keeps the hashes taken more than once in the set, from a sorted copy of
  // the list that goes when they are found.
  void settle() {
    std::vector<uint32_t> sorted = sortedHashes(ordered_);
    std::vector<uint32_t> shared;
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i] == sorted[i - 1] && (shared.empty() || shared.back() != sorted[i]))
        shared.push_back(sorted[i]);
    std::vector<uint32_t>().swap(sorted);
    size_t capacity = 16;
    while (capacity < 2 * shared.size())
      capacity *= 2;
    set_.assign(capacity, 0);
    int bits = 16;
    while (bits < 24 && (size_t(1) << bits) < 64 * shared.size())
      ++bits;
    filterShift_ = 32 - bits;
    filter_.assign(size_t(1) << (bits - 6), 0);
    for (const uint32_t hash : shared) {
      const uint32_t bit = hash >> filterShift_;
      filter_[bit >> 6] |= uint64_t(1) << (bit & 63);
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

  // `hashes` sorted: three passes of a radix sort, eleven bits each, their
  // counts taken in one pass, the first from `hashes` itself.
  static std::vector<uint32_t> sortedHashes(const std::vector<uint32_t>& hashes) {
    std::vector<uint32_t> starts(3 * 2048, 0);
    for (const uint32_t hash : hashes) {
      ++starts[hash & 2047];
      ++starts[2048 + ((hash >> 11) & 2047)];
      ++starts[4096 + (hash >> 22)];
    }
    for (size_t pass = 0; pass < 3; ++pass) {
      size_t at = 0;
      for (size_t b = 0; b < 2048; ++b) {
        const size_t n = starts[pass * 2048 + b];
        starts[pass * 2048 + b] = at;
        at += n;
      }
    }
    std::vector<uint32_t> sorted(hashes.size());
    std::vector<uint32_t> other(hashes.size());
    for (const uint32_t hash : hashes)
      other[starts[hash & 2047]++] = hash;
    for (const uint32_t hash : other)
      sorted[starts[2048 + ((hash >> 11) & 2047)]++] = hash;
    for (const uint32_t hash : sorted)
      other[starts[4096 + (hash >> 22)]++] = hash;
    return other;
  }

  std::vector<uint32_t> ordered_;
  // One bit for each value of a hash's top bits (64 a shared hash, from 8
  // KiB to 2 MiB), set for those of the shared hashes.
  std::vector<uint64_t> filter_;
  int filterShift_ = 16;
  std::vector<uint32_t> set_;  // open addressing, 0 empty
  bool zero_ = false;
  size_t count_ = 0;
};

// Aliases of the lines printed so far (those of SharedHashes), without
// regard to ASCII case: an open-addressing table of 8-byte entries, the
// alias's 32-bit hash and the index of the slot that gave it (+ 1; 0 is
// empty). The texts are not kept: a slot's text is looked at again only
// where the hashes agree. An entry's place comes from its hash, so the table
// grows without a text read; it never fills past 80%.
class PrintedAliases {
 public:
  // Sized first for `expected` aliases.
  PrintedAliases(size_t expected, const StoredSlots& slots) : slots_(slots) {
    size_t capacity = 1024;
    while (capacity < expected + expected / 4)
      capacity *= 2;
    table_.assign(capacity, Entry{0, 0});
  }

  bool contains(const char* alias, size_t length, uint32_t hash) const {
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

  // Whether slot `index`, a printed one, gives `alias`.
  bool givenBy(int index, const char* alias, size_t length) const {
    StoredSlots::Value value;
    if (!slots_.find(index, &value))
      return false;
    const char* end = value.data + value.size;
    for (const char* start = value.data + 1; start <= end;) {
      const char* stop = slotAliasEnd(start, end);
      if (static_cast<size_t>(stop - start) == length && equalFolded(alias, start, length))
        return true;
      if (stop == end || *stop != ',')
        return false;
      start = stop + 1;
    }
    return false;
  }

  const StoredSlots& slots_;
  std::vector<Entry> table_;
  size_t count_ = 0;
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
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    // Every byte of a class is at or below the blank.
    if (!anyAtOrBelowBlank(loadWord(text + i)))
      continue;
    for (size_t j = i; j < i + 8; ++j)
      classes |= kClasses.of[static_cast<unsigned char>(text[j])];
  }
  for (; i < length; ++i)
    classes |= kClasses.of[static_cast<unsigned char>(text[i])];
  return classes;
}

// Copies `length` bytes, as memcpy does, in a few fixed-size moves where
// they are as short as most fields.
inline void copyShort(char* to, const char* from, size_t length) {
  if (length >= 8 && length <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + length - 8, from + length - 8, 8);
  } else if (length >= 4 && length < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + length - 4, from + length - 4, 4);
  } else {
    std::memcpy(to, from, length);
  }
}

// Writes `field` at *at as the splitter gives it back: bare, or in double
// quotes when it holds a blank or a tab or begins with a quote. Inside
// quotes the first character is taken whatever it is and a later quote ends
// the field, so a field that needs them and holds a quote after its first
// character cannot be written. `unclosed`: the field ends with the line
// feed of a quote never closed, and is written as that quote, running to
// the end of the line. False when the field cannot be written so.
bool appendField(char** at, const Piece& field, bool unclosed) {
  if (field.length == 0)
    return false;
  const size_t inner = unclosed ? field.length - 1 : field.length;
  const unsigned classes = classesOf(field.text, inner);
  if ((classes & (kNever | kLineFeed)) != 0)
    return false;
  const bool quoted = unclosed || (classes & kBlank) != 0 || field.text[0] == '"';
  if (quoted && inner > 1 && std::memchr(field.text + 1, '"', inner - 1) != nullptr)
    return false;
  char* p = *at;
  if (quoted)
    *p++ = '"';
  copyShort(p, field.text, field.length);
  p += field.length;
  if (quoted && !unclosed)
    *p++ = '"';
  *at = p;
  return true;
}

// A field of a plain text (see plainBlank), which is written bare.
inline bool appendBare(char** at, const Piece& field) {
  if (field.length == 0)
    return false;
  copyShort(*at, field.text, field.length);
  *at += field.length;
  return true;
}

// The blank of a plain text: one whose only byte at or below the blank
// after its first is a blank, and that holds no double quote, as nearly
// every slot that a load writes. It holds no zero byte, and appendField
// would write each of its fields bare. Null for any other text. Eight bytes
// at a step, each looked at only where the step may hold one.
const char* plainBlank(const char* text, size_t length) {
  const char* blank = nullptr;
  for (size_t i = 1; i < length;) {
    if (length - i >= 8) {
      const uint64_t w = loadWord(text + i);
      if (!anyAtOrBelowBlank(w) && bytesEqual(w, '"') == 0) {
        i += 8;
        continue;
      }
    }
    const size_t stop = length - i >= 8 ? i + 8 : length;
    for (; i < stop; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || (c <= ' ' && (c != ' ' || blank != nullptr)))
        return nullptr;
      if (c == ' ')
        blank = text + i;
    }
  }
  return blank;
}

// Makes the lines of the slots, one slot at a time, with buffers kept from
// slot to slot.
class LineMaker {
 public:
  // `shared`: the hashes of the aliases that may repeat; `slots`: those
  // printed from, for their aliases.
  LineMaker(const SharedHashes& shared, const StoredSlots& slots)
      : shared_(shared), aliases_(shared.size(), slots) {}

  // The definitions line for slot `index`, the mailbox slot text of
  // `length` bytes at `text`, a "P" first, written into *out from `at` on
  // (*out grows as it needs), its line feed included, and its length in
  // *size; `hashes`: those of its aliases, in order.
  // False, with the reason in *why, when no line gives the slot back as
  // stored (an alias given by an earlier line in *repeated).
  bool make(const char* text, size_t length, int index, const uint32_t* hashes,
            std::vector<char>* out, size_t at, size_t* size, const char** why,
            std::string* repeated);

  // The aliases of the last line made.
  size_t aliases() const { return fields_.size() - kFirstAliasField; }

 private:
  const SharedHashes& shared_;
  PrintedAliases aliases_;  // of the shared hashes only
  std::vector<Piece> fields_;
};

bool LineMaker::make(const char* text, size_t length, int index, const uint32_t* hashes,
                     std::vector<char>* out, size_t at, size_t* size, const char** why,
                     std::string* repeated) {
  const char* end = text + length;
  const char* aliasesEnd = plainBlank(text, length);
  const bool plain = aliasesEnd != nullptr;
  if (!plain) {
    if (std::memchr(text, '\0', length) != nullptr) {
      *why = "a zero byte, which a definitions line cannot hold";
      return false;
    }
    aliasesEnd = text + 1;
    while (aliasesEnd < end && *aliasesEnd != ' ' && *aliasesEnd != '\t')
      ++aliasesEnd;
  }
  if (aliasesEnd == end) {
    *why = "no mailbox after the aliases";
    return false;
  }
  // The mailbox spec, split at its first two commas.
  const char* spec = aliasesEnd + 1;
  const char* userAt = findComma(spec, end);
  const Piece mailbox{spec, static_cast<size_t>((userAt != nullptr ? userAt : end) - spec)};
  const char* passwordAt = userAt != nullptr ? findComma(userAt + 1, end) : nullptr;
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
  // No blank or tab comes before aliasesEnd: each alias ends at a comma or
  // there.
  for (const char* alias = text + 1;;) {
    const char* stop = slotAliasEnd(alias, aliasesEnd);
    fields_.push_back(Piece{alias, static_cast<size_t>(stop - alias)});
    if (stop == aliasesEnd)
      break;
    alias = stop + 1;
  }

  // Each field's bytes, two quotes and a separator at most.
  const size_t room = at + length + 3 * fields_.size() + 8;
  if (out->size() < room)
    out->resize(std::max(room, 2 * out->size()));
  char* const begin = out->data() + at;
  char* p = begin;
  const Piece& last = fields_.back();
  const bool unclosed = last.length > 0 && last.text[last.length - 1] == '\n';
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0)
      *p++ = ' ';
    if (plain ? !appendBare(&p, fields_[i])
              : !appendField(&p, fields_[i], unclosed && i + 1 == fields_.size())) {
      *why = "a field that a definitions line cannot hold as stored";
      return false;
    }
  }
  if (!unclosed)
    *p++ = '\n';
  // The loader splits the line back into exactly these fields: a bare one
  // holds no separator and begins with no quote, and a quoted one holds no
  // quote after its first byte, so each ends where it was written. What
  // the line may not do is hold them: be longer than a file's line, or have
  // a field ended by a separator or a closing quote at the last place of the
  // loader's table (which leaves out any past it), as every one is but an
  // unclosed last one.
  *size = static_cast<size_t>(p - begin);
  if (*size > kMaxLine) {
    *why = "a line longer than a definitions file may hold";
    return false;
  }
  if (fields_.size() > static_cast<size_t>(kMaxFields) ||
      (fields_.size() == static_cast<size_t>(kMaxFields) && !unclosed)) {
    *why = "more aliases than a definitions line may hold";
    return false;
  }

  // Aliases are unique over the whole file, whatever their case: of two
  // slots that share one, the later would be refused.
  const size_t first = kFirstAliasField;
  for (size_t i = first; i < fields_.size(); ++i) {
    const Piece& alias = fields_[i];
    const uint32_t hash = hashes[i - first];
    bool repeats = shared_.contains(hash) && aliases_.contains(alias.text, alias.length, hash);
    for (size_t j = first; j < i && !repeats; ++j)
      repeats = hashes[j - first] == hash && fields_[j].length == alias.length &&
                equalFolded(alias.text, fields_[j].text, alias.length);
    if (repeats) {
      *why = "an alias that an earlier line gives";
      repeated->assign(alias.text, alias.length);
      return false;
    }
  }
  for (size_t i = first; i < fields_.size(); ++i)
    if (shared_.contains(hashes[i - first]))
      aliases_.add(hashes[i - first], index);
  return true;
}

// A slot left out of the export, and why: every reason given here and in
// LineMaker is part of the message.
// A message callers match byte for byte, typos included: never reword it.
void leftOut(std::ostream* diagnostics, int index, const char* why) {
  if (diagnostics != nullptr)
    print(*diagnostics, "mbxload: %s left out: %s\n", slotName(index).c_str(), why);
}

// Prints the lines of the first `end` slots of `slots`, on `out` in pieces.
class Printer {
 public:
  Printer(const StoredSlots& slots, size_t end, std::ostream& out, std::ostream* diagnostics)
      : slots_(slots), end_(end), shared_(slots, end), maker_(shared_, slots), out_(out),
        diagnostics_(diagnostics), output_(kOutputPiece + 4096), failed_(!out) {}

  // Prints them all, then writes what is left; how the export went.
  ExportOutcome print() {
    for (size_t i = 0; i < kAhead && i < end_; ++i)
      prefetchValue(slots_.at(i));
    for (size_t i = 0; i < end_ && !failed_; ++i) {
      if (i + kAhead < end_)
        prefetchValue(slots_.at(i + kAhead));
      visit(slots_.at(i));
    }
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
    out_.write(output_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
    failed_ = !out_;
  }
  void visit(const StoredSlots::Value& slot);

  const StoredSlots& slots_;
  const size_t end_;
  const SharedHashes shared_;
  LineMaker maker_;
  std::ostream& out_;
  std::ostream* diagnostics_;
  std::vector<char> output_;
  size_t used_ = 0;        // of output_
  size_t nextHash_ = 0;    // the first of this slot's in SharedHashes::ordered
  std::string repeated_;
  bool missed_ = false;
  bool failed_;
};

void Printer::visit(const StoredSlots::Value& slot) {
  const bool text = slot.type == kRegSz;
  const uint32_t* hashes = shared_.ordered() + nextHash_;
  // The text as the services read it, up to a terminator at its end.
  const size_t length =
      slot.size > 0 && slot.data[slot.size - 1] == '\0' ? slot.size - 1 : slot.size;
  const char kind = length > 0 ? slot.data[0] : '\0';
  const char* why = nullptr;
  size_t size = 0;
  bool made = false;
  repeated_.clear();
  if (text && kind == 'E') {
    return;  // holds no mailbox, nor aliases
  } else if (!text) {
    why = "not a text value";
  } else if (kind == 'F' || kind == 'M' || kind == 'L' || kind == 'S') {
    why = "a kind that only the mail services write";
  } else if (kind != 'P') {
    why = "not a slot's text";
  } else {
    made = maker_.make(slot.data, length, slot.index, hashes, &output_, used_, &size, &why,
                       &repeated_);
  }
  // Past the hashes that SharedHashes took of this slot's aliases: those of
  // the line's aliases when it was made, for the same cut.
  if (made) {
    nextHash_ += maker_.aliases();
  } else if (text) {
    cutAliases(slot.data, slot.size, [&](const char*, size_t) { ++nextHash_; });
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
  used_ += size;
  if (used_ >= kOutputPiece)
    writeOut();
}

}  // namespace

ExportOutcome exportSlots(const StoredSlots& slots, int32_t count, std::ostream& out,
                          std::ostream* diagnostics) {
  // The slots below the count: they come first, in slot order.
  size_t end = 0;
  for (size_t high = slots.size(); end < high;) {
    const size_t middle = end + (high - end) / 2;
    if (slots.at(middle).index < count)
      end = middle + 1;
    else
      high = middle;
  }
  return Printer(slots, end, out, diagnostics).print();
}

// A message callers match byte for byte, typos included: never reword it.
int exportStore(std::ostream& out, Registry& registry, std::ostream* diagnostics) {
  StoredSlots slots;
  int32_t count = 0;
  bool read = false;
  {
    // What the reader holds (on Windows the load lock) goes with the store,
    // before the first line is printed.
    std::unique_ptr<Store> store = Store::open(registry, StoreAccess::Read).store;
    if (store) {
      count = store->header().slotCount;
      read = store->readSlots(&slots) == 0;
    }
  }
  if (!read) {
    print(out, "%s\n", statusText(NotInstalled));
    const std::string cause = registry.lastFailure();
    if (diagnostics != nullptr && !cause.empty())
      print(*diagnostics, "mbxload: %s\n", cause.c_str());
    return 2;
  }
  switch (exportSlots(slots, count, out, diagnostics)) {
    case ExportOutcome::Complete:
      return 0;
    case ExportOutcome::LeftOut:
      return 1;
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
