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

// Whether a slot reads `length` bytes at `alias` back as that one alias.
bool slotCarriesAlias(const char* alias, size_t length);

// Whether a slot reads `length` bytes at `user` back as that user name.
bool slotCarriesUser(const char* user, size_t length);

// The mailbox name of a slot's text, as readSlot reads it, without reading
// the rest; empty when no blank or tab ends the aliases.
std::string slotMailbox(const char* text, size_t length);
