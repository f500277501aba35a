#include "mbxload/export.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

uint64_t foldedHash(const char* text, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i)
    hash = (hash ^ static_cast<unsigned char>(asciiUpper(text[i]))) * 1099511628211ull;
  // FNV's low bits follow only the low bits of the bytes: mixed, the table's
  // place (the low bits) and tag (the high ones) take every bit.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

bool sameFolded(const char* a, size_t length, const char* b) {
  for (size_t i = 0; i < length; ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i]))
      return false;
  return endsAlias(b[length]);
}

// Every value of the store that names a slot below its count, as one read
// gave them, copied into blocks that never move: one record a value, its
// slot index, its size, whether it is text, then its bytes. The slots come
// out in index order, without a sort of the records: a store's slots are
// mostly numbered from 0 without gaps.
class Snapshot {
 public:
  // The registry's error.
  long read(Store& store) {
    const int count = store.header().slotCount;
    return store.forEachSlot([&](int index, const RegValue& value) {
      if (index >= count)
        return true;  // past the store's count: not one of its slots
      add(index, value);
      return true;
    });
  }

  // The aliases that the mailbox slots may carry, at most.
  size_t aliasesAtMost() const { return aliases_; }

  struct Slot {
    int index;
    bool text;
    const char* data;
    size_t size;
    uint64_t at;  // where `data` is, for ref()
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
    slot.at = place + kHead;
    return slot;
  }

  // The bytes at `at`, as Slot::at and the offsets into its data give it,
  // within a block's first kBlock bytes: a value that needs a block of its
  // own is far past what a line may hold, and none of its aliases is kept.
  const char* ref(uint64_t at) const {
    return blocks_[static_cast<size_t>(at >> kBlockBits)].get() + (at & (kBlock - 1));
  }

 private:
  static constexpr int kBlockBits = 20;
  static constexpr size_t kBlock = size_t(1) << kBlockBits;
  static constexpr size_t kHead = 9;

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
    if (value.type == kRegSz && value.size > 0 && value.data[0] == 'P') {
      const unsigned char* end = value.data + value.size;
      size_t commas = 0;
      for (const unsigned char* c = value.data + 1; c < end && *c != ' ' && *c != '\t'; ++c)
        commas += *c == ',';
      aliases_ += commas + 1;
    }
  }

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
  size_t aliases_ = 0;
};

// The aliases of the lines printed so far, without regard to ASCII case:
// an open-addressing table of 8-byte entries, the hash's top 24 bits and
// the alias's place in the snapshot (+ 1; 0 is empty). The texts stay in
// the snapshot. Sized for every alias the snapshot's slots may carry, it
// never fills past 80%.
class PrintedAliases {
 public:
  PrintedAliases(const Snapshot& snapshot, size_t expected) : snapshot_(snapshot) {
    size_t capacity = 16;
    while (capacity < expected + expected / 4)
      capacity *= 2;
    table_.assign(capacity, 0);
  }

  // Fetches the entry where `hash` is looked for first.
  void touch(uint64_t hash) const { prefetch(&table_[static_cast<size_t>(hash) & (table_.size() - 1)]); }

  bool contains(const char* alias, size_t length, uint64_t hash) const {
    const uint64_t tag = hash >> kPlaceBits;
    const size_t mask = table_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const uint64_t entry = table_[i];
      if (entry == 0)
        return false;
      if (entry >> kPlaceBits == tag &&
          sameFolded(alias, length, snapshot_.ref((entry & kPlaceMask) - 1)))
        return true;
    }
  }

  void add(uint64_t hash, uint64_t place) { insert(hash, place); }

 private:
  static constexpr int kPlaceBits = 40;
  static constexpr uint64_t kPlaceMask = (uint64_t(1) << kPlaceBits) - 1;

  void insert(uint64_t hash, uint64_t place) {
    const size_t mask = table_.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (table_[i] != 0)
      i = (i + 1) & mask;
    table_[i] = (hash >> kPlaceBits << kPlaceBits) | (place + 1);
  }

  const Snapshot& snapshot_;
  std::vector<uint64_t> table_;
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
  explicit LineMaker(const Snapshot& snapshot)
      : aliases_(snapshot, snapshot.aliasesAtMost()), splitter_(kSeparators) {}

  // The definitions line for the mailbox slot text of `length` bytes at
  // `text`, a "P" first and no zero byte, in *line, its line feed included;
  // false, with the reason in *why, when no line gives the slot back as
  // stored (an alias given by an earlier line in *repeated).
  bool make(const char* text, size_t length, uint64_t at, size_t position, std::string* line,
            const char** why, std::string* repeated);

  // Hashes the aliases of a mailbox slot's text at `at` and fetches the
  // table entries that make() will look at for them, so that at a million
  // slots the misses overlap with the work on the slots before. make()
  // takes the hashes of the last kAhead slots so touched.
  static constexpr size_t kAhead = 8;
  void touch(const char* text, size_t length, uint64_t at, size_t position) {
    Touched& touched = touched_[position % kAhead];
    touched.at = at;
    touched.hashes.clear();
    size_t start = 1;
    for (size_t i = 1; i <= length; ++i) {
      const char c = i < length ? text[i] : ' ';
      if (c != ',' && c != ' ' && c != '\t')
        continue;
      const uint64_t hash = foldedHash(text + start, i - start);
      touched.hashes.push_back(hash);
      aliases_.touch(hash);
      if (c != ',')
        break;
      start = i + 1;
    }
  }



 private:
  bool splitsBack(const std::string& line, const char** why);

  struct Touched {
    uint64_t at = ~uint64_t(0);
    std::vector<uint64_t> hashes;
  };

  PrintedAliases aliases_;
  Touched touched_[kAhead];
  const FieldSplitter splitter_;
  std::vector<Piece> fields_;
  std::vector<uint64_t> hashes_;
  std::vector<char> copy_;
};

