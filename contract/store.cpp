#include "contract/store.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/fields.h"

const char kStoreKey[] = "Software\\Tolvane\\Mail";
const char kVersionValue[] = "Version";

namespace {

constexpr uint32_t kVersionCapacity = 512;
constexpr int kHeaderFields = 10;
// A value read as text grows its buffer up to this.
constexpr size_t kLargestText = size_t(1) << 24;

// A message callers match byte for byte, typos included: never reword it.
const char* const kStatusText[] = {
    "Success",
    "Service has not been installed",
    "Post event could not be created",
    "Service already running",
    "Could not create event",
    "Winsock Version incorrect",
    "Could not get local host's name",
    "Failed startup",
    "Could not initialise WinSock",
    "Could not set registry entry",
    "Registry is incorrect version",
    "Last error",
};
static_assert(sizeof kStatusText / sizeof kStatusText[0] == LastStatus + 1,
              "one message per status");

// Leading white space, an optional sign, then digits up to the first other
// character; no digits read as 0, and values past 32 bits stop at the limit.
int32_t toInt32(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r')
    ++s;
  const bool negative = *s == '-';
  if (*s == '+' || *s == '-')
    ++s;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// Opens the store key: on 64-bit Windows a 32-bit service keeps it in the
// registry's 32-bit view, so a key there that holds "Version" is the
// store; otherwise it is the 64-bit view's key (the only one a POSIX
// registry has), created for a Load when it is missing. Nothing is created
// or changed in the 32-bit view. The registry's error, 0 for success.
long openStoreKey(Registry& registry, StoreAccess access, RegKey* key) {
  const bool check = access != StoreAccess::Load;
  if (registry.openKeyIn32BitView(kStoreKey, !check, key) == 0) {
    unsigned char probe[1];
    uint32_t type = 0;
    uint32_t size = sizeof probe;
    const long rc = registry.queryValue(*key, kVersionValue, &type, probe, &size);
    if (rc == 0 || rc == kErrorMoreData)
      return 0;
    registry.closeKey(*key);
    *key = nullptr;
  }
  return check ? registry.openKeyForReading(kStoreKey, key) : registry.createKey(kStoreKey, key);
}

}  // namespace

// "M%d" without the cost of a formatted print, for every slot written.
void slotName(int index, char* name) {
  char digits[12];
  int n = 0;
  unsigned value = index < 0 ? 0u - static_cast<unsigned>(index) : static_cast<unsigned>(index);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* at = name;
  *at++ = kSlotLetter;
  if (index < 0)
    *at++ = '-';
  while (n > 0)
    *at++ = digits[--n];
  *at = '\0';
}

std::string slotName(int index) {
  char name[kSlotNameSize];
  slotName(index, name);
  return name;
}

namespace {

// The index that the digits after a slot's letter give: digits only, with no
// leading zero, as slotName writes them. No division: this runs for every
// value of a pass over the store.
bool parseSlotDigits(const char* digits, int* index) {
  if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0'))
    return false;
  int64_t n = 0;
  int count = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || ++count > 10)
      return false;
    n = n * 10 + (*p - '0');
  }
  if (n > INT32_MAX)
    return false;
  *index = static_cast<int>(n);
  return true;
}

// Whether the value name `name` names a slot, compared without regard to
// case ("m7" is slot M7): true with its index in *index.
bool slotOfValue(const char* name, int* index) {
  return (name[0] == kSlotLetter || name[0] == 'm') && parseSlotDigits(name + 1, index);
}

}  // namespace

bool parseSlotName(const char* name, int* index) {
  return name[0] == kSlotLetter && parseSlotDigits(name + 1, index);
}

const char* statusText(int status) {
  if (status <= Success || status >= LastStatus)
    return "Unknown error";
  return kStatusText[status];
}

StoreHeader parseHeader(const std::string& text) {
  std::string copy = text;
  char* fields[kHeaderFields];
  int count = kHeaderFields;
  splitFields(&copy[0], fields, &count, " \t");
  StoreHeader header;
  header.major = toInt32(fields[0]);
  header.minor = toInt32(fields[1]);
  header.slotCount = toInt32(fields[2]);
  return header;
}


