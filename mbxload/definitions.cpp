#include "mbxload/definitions.h"

#include <cstring>
#include <utility>

#include "common/print.h"
#include "contract/slot.h"
#include "mbxload/aliases.h"

// A message callers match byte for byte, typos included: never reword it.
const char kLineForm[] = "mailbox username password alias [alias] [alias]";

namespace {

// The line diagnostics.
// A message callers match byte for byte, typos included: never reword it.
const char kZeroByte[] = "Line %d holds a zero byte\n";
const char kParseError[] = "Error parsing line %d\n";
const char kNoAliases[] = "No aliases defined in line %d\n";
const char kMailboxTooLong[] = "Mailbox name is too long in line %d\n";
const char kMailboxStartsWithAA[] = "Mailbox name may not start with AA in line %d\n";
const char kMailboxIllegal[] = "Mailbox name has illegal characeters in line %d\n";
const char kUserComma[] = "User name may not hold a comma in line %d\n";
const char kAliasCommaOrBlank[] = "Alias \"%s\" may not hold a comma or blank in line %d\n";

// The mailbox name's checks: its length, its start, its characters.
Verdict checkMailbox(const DefinitionLine& line) {
  const MailboxRule rule =
      checkMailboxName(line.fields[kMailboxField], line.lengths[kMailboxField]);
  switch (rule.fault) {
    case MailboxRule::None:
      return Verdict();
    case MailboxRule::TooLong:
      return refusal(formatted(kMailboxTooLong, line.number));
    case MailboxRule::StartsWithAA:
      return refusal(formatted(kMailboxStartsWithAA, line.number));
    case MailboxRule::IllegalCharacters:
      break;
  }
  Verdict verdict = refusal(formatted(kMailboxIllegal, line.number));
  verdict.reports = rule.illegal;
  return verdict;
}

}  // namespace

MailboxRule checkMailboxName(const char* name, size_t length) {
  MailboxRule rule;
  if (length > kMaxMailbox) {
    rule.fault = MailboxRule::TooLong;
  } else if (length >= 2 && asciiUpper(name[0]) == 'A' && asciiUpper(name[1]) == 'A') {
    rule.fault = MailboxRule::StartsWithAA;
  } else {
    for (size_t i = 0; i < length; ++i)
      if (!isAsciiAlnum(name[i]))
        ++rule.illegal;
    if (rule.illegal > 0)
      rule.fault = MailboxRule::IllegalCharacters;
  }
  return rule;
}

void DefinitionLine::split(int n, const FieldSplitter& splitter) {
  number = n;
  // The line is a C string: whatever follows a zero byte is not seen.
  visible = std::strlen(read.c_str());
  if (text.size() < visible + 1)
    text.resize(visible + 1);
  std::memcpy(text.data(), read.data(), visible);
  text[visible] = '\0';
  count = kMaxFields;
  overflow = splitter.split(text.data(), visible, fields, lengths, &count);
  echoMade = false;
}

const std::string& DefinitionLine::echo() {
  if (echoMade)
    return echoText;
  echoMade = true;
  echoText.assign(read.data(), visible);
  if (holdsZeroByte() && (echoText.empty() || echoText.back() != '\n'))
    echoText += '\n';  // so that the next message starts a line of its own
  if (count <= kPasswordField || std::strcmp(fields[kPasswordField], kNoneField) == 0)
    return echoText;
  const size_t at = static_cast<size_t>(fields[kPasswordField] - text.data());
  size_t length = lengths[kPasswordField];
  if (length > 0 && fields[kPasswordField][length - 1] == '\n')
    --length;
  echoText.replace(at, length, kPasswordMask);
  return echoText;
}

SpecFields DefinitionLine::spec() const {
  return SpecFields{fields[kMailboxField], lengths[kMailboxField], fields[kUserField],
                    lengths[kUserField],   fields[kPasswordField], lengths[kPasswordField]};
}

size_t DefinitionLine::slotTextSize() const {
  return ::slotTextSize(lengths + kFirstAliasField, count - kFirstAliasField, spec());
}

void DefinitionLine::writeSlotText(char* at) const {
  ::writeSlotText(at, fields + kFirstAliasField, lengths + kFirstAliasField,
                  count - kFirstAliasField, spec());
}

Verdict refusal(std::string message) {
  Verdict verdict;
  verdict.kind = Verdict::Refuse;
  verdict.message = std::move(message);
  return verdict;
}

Verdict checkLine(const DefinitionLine& line) {
  if (line.holdsZeroByte())
    return refusal(formatted(kZeroByte, line.number));
  if (line.overflow || line.read.size() > kMaxLine)
    return refusal(formatted(kParseError, line.number));
  if (line.count == 0) {
    Verdict blank;
    blank.kind = Verdict::Blank;
    return blank;
  }
  if (line.count <= kFirstAliasField)
    return refusal(formatted(kNoAliases, line.number));
  const Verdict mailbox = checkMailbox(line);
  if (mailbox.kind != Verdict::Load)
    return mailbox;
  if (!slotCarriesUser(line.fields[kUserField], line.lengths[kUserField]))
    return refusal(formatted(kUserComma, line.number));
  for (int i = kFirstAliasField; i < line.count; ++i) {
    if (!slotCarriesAlias(line.fields[i], line.lengths[i]))
      return refusal(formatted(kAliasCommaOrBlank, line.fields[i], line.number));
  }
  return Verdict();
}
