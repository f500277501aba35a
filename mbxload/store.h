#pragma once

#include <cstdint>
#include <string>

#include "../platform/registry.h"

// The mail store: registry values under HKEY_LOCAL_MACHINE\Software\Tolvane\Mail
// that the mail services read. "Version" holds the header, "M0", "M1", ...
// the slots.

extern const char kStoreKey[];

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
};

// The message for a failure status; "Unknown error" for Success, the end
// marker and anything outside the enumeration.
const char* statusText(int status);

struct Store {
  Registry* registry = nullptr;
  RegKey key = nullptr;
  StoreHeader header;
};

// Opens (creating if need be) the store key and reads its header. Anything
// short of a usable "Version" value is NotInstalled; the key stays closed then.
StatusCode openStore(Registry& registry, Store* store);

// Writes slot `index`; then, if that index was at or past the slot count,
// raises the count and rewrites "Version", also when the slot write failed.
StatusCode writeSlot(Store& store, int index, EntryKind kind, const std::string& aliases,
                     const std::string& mailboxSpec);

void closeStore(Store& store);

// The slot text: the kind's letter, then for every kind but Empty the aliases,
// one blank and the mailbox spec.
std::string slotText(EntryKind kind, const std::string& aliases, const std::string& mailboxSpec);

// The mailbox spec: the mailbox, then "," and the user unless it is "-", and
// then "," and the password unless it is "-". Without a user no password is
// stored.
std::string mailboxSpec(const std::string& mailbox, const std::string& user,
                        const std::string& password);

// Reads "Version" text into a header: up to three decimal numbers.
StoreHeader parseHeader(const std::string& text);