namespace {

// Reads a whole value of `key` as text, growing the buffer when it is too
// small. The registry's error; `text` stops at the first zero byte.
long readValueText(Registry& registry, RegKey key, const char* name, uint32_t* type,
                   std::string* text) {
  std::vector<unsigned char> data(4096);
  for (;;) {
    uint32_t size = static_cast<uint32_t>(data.size());
    const long rc = registry.queryValue(key, name, type, data.data(), &size);
    if (rc == kErrorMoreData && data.size() < kLargestText) {
      data.resize(data.size() * 4);
      continue;
    }
    if (rc == 0) {
      const void* zero = std::memchr(data.data(), 0, size);
      const size_t length =
          zero != nullptr ? static_cast<const unsigned char*>(zero) - data.data() : size;
      text->assign(reinterpret_cast<const char*>(data.data()), length);
    }
    return rc;
  }
}

}  // namespace

Store::Store(Registry& registry, RegKey key, StoreAccess access)
    : registry_(registry), key_(key), access_(access) {}

Store::~Store() {
  if (transaction_)
    registry_.rollbackTransaction(key_);
  if (locked_)
    registry_.unlockLoads();
  if (reading_)
    registry_.endRead(key_);
  registry_.closeKey(key_);
}

Store::Opening Store::open(Registry& registry, StoreAccess access, const WaitNote& waiting) {
  Opening opening;
  RegKey key = nullptr;
  if (openStoreKey(registry, access, &key) != 0)
    return opening;
  // From here on the store lets go of whatever it took, however this ends.
  std::unique_ptr<Store> store(new Store(registry, key, access));
  if (access == StoreAccess::Load) {
    if (registry.checkWritable(key) != 0)
      return opening;
    opening.status = store->lockForLoad(waiting, &opening.lockError);
  } else {
    opening.status = store->beginReading(waiting, &opening.lockError);
  }
  if (opening.status != Success)
    return opening;
  if (!store->readHeader()) {
    opening.status = NotInstalled;
    return opening;
  }
  opening.store = std::move(store);
  return opening;
}

// Takes what a load needs before it reads the header: the load lock, then
// the write transaction where the registry has one. Without a transaction
// the run writes value by value.
StatusCode Store::lockForLoad(const WaitNote& waiting, long* lockError) {
  long error = registry_.lockLoads(waiting);
  if (error == 0) {
    locked_ = true;
    error = registry_.beginTransaction(key_, waiting);
    transaction_ = error == 0;
    if (error == kErrorCallNotImplemented || error == kErrorAccessDenied)
      error = 0;
  }
  if (error == 0)
    return Success;
  *lockError = error;
  return error == kErrorBusy ? StoreInUse : StoreLockFailed;
}

StatusCode Store::beginReading(const WaitNote& waiting, long* lockError) {
  const long error = registry_.beginRead(key_, waiting);
  reading_ = error == 0;
  if (error == 0 || error == kErrorCallNotImplemented)
    return Success;
  *lockError = error;
  return error == kErrorBusy ? StoreInUse : StoreLockFailed;
}

bool Store::readHeader() {
  unsigned char data[kVersionCapacity];
  uint32_t type = 0;
  uint32_t size = kVersionCapacity;
  const long rc = registry_.queryValue(key_, kVersionValue, &type, data, &size);
  // The value may lack its terminator: the text ends at the first zero byte
  // or at the end of what was read, and must leave room for one.
  const void* zero = rc == 0 ? std::memchr(data, 0, size) : nullptr;
  const size_t length = zero != nullptr ? static_cast<const unsigned char*>(zero) - data : size;
  if (rc != 0 || type != kRegSz || size > kVersionCapacity || length >= kVersionCapacity)
    return false;
  headerType_ = type;
  headerValue_.assign(reinterpret_cast<const char*>(data), size);
  header_ = parseHeader(std::string(reinterpret_cast<const char*>(data), length));
  return true;
}

