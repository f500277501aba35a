#include "contract/slot.h"

#include <cstring>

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
  const size_t end = text.find_first_of(kAliasesEnd, 1);
  const std::string aliases = text.substr(1, end == std::string::npos ? end : end - 1);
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

bool slotCarriesAlias(const char* alias, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (alias[i] == kSeparator || alias[i] == kBlank || alias[i] == kTab)
      return false;
  return true;
}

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

void appendSlotText(std::string* out, const char* const* aliases, const size_t* lengths,
                    int count, const char* mailbox, const char* user, const char* password) {
  out->push_back(kMailboxKind);
  for (int i = 0; i < count; ++i) {
    if (i > 0)
      out->push_back(kSeparator);
    out->append(aliases[i], lengths[i]);
  }
  out->push_back(kBlank);
  appendMailboxSpec(out, mailbox, user, password);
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
  if (std::strcmp(user, kNoneField) != 0) {
    out->push_back(kSeparator);
    out->append(user);
    if (std::strcmp(password, kNoneField) != 0) {
      out->push_back(kSeparator);
      out->append(password);
    }
  }
}
