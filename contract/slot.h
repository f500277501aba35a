#pragma once

#include <cstddef>
#include <string>
#include <vector>

// How the mail services read a slot's text: the kind's letter; the aliases,
// up to the first blank or tab, split at every comma; after that one
// character, the mailbox spec, split at its first two commas into the
// mailbox, the user name and the password, which runs to the end of the
// text. So a slot carries no alias that holds a comma, a blank or a tab, and
// no user name that holds a comma; a password may hold any character.

// What a password shows as wherever one is printed (a diagnostic's echo of
// a line, the stand-in services' show): never the password itself.
inline constexpr char kPasswordMask[] = "********";

struct SlotReading {
  char kind = '\0';  // '\0' for an empty text
  std::vector<std::string> aliases;
  bool hasSpec = false;  // a blank or tab ends the aliases
  std::string mailbox;
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
};

// The text as the services read it. The kind is not examined: the caller
// tells "E" and the kinds it knows apart.
SlotReading readSlot(const std::string& text);

// Where an alias of a slot's text that starts at `from` ends: at the first
// comma, blank or tab, or at `end`.
const char* slotAliasEnd(const char* from, const char* end);

// Whether a slot reads `length` bytes at `alias` back as that one alias.
bool slotCarriesAlias(const char* alias, size_t length);

// Whether a slot reads `length` bytes at `user` back as that user name.
bool slotCarriesUser(const char* user, size_t length);

// The mailbox name of a slot's text, as readSlot reads it, without reading
// the rest; empty when no blank or tab ends the aliases.
std::string slotMailbox(const char* text, size_t length);
// The same without a copy: where the name lies in `text`, *from and *size;
// false, with *size 0, where slotMailbox gives the empty name.
bool slotMailboxSpan(const char* text, size_t length, size_t* from, size_t* size);

// --- Writing a mailbox slot's text, which readSlot reads back.

// A user name or password given as this is none, and left out of the
// mailbox spec: so a definitions line gives none.
inline constexpr char kNoneField[] = "-";

// A mailbox slot's text: "P", the aliases, one blank and the mailbox spec.
std::string slotText(const std::string& aliases, const std::string& mailboxSpec);

// The parts of a mailbox spec (see mailboxSpec), each of its length.
struct SpecFields {
  const char* mailbox;
  size_t mailboxLength;
  const char* user;
  size_t userLength;
  const char* password;
  size_t passwordLength;
};

// The same, written at `at`, which has room for the slotTextSize bytes it
// takes, from the `count` aliases at `aliases` (of `lengths` bytes), joined
// by commas, and the mailbox spec's parts: a load writes every line's text
// straight into the plan.
size_t slotTextSize(const size_t* lengths, int count, const SpecFields& spec);
void writeSlotText(char* at, const char* const* aliases, const size_t* lengths, int count,
                   const SpecFields& spec);

// The mailbox spec: the mailbox, then "," and the user unless it is
// kNoneField, and then "," and the password unless it is kNoneField.
// Without a user no password is stored.
std::string mailboxSpec(const std::string& mailbox, const std::string& user,
                        const std::string& password);