long Store::setText(const char* name, const std::string& text) {
  // REG_SZ is stored with its terminator, and its length counts it.
  return registry_.setValue(key_, name, kRegSz,
                            reinterpret_cast<const unsigned char*>(text.c_str()),
                            static_cast<uint32_t>(text.size() + 1));
}

long Store::writeHeader() {
  char version[40];
  std::snprintf(version, sizeof version, "%d %d %d", static_cast<int>(header_.major),
                static_cast<int>(header_.minor), static_cast<int>(header_.slotCount));
  return setText(kVersionValue, version);
}

StatusCode Store::write(int index, const std::string& aliases, const std::string& mailboxSpec) {
  text_.assign(1, 'P');
  text_.append(aliases);
  text_.push_back(' ');
  text_.append(mailboxSpec);
  return writeSlot(index);
}

StatusCode Store::blank(int index) {
  text_.assign(1, 'E');
  return writeSlot(index);
}

StatusCode Store::writeSlot(int index) {
  if (access_ == StoreAccess::Read)
    return SetEntryFailed;
  const bool grows = index >= header_.slotCount;
  if (grows)
    header_.slotCount = index + 1;
  if (access_ == StoreAccess::Check)
    return Success;
  if (lost_)
    return SetEntryFailed;

  char name[kSlotNameSize];
  slotName(index, name);
  const long error = setText(name, text_);
  if (error != 0)
    writeError_ = error;
  const StatusCode status = error == 0 ? Success : SetEntryFailed;
  if (status != Success && transaction_ && !registry_.transactionOpen(key_)) {
    lost_ = true;
    return status;
  }

  if (grows) {
    if (transaction_) {
      headerChanged_ = true;
    } else {
      // Slot first, then header: a reader never finds a count that covers
      // a slot not yet tried. A failed header write is not reported; the
      // next growing write repeats it.
      writeHeader();
    }
  }
  return status;
}

StatusCode Store::commit() {
  if (!transaction_)
    return Success;
  if (lost_)
    return SetEntryFailed;
  // A count that did not reach the store would hide the slots past it, so a
  // failed header write fails the whole run here. "Version" taken out for
  // the writes goes back as it was read where the count stayed.
  long headerError = 0;
  if (headerChanged_)
    headerError = writeHeader();
  else if (headerOut_)
    headerError = registry_.setValue(
        key_, kVersionValue, headerType_,
        reinterpret_cast<const unsigned char*>(headerValue_.data()),
        static_cast<uint32_t>(headerValue_.size()));
  if (headerError != 0 || registry_.commitTransaction(key_) != 0) {
    registry_.rollbackTransaction(key_);
    lost_ = true;
    return SetEntryFailed;
  }
  transaction_ = false;
  return Success;
}

int32_t Store::slotsHeld(int32_t limit) {
  int32_t held = 0;
  const long error = forEachSlot([&](int index, const RegValue&) {
    if (index >= held)
      held = index < limit ? index + 1 : limit;
    return held < limit;
  });
  return error == 0 ? held : limit;
}

long Store::queryValue(const char* name, uint32_t* type, unsigned char* data, uint32_t* size) {
  return registry_.queryValue(key_, name, type, data, size);
}

long Store::readText(const char* name, uint32_t* type, std::string* text) {
  return readValueText(registry_, key_, name, type, text);
}

long Store::forEachSlot(const std::function<bool(int index, const RegValue& value)>& visit) {
  return registry_.enumerateValues(key_, [&](const RegValue& value) {
    int index = 0;
    return !slotOfValue(value.name, &index) || visit(index, value);
  });
}

StoreInstall installStore(Registry& registry, const std::string& version, bool view32) {
  StoreInstall done;
  RegKey key = nullptr;
  done.openError = view32 ? registry.createKeyIn32BitView(kStoreKey, &key)
                          : openStoreKey(registry, StoreAccess::Load, &key);
  if (done.openError != 0)
    return done;
  uint32_t type = 0;
  done.existed = readValueText(registry, key, kVersionValue, &type, &done.old) == 0;
  done.writeError = registry.setValue(key, kVersionValue, kRegSz,
                                      reinterpret_cast<const unsigned char*>(version.c_str()),
                                      static_cast<uint32_t>(version.size() + 1));
  registry.closeKey(key);
  return done;
}

