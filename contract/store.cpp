#include "contract/store.h"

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

bool parseSlotName(const char* name, int* index) {
  // Digits only, with no leading zero: the name slotName gives.
  if (name[0] != kSlotLetter || name[1] < '0' || name[1] > '9' ||
      (name[1] == '0' && name[2] != '\0'))
    return false;
  long n = 0;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > (INT32_MAX - (*p - '0')) / 10)
      return false;
    n = n * 10 + (*p - '0');
  }
  *index = static_cast<int>(n);
  return true;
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


std::string slotText(const std::string& aliases, const std::string& mailboxSpec) {
  return 'P' + aliases + ' ' + mailboxSpec;
}

std::string mailboxSpec(const std::string& mailbox, const std::string& user,
                        const std::string& password) {
  std::string text;
  appendMailboxSpec(&text, mailbox.c_str(), user.c_str(), password.c_str());
  return text;
}

void appendMailboxSpec(std::string* out, const char* mailbox, const char* user,
                       const char* password) {
  out->append(mailbox);
  if (std::strcmp(user, "-") != 0) {
    out->push_back(',');
    out->append(user);
    if (std::strcmp(password, "-") != 0) {
      out->push_back(',');
      out->append(password);
    }
  }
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
  // failed header write fails the whole run here.
  if ((headerChanged_ && writeHeader() != 0) || registry_.commitTransaction(key_) != 0) {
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
    char name[kSlotNameSize];
    const size_t length = std::strlen(value.name);
    if (length >= sizeof name)
      return true;  // longer than any slot's name
    std::memcpy(name, value.name, length + 1);
    if (name[0] == 'm')
      name[0] = kSlotLetter;
    int index = 0;
    return !parseSlotName(name, &index) || visit(index, value);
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