bool LineMaker::make(const char* text, size_t length, uint64_t at, size_t position,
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
  const Touched& touched = touched_[position % kAhead];
  const size_t first = kFirstAliasField;
  const bool hashed = touched.at == at && touched.hashes.size() == fields_.size() - first;
  hashes_.clear();
  for (size_t i = first; i < fields_.size(); ++i) {
    const Piece& alias = fields_[i];
    const uint64_t hash =
        hashed ? touched.hashes[i - first] : foldedHash(alias.text, alias.length);
    bool repeats = aliases_.contains(alias.text, alias.length, hash);
    for (size_t j = first; j < i && !repeats; ++j)
      repeats = hashes_[j - first] == hash && fields_[j].length == alias.length &&
                sameFolded(alias.text, alias.length, fields_[j].text);
    if (repeats) {
      *why = "an alias that an earlier line gives";
      repeated->assign(alias.text, alias.length);
      return false;
    }
    hashes_.push_back(hash);
  }
  for (size_t i = first; i < fields_.size(); ++i)
    aliases_.add(hashes_[i - first], at + static_cast<uint64_t>(fields_[i].text - text));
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

// Prints the lines of `snapshot` on `out`, in pieces.
ExportOutcome printSnapshot(const Snapshot& snapshot, std::ostream& out,
                            std::ostream* diagnostics) {
  LineMaker maker(snapshot);
  std::string output;
  std::string line;
  std::string repeated;
  bool missed = false;
  bool failed = !out;
  auto writeOut = [&] {
    out.write(output.data(), static_cast<std::streamsize>(output.size()));
    output.clear();
    failed = !out;
  };
  const std::vector<uint64_t> order = snapshot.order();
  // The records come in the registry's order, not the slots': each is
  // fetched a few slots ahead, and its aliases' entries one slot ahead.
  const size_t kAhead = 2 * LineMaker::kAhead;
  const size_t kTouchAhead = LineMaker::kAhead - 1;
  for (size_t i = 0; i < kAhead && i < order.size(); ++i)
    prefetch(snapshot.ref(order[i]));
  size_t position = 0;
  auto visit = [&](const Snapshot::Slot& slot) {
    // The text as the services read it, up to a terminator at its end.
    const size_t length = slot.size > 0 && slot.data[slot.size - 1] == '\0' ? slot.size - 1
                                                                            : slot.size;
    const char kind = length > 0 ? slot.data[0] : '\0';
    if (slot.text && kind == 'E')
      return true;  // holds no mailbox
    const char* why = nullptr;
    repeated.clear();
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
      made = maker.make(slot.data, length, slot.at, position, &line, &why, &repeated);
    }
    if (!made) {
      missed = true;
      if (!repeated.empty() && diagnostics != nullptr)
        print(*diagnostics, "mbxload: %s left out: alias \"%s\" is given by an earlier line\n",
              slotName(slot.index).c_str(), repeated.c_str());
      else
        leftOut(diagnostics, slot.index, why);
      return true;
    }
    output += line;
    if (output.size() >= kOutputPiece)
      writeOut();
    return !failed;
  };
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + kAhead < order.size())
      prefetch(snapshot.ref(order[i + kAhead]));
    if (i + kTouchAhead < order.size()) {
      const Snapshot::Slot next = snapshot.slotAt(order[i + kTouchAhead]);
      if (next.text && next.size > 0 && next.data[0] == 'P')
        maker.touch(next.data, next.size, next.at, i + kTouchAhead);
    }
    position = i;
    if (!visit(snapshot.slotAt(order[i])))
      break;
  }
  if (!failed)
    writeOut();
  if (!failed) {
    out.flush();
    failed = !out;
  }
  if (failed)
    return ExportOutcome::OutputFailed;
  return missed ? ExportOutcome::LeftOut : ExportOutcome::Complete;
}

}  // namespace

ExportOutcome exportOpenStore(Store& store, std::ostream& out, std::ostream* diagnostics,
                              long* readError) {
  Snapshot snapshot;
  const long rc = snapshot.read(store);
  if (readError != nullptr)
    *readError = rc;
  if (rc != 0)
    return ExportOutcome::Unreadable;
  return printSnapshot(snapshot, out, diagnostics);
}

// A message callers match byte for byte, typos included: never reword it.
int exportStore(std::ostream& out, Registry& registry, std::ostream* diagnostics) {
  Snapshot snapshot;
  long rc = -1;
  {
    // What a Windows reader holds, the load lock, goes with the store,
    // before the first line is printed.
    const std::unique_ptr<Store> store = Store::open(registry, StoreAccess::Read).store;
    if (store)
      rc = snapshot.read(*store);
  }
  if (rc != 0) {
    print(out, "%s\n", statusText(NotInstalled));
    const std::string cause = registry.lastFailure();
    if (diagnostics != nullptr && !cause.empty())
      print(*diagnostics, "mbxload: %s\n", cause.c_str());
    return 2;
  }
  switch (printSnapshot(snapshot, out, diagnostics)) {
    case ExportOutcome::Complete:
      return 0;
    case ExportOutcome::LeftOut:
      return 1;
    case ExportOutcome::Unreadable:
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