// --- What the store holds, and a run's writes --------------------------------

std::string StoredSlots::Value::text() const {
  const void* zero = std::memchr(data, 0, size);
  return std::string(data, zero != nullptr ? static_cast<const char*>(zero) - data : size);
}

bool StoredSlots::find(int index, Value* value) const {
  // A store that a load made holds M0 up to its count, each at its place.
  size_t at = static_cast<size_t>(index);
  if (index < 0 || at >= entries_.size() || entries_[at].index != index) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                                     [](const Entry& e, int i) { return e.index < i; });
    if (it == entries_.end() || it->index != index)
      return false;
    at = static_cast<size_t>(it - entries_.begin());
  }
  *value = this->at(at);
  return true;
}

bool StoredSlots::Value::holds(const char* text, size_t size) const {
  return type == kRegSz && this->size == size + 1 && data[size] == '\0' &&
         std::memcmp(data, text, size) == 0;
}

bool StoredSlots::holds(int index, const std::string& text) const {
  Value value;
  return find(index, &value) && value.holds(text.data(), text.size());
}

int32_t StoredSlots::end(int32_t limit) const {
  if (heldEnd_ >= 0)
    return heldEnd_ < limit ? heldEnd_ : limit;
  if (entries_.empty())
    return 0;
  const int32_t highest = entries_.back().index;
  return highest < limit ? highest + 1 : limit;
}

void StoredSlots::clear() {
  std::vector<Entry>().swap(entries_);
  bytes_.clear();
  heldEnd_ = -1;
}

