#include "contract/slot.h"

#include <cstdint>
#include <cstring>

#include "contract/words.h"

namespace {

const char kMailboxKind = 'P';
const char kSeparator = ',';
const char kBlank = ' ';
const char kTab = '\t';
const char kAliasesEnd[] = {kBlank, kTab, '\0'};

}  // namespace

SlotReading readSlot(const std::string& text) {
  SlotReading slot;
  if (text.empty())
    return slot;
  slot.kind = text[0];
  // The search starts after the kind's letter. In "Pa box" the blank is at 2, so the aliases are
  // the one character at 1.
  const size_t end = text.find_first_of(kAliasesEnd, 1);
  const std::string aliases = text.substr(1, end == std::string::npos ? end : end - 1);
  // Empty pieces are kept: "Pa,,b x" gives "a", "" and "b", and a lone "P" gives one empty alias.
  for (size_t at = 0;;) {
    const size_t comma = aliases.find(kSeparator, at);
    slot.aliases.push_back(aliases.substr(at, comma == std::string::npos ? comma : comma - at));
    if (comma == std::string::npos)
      break;
    at = comma + 1;
  }
  if (end == std::string::npos)
    return slot;
  slot.hasSpec = true;
  const std::string spec = text.substr(end + 1);
  const size_t userAt = spec.find(kSeparator);
  slot.mailbox = spec.substr(0, userAt);
  if (userAt == std::string::npos)
    return slot;
  slot.hasUser = true;
  const size_t passwordAt = spec.find(kSeparator, userAt + 1);
  slot.user = spec.substr(userAt + 1, passwordAt == std::string::npos ? passwordAt
                                                                      : passwordAt - userAt - 1);
  if (passwordAt == std::string::npos)
    return slot;
  slot.hasPassword = true;
  slot.password = spec.substr(passwordAt + 1);
  return slot;
}

const char* slotAliasEnd(const char* p, const char* end) {
  // Eight bytes at a step: every alias of every line of a load is checked,
  // and every alias of every slot an export prints is cut.
  for (; end - p >= 8; p += 8) {
    const uint64_t w = loadWord(p);
    const uint64_t marks =
        bytesEqual(w, kSeparator) | bytesEqual(w, kBlank) | bytesEqual(w, kTab);
    if (marks != 0)
      return p + firstMarked(marks);
  }
  while (p < end && *p != kSeparator && *p != kBlank && *p != kTab)
    ++p;
  return p;
}

bool slotCarriesAlias(const char* alias, size_t length) {
  return slotAliasEnd(alias, alias + length) == alias + length;
}

// Blanks and tabs are fine here, since only a comma ends the user name.
bool slotCarriesUser(const char* user, size_t length) {
  return std::memchr(user, kSeparator, length) == nullptr;
}

bool slotMailboxSpan(const char* text, size_t length, size_t* from, size_t* size) {
  *from = 0;
  *size = 0;
  if (length < 2)
    return false;
  // The aliases end at the first blank, tab or zero byte after the kind.
  const char* end = text + length;
  const char* stop = end;
  for (const char c : {kBlank, kTab, '\0'}) {
    if (const void* found = std::memchr(text + 1, c, static_cast<size_t>(stop - (text + 1))))
      stop = static_cast<const char*>(found);
  }
  if (stop == end || *stop == '\0')
    return false;
  const char* name = stop + 1;
  const char* nameEnd = end;
  for (const char c : {kSeparator, '\0'}) {
    if (const void* found = std::memchr(name, c, static_cast<size_t>(nameEnd - name)))
      nameEnd = static_cast<const char*>(found);
  }
  *from = static_cast<size_t>(name - text);
  *size = static_cast<size_t>(nameEnd - name);
  return true;
}

std::string slotMailbox(const char* text, size_t length) {
  size_t from = 0;
  size_t size = 0;
  slotMailboxSpan(text, length, &from, &size);
  return std::string(text + from, size);
}

std::string slotText(const std::string& aliases, const std::string& mailboxSpec) {
  return kMailboxKind + aliases + kBlank + mailboxSpec;
}

namespace {

bool isNone(const char* field, size_t length) {
  return length == 1 && field[0] == kNoneField[0];
}

// Writes the mailbox spec at `at`, which has room for it; past it.
char* putMailboxSpec(char* at, const char* mailbox, size_t mailboxLength, const char* user,
                     size_t userLength, const char* password, size_t passwordLength) {
  std::memcpy(at, mailbox, mailboxLength);
  at += mailboxLength;
  if (isNone(user, userLength))
    return at;
  *at++ = kSeparator;
  std::memcpy(at, user, userLength);
  at += userLength;
  if (isNone(password, passwordLength))
    return at;
  *at++ = kSeparator;
  std::memcpy(at, password, passwordLength);
  return at + passwordLength;
}

size_t mailboxSpecSize(size_t mailboxLength, const char* user, size_t userLength,
                       const char* password, size_t passwordLength) {
  if (isNone(user, userLength))
    return mailboxLength;
  if (isNone(password, passwordLength))
    return mailboxLength + 1 + userLength;
  return mailboxLength + 1 + userLength + 1 + passwordLength;
}

}  // namespace

size_t slotTextSize(const size_t* lengths, int count, const SpecFields& spec) {
  size_t size = 2 + mailboxSpecSize(spec.mailboxLength, spec.user, spec.userLength,
                                    spec.password, spec.passwordLength);
  for (int i = 0; i < count; ++i)
    size += lengths[i] + (i > 0 ? 1 : 0);
  return size;
}

void writeSlotText(char* at, const char* const* aliases, const size_t* lengths, int count,
                   const SpecFields& spec) {
  *at++ = kMailboxKind;
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      *at++ = kSeparator;
    std::memcpy(at, aliases[i], lengths[i]);
    at += lengths[i];
  }
  *at++ = kBlank;
  putMailboxSpec(at, spec.mailbox, spec.mailboxLength, spec.user, spec.userLength,
                 spec.password, spec.passwordLength);
}

std::string mailboxSpec(const std::string& mailbox, const std::string& user,
                        const std::string& password) {
  std::string text(mailboxSpecSize(mailbox.size(), user.data(), user.size(), password.data(),
                                   password.size()),
                   '\0');
  if (!text.empty())
    putMailboxSpec(&text[0], mailbox.data(), mailbox.size(), user.data(), user.size(),
                   password.data(), password.size());
  return text;
}
