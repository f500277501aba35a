#include "store.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fields.h"

const char kStoreKey[] = "Software\\Tolvane\\Mail";
const char kVersionValue[] = "Version";

namespace {

const uint32_t kVersionCapacity = 512;
const int kHeaderFields = 10;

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

char kindLetter(EntryKind kind) {
  switch (kind) {
    case EntryKind::Empty: return 'E';
    case EntryKind::Mailbox: return 'P';
    case EntryKind::F: return 'F';
    case EntryKind::M: return 'M';
    case EntryKind::L: return 'L';
    case EntryKind::S: return 'S';
  }
  return 'E';
}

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

long setText(Store& store, const char* name, const char* text, size_t length) {
  // REG_SZ is stored with its terminator, and its length counts it.
  return store.registry->setValue(store.key, name, kRegSz,
                                  reinterpret_cast<const unsigned char*>(text),
                                  static_cast<uint32_t>(length + 1));
}

long setText(Store& store, const char* name, const std::string& text) {
  return setText(store, name, text.c_str(), text.size());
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

namespace {

long writeHeader(Store& store) {
  char version[40];
  std::snprintf(version, sizeof version, "%d %d %d", static_cast<int>(store.header.major),
                static_cast<int>(store.header.minor), static_cast<int>(store.header.slotCount));
  return setText(store, kVersionValue, version);
}

void appendSlotText(std::string* out, EntryKind kind, const std::string& aliases,
                    const std::string& mailboxSpec) {
  out->push_back(kindLetter(kind));
  if (kind != EntryKind::Empty) {
    out->append(aliases);
    out->push_back(' ');
    out->append(mailboxSpec);
  }
}

// Takes what a load needs before it reads the header: the load lock, then
// the write transaction where the registry has one. Without a transaction
// the run writes value by value; a lock or a transaction that is busy or
// fails leaves nothing taken.
StatusCode lockForLoad(Registry& registry, RegKey key, Store* store, bool* locked,
                       bool* transaction) {
  long error = registry.lockLoads();
  if (error == 0) {
    *locked = true;
    error = registry.beginTransaction(key);
    *transaction = error == 0;
    if (error == kErrorCallNotImplemented || error == kErrorAccessDenied)
      error = 0;
    if (error != 0)
      registry.unlockLoads();
  }
  if (error == 0)
    return Success;
  *locked = false;
  store->lockError = error;
  return error == kErrorBusy ? StoreInUse : StoreLockFailed;
}

}  // namespace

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

long openStoreKey(Registry& registry, StoreAccess access, RegKey* key) {
  const bool check = access == StoreAccess::Check;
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

StatusCode openStore(Registry& registry, Store* store, StoreAccess access) {
  const bool check = access == StoreAccess::Check;
  RegKey key = nullptr;
  if (openStoreKey(registry, access, &key) != 0)
    return NotInstalled;
  bool locked = false;
  bool transaction = false;
  bool reading = false;
  if (!check) {
    if (registry.checkWritable(key) != 0) {
      registry.closeKey(key);
      return NotInstalled;
    }
    const StatusCode status = lockForLoad(registry, key, store, &locked, &transaction);
    if (status != Success) {
      registry.closeKey(key);
      return status;
    }
  } else {
    const long error = registry.beginRead(key);
    reading = error == 0;
    if (error != 0 && error != kErrorCallNotImplemented) {
      registry.closeKey(key);
      store->lockError = error;
      return error == kErrorBusy ? StoreInUse : StoreLockFailed;
    }
  }

  unsigned char data[kVersionCapacity];
  uint32_t type = 0;
  uint32_t size = kVersionCapacity;
  const long rc = registry.queryValue(key, kVersionValue, &type, data, &size);
  // The value may lack its terminator: the text ends at the first zero byte
  // or at the end of what was read, and must leave room for one.
  const void* zero = rc == 0 ? std::memchr(data, 0, size) : nullptr;
  const size_t length = zero != nullptr ? static_cast<const unsigned char*>(zero) - data : size;
  if (rc != 0 || type != kRegSz || size > kVersionCapacity || length >= kVersionCapacity) {
    if (transaction)
      registry.rollbackTransaction(key);
    if (locked)
      registry.unlockLoads();
    if (reading)
      registry.endRead(key);
    registry.closeKey(key);
    return NotInstalled;
  }

  store->registry = &registry;
  store->key = key;
  store->header = parseHeader(std::string(reinterpret_cast<const char*>(data), length));
  store->checkOnly = check;
  store->transaction = transaction;
  store->lost = false;
  store->headerChanged = false;
  store->locked = locked;
  store->reading = reading;
  store->writeError = 0;
  return Success;
}

std::string slotText(EntryKind kind, const std::string& aliases, const std::string& mailboxSpec) {
  std::string text;
  appendSlotText(&text, kind, aliases, mailboxSpec);
  return text;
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

StatusCode writeSlot(Store& store, int index, EntryKind kind, const std::string& aliases,
                     const std::string& mailboxSpec) {
  const bool grows = index >= store.header.slotCount;
  if (grows)
    store.header.slotCount = index + 1;
  if (store.checkOnly)
    return Success;
  if (store.lost)
    return SetEntryFailed;

  store.text.clear();
  appendSlotText(&store.text, kind, aliases, mailboxSpec);
  char name[kSlotNameSize];
  slotName(index, name);
  const long error = setText(store, name, store.text);
  if (error != 0)
    store.writeError = error;
  const StatusCode status = error == 0 ? Success : SetEntryFailed;
  if (status != Success && store.transaction &&
      !store.registry->transactionOpen(store.key)) {
    store.lost = true;
    return status;
  }

  if (grows) {
    if (store.transaction) {
      store.headerChanged = true;
    } else {
      // Slot first, then header: a reader never finds a count that covers
      // a slot not yet tried. A failed header write is not reported; the
      // next growing write repeats it.
      writeHeader(store);
    }
  }
  return status;
}

StatusCode commitStore(Store& store) {
  if (store.checkOnly || !store.transaction)
    return Success;
  if (store.lost)
    return SetEntryFailed;
  // A count that did not reach the store would hide the slots past it, so a
  // failed header write fails the whole run here.
  if ((store.headerChanged && writeHeader(store) != 0) ||
      store.registry->commitTransaction(store.key) != 0) {
    store.registry->rollbackTransaction(store.key);
    store.lost = true;
    return SetEntryFailed;
  }
  store.transaction = false;
  return Success;
}

void closeStore(Store& store) {
  if (store.key != nullptr) {
    if (store.transaction)
      store.registry->rollbackTransaction(store.key);
    if (store.locked)
      store.registry->unlockLoads();
    if (store.reading)
      store.registry->endRead(store.key);
    store.registry->closeKey(store.key);
  }
  store.key = nullptr;
  store.transaction = false;
  store.locked = false;
  store.reading = false;
}

int32_t slotsHeld(Store& store, int32_t limit) {
  int32_t held = 0;
  const long error = store.registry->enumerateValues(store.key, [&](const RegValue& value) {
    // Value names compare without regard to case: "m7" is slot M7.
    char name[kSlotNameSize];
    const size_t length = std::strlen(value.name);
    if (length >= sizeof name)
      return true;
    std::memcpy(name, value.name, length + 1);
    if (name[0] == 'm')
      name[0] = kSlotLetter;
    int index = 0;
    if (parseSlotName(name, &index) && index >= held)
      held = index < limit ? index + 1 : limit;
    return held < limit;
  });
  return error == 0 ? held : limit;
}