char* ByteBlocks::take(size_t size) {
  const size_t kBlock = size_t(1) << 20;
  if (blocks_.empty() || used_ + size > capacity_) {
    capacity_ = size > kBlock ? size : kBlock;
    blocks_.emplace_back(new char[capacity_]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  used_ += size;
  return at;
}

const char* ByteBlocks::add(const char* data, size_t size) {
  char* at = take(size);
  if (size > 0)
    std::memcpy(at, data, size);
  return at;
}

void ByteBlocks::clear() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  used_ = 0;
  capacity_ = 0;
}

long Store::readSlots(StoredSlots* slots) {
  slots->clear();
  // A store that a load made holds M0 up to the count "Version" gives: each
  // value below the count goes straight to its place by its index, the
  // places between them marked empty until their values come, so that no
  // sort or move of the entries follows (one, over the registry's order of
  // names, was a quarter of an export). Each index is there once (the
  // registry's names ignore case, and a slot has one spelling). The rest,
  // past the count or far past the values placed, are sorted after them.
  typedef StoredSlots::Entry Entry;
  const Entry kEmpty{-1, 0, nullptr, 0};
  const size_t count = header_.slotCount > 0 && header_.slotCount <= (1 << 24)
                           ? static_cast<size_t>(header_.slotCount)
                           : 0;
  // The empty places there may be beyond the values placed.
  const size_t kSlack = size_t(1) << 20;
  std::vector<Entry>& entries = slots->entries_;
  entries.reserve(count);
  std::vector<Entry> rest;
  size_t placed = 0;
  // Straight from the registry, as forEachSlot reads it: one call a value.
  const long error = registry_.enumerateValues(key_, [&](const RegValue& value) {
    int index = 0;
    if (!slotOfValue(value.name, &index))
      return true;
    const char* data = slots->bytes_.add(reinterpret_cast<const char*>(value.data), value.size);
    const Entry entry{index, value.type, data, value.size};
    const size_t at = static_cast<size_t>(index);
    if (at < count && at >= entries.size() && at - placed <= kSlack)
      entries.resize(std::min(count, std::max(at + 1, 2 * entries.size())), kEmpty);
    if (at < entries.size() && entries[at].index < 0) {
      entries[at] = entry;
      ++placed;
    } else {
      rest.push_back(entry);
    }
    return true;
  });
  if (placed < entries.size()) {
    size_t n = 0;
    for (const Entry& entry : entries)
      if (entry.index >= 0)
        entries[n++] = entry;
    entries.resize(n);
  }
  if (rest.empty())
    return error;
  const auto byIndex = [](const Entry& a, const Entry& b) { return a.index < b.index; };
  std::sort(rest.begin(), rest.end(), byIndex);
  const size_t middle = entries.size();
  entries.insert(entries.end(), rest.begin(), rest.end());
  if (middle > 0 && rest.front().index < entries[middle - 1].index)
    std::inplace_merge(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(middle),
                       entries.end(), byIndex);
  return error;
}

long Store::readSlotsForApply(bool values, StoredSlots* slots) {
  return values || transaction_ ? readSlots(slots) : readSlotsEnd(header_.slotCount, slots);
}

long Store::readSlotsEnd(int32_t limit, StoredSlots* slots) {
  slots->clear();
  if (limit <= 0) {
    slots->heldEnd_ = 0;
    return 0;
  }
  uint32_t type = 0;
  unsigned char probe[1];
  uint32_t size = sizeof probe;
  const long rc = registry_.queryValue(key_, slotName(limit - 1).c_str(), &type, probe, &size);
  if (rc == 0 || rc == kErrorMoreData) {
    slots->heldEnd_ = limit;
    return 0;
  }
  int32_t held = 0;
  const long error = forEachSlot([&](int index, const RegValue&) {
    if (index >= held)
      held = index < limit ? index + 1 : limit;
    return held < limit;
  });
  slots->heldEnd_ = held;
  return error;
}

namespace {

// Calls visit(i) for every i in [0, end) in the order of the slot names as
// the registry sorts them: the decimal digits compared as bytes, so M0, M1,
// M10, M100, ..., M11, ..., M19, M2, ...
template <typename Visit>
void inNameOrder(int64_t end, Visit visit) {
  if (end <= 0)
    return;
  visit(0);
  const int64_t last = end - 1;
  int64_t at = 1;
  for (int64_t n = 1; n < end; ++n) {
    visit(static_cast<int>(at));
    if (at * 10 <= last) {
      at *= 10;
    } else {
      while (at % 10 == 9 || at + 1 > last)
        at /= 10;
      ++at;
    }
  }
}

// What a run wrote into a slot last.
constexpr char kWroteNothing = 0;
constexpr char kWroteEntry = 1;
constexpr char kWroteEmpty = 2;

// Values for one Registry::setValues call, their bytes kept until it.
class Batch {
 public:
  static constexpr size_t kValues = 256;
  bool full() const { return slots_.size() >= kValues; }
  bool empty() const { return slots_.size() == done_; }
  void add(int slot, const std::string& text) {
    char name[kSlotNameSize];
    slotName(slot, name);
    slots_.push_back(slot);
    nameAt_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), name, name + std::strlen(name) + 1);
    dataAt_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    bytes_.push_back('\0');
  }
  // Writes what has not been tried, marking in *written each slot stored
  // (kWroteEmpty for "E", kWroteEntry for any other text);
  // the position of the value that failed, with its error in *error, or -1
  // when every one was stored. The values after a failed one are tried by
  // the next call.
  long write(Registry& registry, RegKey key, long* error, std::vector<char>* written) {
    std::vector<RegValue> values;
    for (size_t i = done_; i < slots_.size(); ++i) {
      const size_t end = i + 1 < slots_.size() ? nameAt_[i + 1] : bytes_.size();
      values.push_back(RegValue{bytes_.data() + nameAt_[i], kRegSz,
                                reinterpret_cast<const unsigned char*>(bytes_.data() + dataAt_[i]),
                                static_cast<uint32_t>(end - dataAt_[i])});
    }
    size_t failed = 0;
    *error = registry.setValues(key, values.data(), values.size(), &failed);
    const size_t stored = *error == 0 ? values.size() : failed;
    for (size_t i = 0; i < stored; ++i) {
      const size_t at = done_ + i;
      const bool empty = bytes_[dataAt_[at]] == 'E' && bytes_[dataAt_[at] + 1] == '\0';
      (*written)[static_cast<size_t>(slots_[at])] = empty ? kWroteEmpty : kWroteEntry;
    }
    if (*error == 0) {
      done_ = slots_.size();
      return -1;
    }
    const size_t at = done_ + failed;
    done_ = at + 1;
    return static_cast<long>(at);
  }
  int slot(size_t at) const { return slots_[at]; }
  size_t size() const { return slots_.size(); }
  void clear() {
    slots_.clear();
    nameAt_.clear();
    dataAt_.clear();
    bytes_.clear();
    done_ = 0;
  }

 private:
  std::vector<int> slots_;
  std::vector<size_t> nameAt_;
  std::vector<size_t> dataAt_;
  std::vector<char> bytes_;
  size_t done_ = 0;
};

}  // namespace

