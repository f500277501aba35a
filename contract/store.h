#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../platform/registry.h"

// The mail store: registry values under HKEY_LOCAL_MACHINE\Software\Tolvane\Mail
// that the mail services read. "Version" holds the header, "M0", "M1", ...
// the slots.

extern const char kStoreKey[];
// The value that holds the header.
extern const char kVersionValue[];

// The value name of slot `index`: the letter M and the index in decimal, as
// "M0" or "M17", in `name`, which has room for kSlotNameSize bytes.
enum { kSlotLetter = 'M', kSlotNameSize = 16 };
void slotName(int index, char* name);
std::string slotName(int index);
// Whether `name` is the value name of a slot: true with its index in *index.
bool parseSlotName(const char* name, int* index);

struct StoreHeader {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t slotCount = 0;
};

// Written as the slot text's first letter; the numbers are the order the mail
// services know. Kind 2 has no letter and is never written. The loader writes
// only Empty and Mailbox; the other kinds belong to the services.
enum class EntryKind { Empty = 0, Mailbox = 1, F = 3, M = 4, L = 5, S = 6 };

enum StatusCode {
  Success,
  NotInstalled,
  PostEventFailed,
  AlreadyRunning,
  EventFailed,
  WinsockVersion,
  NoHostName,
  StartupFailed,
  WinsockInit,
  SetEntryFailed,
  BadRegistryVersion,
  LastStatus,  // end marker
  // Outcomes of taking a load's lock, outside the numbered messages above:
  // another load kept it past the limit, or it could not be taken
  // (Store::lockError says why).
  StoreInUse = 100,
  StoreLockFailed,
};

// The message for a failure status; "Unknown error" for Success, the end
// marker and anything outside the enumeration.
const char* statusText(int status);

enum class StoreAccess {
  Load,   // open or create the key, and write in one transaction where one can be had
  Check,  // open an existing key to read it only; writes succeed without being made
};

// Opens the store key: on 64-bit Windows a 32-bit service keeps it in the
// registry's 32-bit view, so a key there that holds "Version" is the
// store; otherwise it is the 64-bit view's key (the only one a POSIX
// registry has), created for a Load when it is missing. Nothing is created
// or changed in the 32-bit view. The registry's error, 0 for success.
long openStoreKey(Registry& registry, StoreAccess access, RegKey* key);

struct Store {
  Registry* registry = nullptr;
  RegKey key = nullptr;
  StoreHeader header;
  bool checkOnly = false;
  // The run's writes go in one transaction, committed by commitStore.
  bool transaction = false;
  // The transaction was lost: nothing the run wrote is kept, and nothing
  // more is written.
  bool lost = false;
  // In a transaction "Version" is written once, at the commit.
  bool headerChanged = false;
  // The registry's load lock is held, until closeStore.
  bool locked = false;
  // Why the lock could not be taken, with StoreLockFailed.
  long lockError = 0;
  // A check reads in one read transaction, until closeStore.
  bool reading = false;
  // The registry's error of the last write that failed.
  long writeError = 0;
  // Kept from slot to slot so that writing one allocates nothing.
  std::string text;
};

// Opens the store key and reads its header. Anything short of a usable
// "Version" value is NotInstalled; the key stays closed then. To load, the
// key is created if missing and the write transaction, where the registry
// has one, is taken before "Version" is read, so that no other writer can
// change the store between that read and the run's writes. A load first
// takes the registry's load lock, so that loads follow one another; one
// that cannot be had is StoreInUse or StoreLockFailed, with nothing written.
// A key that may only be read is NotInstalled for a load (lastFailure says
// why), and nothing is written. Only a registry that offers no write
// transaction at all (none on this build) is written value by value. A
// check reads "Version" and whatever it reads until closeStore in one read
// transaction, where the registry has one; a read lock that cannot be had
// is StoreInUse or StoreLockFailed, as for a load.
StatusCode openStore(Registry& registry, Store* store, StoreAccess access = StoreAccess::Load);

// Writes slot `index`; if that index was at or past the slot count, raises
// the count and writes "Version", also when the slot write failed: at once
// outside a transaction, at the commit inside one. A failed write that loses
// the transaction sets `lost`.
StatusCode writeSlot(Store& store, int index, EntryKind kind, const std::string& aliases,
                     const std::string& mailboxSpec);

// Ends a run's writes: in a transaction, writes "Version" if the count grew
// and commits. SetEntryFailed when the run's writes are lost; the store is
// then exactly as it was before the run. Outside a transaction there is
// nothing left to do.
StatusCode commitStore(Store& store);

// The number past the highest slot that the store holds, at most `limit`:
// the slots a run has to empty go no further. `limit` when the values
// cannot be listed.
int32_t slotsHeld(Store& store, int32_t limit);

// Closes the key, dropping a transaction that was not committed and ending
// a read.
void closeStore(Store& store);

// The slot text: the kind's letter, then for every kind but Empty the aliases,
// one blank and the mailbox spec.
std::string slotText(EntryKind kind, const std::string& aliases, const std::string& mailboxSpec);

// The mailbox spec: the mailbox, then "," and the user unless it is "-", and
// then "," and the password unless it is "-". Without a user no password is
// stored.
std::string mailboxSpec(const std::string& mailbox, const std::string& user,
                        const std::string& password);
// The same, appended to *out.
void appendMailboxSpec(std::string* out, const char* mailbox, const char* user,
                       const char* password);

// Reads "Version" text into a header: up to three decimal numbers.
StoreHeader parseHeader(const std::string& text);