bool Store::restore(int slot, const StoredSlots& stored) {
  StoredSlots::Value value;
  long error = 0;
  if (stored.find(slot, &value)) {
    error = registry_.setValue(key_, slotName(slot).c_str(), value.type,
                               reinterpret_cast<const unsigned char*>(value.data), value.size);
  } else {
    text_.assign(1, 'E');
    error = setText(slotName(slot).c_str(), text_);
  }
  if (error != 0)
    writeError_ = error;
  return error == 0;
}

Applied Store::apply(SlotEntries& entries, const StoredSlots& stored) {
  return transaction_ ? applyTransacted(entries, stored) : applyValueByValue(entries, stored);
}

Applied Store::applyValueByValue(SlotEntries& entries, const StoredSlots& stored) {
  Applied applied;
  const int32_t oldCount = header_.slotCount;
  const int count = entries.count();
  for (int entry = 0; entry < count; ++entry) {
    entries.text(entry, &text_);
    if (writeSlot(applied.made) == Success) {
      ++applied.made;
    } else if (lost_) {
      applied.status = SetEntryFailed;
      applied.lostEntry = entry;
      return applied;
    } else {
      entries.refused(entry);
    }
  }
  const int32_t blankEnd = applied.made < oldCount ? stored.end(oldCount) : oldCount;
  for (int i = applied.made; i < blankEnd; ++i) {
    if (blank(i) == Success) {
      ++applied.removed;
    } else if (!lost_) {
      ++applied.notEmptied;
    } else {
      applied.status = SetEntryFailed;
      return applied;
    }
  }
  applied.status = commit();
  return applied;
}

// Rounds of writes in the registry's order. A refused entry value ends a
// round: the slots below it not yet tried are tried one by one, in slot
// order, so that the first entry refused is the one dropped; the next round
// writes again every slot from its own on. The last entry's slot is written
// last, so that a round that ends early seldom leaves a value past the slots
// that the next one writes; one that it does leave, and a slot that an
// earlier round gave an entry and the last could not empty, is given back
// what the store held there, or "E" where it held nothing, and when that
// fails the run is dropped whole.
Applied Store::applyTransacted(SlotEntries& entries, const StoredSlots& stored) {
  Applied applied;
  const int32_t oldCount = header_.slotCount;
  int32_t count = oldCount;
  std::vector<int> entryOf(static_cast<size_t>(entries.count()));
  for (size_t i = 0; i < entryOf.size(); ++i)
    entryOf[i] = static_cast<int>(i);
  Batch batch;
  std::string text;
  std::vector<char> tried;
  std::vector<int> failedBlanks;  // in this round
  std::vector<char> written(static_cast<size_t>(std::max<int32_t>(
      static_cast<int32_t>(entryOf.size()), stored.end(oldCount))), 0);
  auto lose = [&](int slot, int made) {
    lost_ = true;
    applied.status = SetEntryFailed;
    applied.lostEntry = slot < made ? entryOf[static_cast<size_t>(slot)] : -1;
    return applied;
  };
  // A row that sorts past every other one of the SQLite stand-in's b-tree
  // goes in without a search from its root; "Version" sorts past every slot
  // name. So when the count grows, "Version" is taken out until the commit
  // writes it again, and the slots past the stored ones (all of a fresh
  // store's, in name order) each go in past the rest. Nobody else sees the
  // store in between.
  if (static_cast<int32_t>(entryOf.size()) > oldCount) {
    if (registry_.deleteValue(key_, kVersionValue) == 0)
      headerOut_ = true;
    else if (!registry_.transactionOpen(key_))
      return lose(0, 0);
  }
  for (int from = 0;;) {
    const int made = static_cast<int>(entryOf.size());
    const int32_t blankEnd = made < oldCount ? stored.end(oldCount) : oldCount;
    const int end = made > blankEnd ? made : blankEnd;
    applied.removed = 0;
    applied.notEmptied = 0;
    failedBlanks.clear();
    tried.assign(static_cast<size_t>(end), 0);
    int refused = -1;  // the slot of an entry the registry refused
    batch.clear();
    // Writes the batch; false when the round ends (refused) or the run
    // (lost_).
    auto flush = [&]() {
      while (!batch.empty()) {
        long error = 0;
        const long failed = batch.write(registry_, key_, &error, &written);
        if (failed < 0)
          return true;
        writeError_ = error;
        const int slot = batch.slot(static_cast<size_t>(failed));
        if (!registry_.transactionOpen(key_)) {
          lose(slot, made);
          return false;
        }
        if (slot >= made) {
          failedBlanks.push_back(slot);
          ++applied.notEmptied;
          --applied.removed;  // counted when it was added
          continue;
        }
        refused = slot;
        // The values after it in the batch were not written.
        for (size_t i = static_cast<size_t>(failed) + 1; i < batch.size(); ++i)
          tried[static_cast<size_t>(batch.slot(i))] = 0;
        return false;
      }
      return true;
    };
    auto add = [&](int slot) {
      if (slot < from || refused >= 0 || lost_)
        return;
      if (slot < made)
        entries.text(entryOf[static_cast<size_t>(slot)], &text);
      else
        text.assign(1, 'E');
      tried[static_cast<size_t>(slot)] = 1;
      if (slot >= made)
        ++applied.removed;
      // Equal to what the slot holds: stored, or written by an earlier round.
      const char wrote = written[static_cast<size_t>(slot)];
      if (wrote == kWroteNothing ? stored.holds(slot, text)
                                 : wrote == kWroteEmpty && text.size() == 1 && text[0] == 'E')
        return;
      batch.add(slot, text);
      if (batch.full() && flush())
        batch.clear();
    };
    const int lastEntrySlot = made - 1;
    inNameOrder(end, [&](int slot) {
      if (slot != lastEntrySlot)
        add(slot);
    });
    if (lastEntrySlot >= from)
      add(lastEntrySlot);
    if (refused < 0 && !lost_ && flush())
      batch.clear();
    if (lost_)
      return applied;
    if (refused < 0) {
      applied.made = made;
      // A slot that an earlier round gave an entry and this one could not
      // empty keeps what it held; past the slots written, as it held too.
      for (const int slot : failedBlanks)
        if (written[static_cast<size_t>(slot)] == kWroteEntry && !restore(slot, stored))
          return lose(end, made);
      for (size_t slot = static_cast<size_t>(end); slot < written.size(); ++slot)
        if (written[slot] != kWroteNothing && !restore(static_cast<int>(slot), stored))
          return lose(end, made);
      break;
    }
    // The first entry refused is at or below the one found.
    for (int slot = from; slot < refused; ++slot) {
      if (tried[static_cast<size_t>(slot)])
        continue;
      entries.text(entryOf[static_cast<size_t>(slot)], &text);
      const long error = setText(slotName(slot).c_str(), text);
      if (error == 0) {
        written[static_cast<size_t>(slot)] = kWroteEntry;
        continue;
      }
      writeError_ = error;
      if (!registry_.transactionOpen(key_))
        return lose(slot, made);
      refused = slot;
      break;
    }
    entries.refused(entryOf[static_cast<size_t>(refused)]);
    if (refused + 1 > count)
      count = refused + 1;  // as a write of that slot alone raises the count
    entryOf.erase(entryOf.begin() + refused);
    from = refused;
  }
  if (applied.made > 0 && applied.made > count)
    count = applied.made;  // as a write of its last slot raises it
  if (count != header_.slotCount) {
    header_.slotCount = count;
    headerChanged_ = true;
  }
  applied.status = commit();
  return applied;
}
