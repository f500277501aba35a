#include "mbxload/definitions.h"

#include <cstring>
#include <utility>

#include "common/print.h"
#include "contract/slot.h"
#include "contract/store.h"
#include "mbxload/aliases.h"

namespace {

const char kPasswordMask[] = "********";

// The mailbox name's checks: its length, its start, its characters.
Verdict checkMailbox(const DefinitionLine& line) {
  const char* mailbox = line.fields[kMailboxField];
  if (line.lengths[kMailboxField] > kMaxMailbox)
    return refusal(formatted("Mailbox name is too long in line %d\n", line.number));
  if (asciiUpper(mailbox[0]) == 'A' && asciiUpper(mailbox[1]) == 'A')
    return refusal(
        formatted("Mailbox name may not start with AA in line %d\n", line.number));
  int illegal = 0;
  for (const char* c = mailbox; *c != '\0'; ++c)
    if (!isAsciiAlnum(*c))
      ++illegal;
  if (illegal == 0)
    return Verdict();
  Verdict verdict =
      refusal(formatted("Mailbox name has illegal characeters in line %d\n", line.number));
  verdict.reports = illegal;
  return verdict;
}

}  // namespace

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
  if (count <= kPasswordField || std::strcmp(fields[kPasswordField], "-") == 0)
    return echoText;
  const size_t at = static_cast<size_t>(fields[kPasswordField] - text.data());
  size_t length = lengths[kPasswordField];
  if (length > 0 && fields[kPasswordField][length - 1] == '\n')
    --length;
  echoText.replace(at, length, kPasswordMask);
  return echoText;
}

void DefinitionLine::appendSlotText(std::string* out) const {
  out->push_back('P');
  for (int i = kFirstAliasField; i < count; ++i) {
    if (i > kFirstAliasField)
      out->push_back(',');
    out->append(fields[i], lengths[i]);
  }
  out->push_back(' ');
  appendMailboxSpec(out, fields[kMailboxField], fields[kUserField], fields[kPasswordField]);
}

Verdict refusal(std::string message) {
  Verdict verdict;
  verdict.kind = Verdict::Refuse;
  verdict.message = std::move(message);
  return verdict;
}

Verdict checkLine(const DefinitionLine& line) {
  if (line.holdsZeroByte())
    return refusal(formatted("Line %d holds a zero byte\n", line.number));
  if (line.overflow || line.read.size() > kMaxLine)
    return refusal(formatted("Error parsing line %d\n", line.number));
  if (line.count == 0) {
    Verdict blank;
    blank.kind = Verdict::Blank;
    return blank;
  }
  if (line.count <= kFirstAliasField)
    return refusal(formatted("No aliases defined in line %d\n", line.number));
  const Verdict mailbox = checkMailbox(line);
  if (mailbox.kind != Verdict::Load)
    return mailbox;
  if (!slotCarriesUser(line.fields[kUserField], line.lengths[kUserField]))
    return refusal(formatted("User name may not hold a comma in line %d\n", line.number));
  for (int i = kFirstAliasField; i < line.count; ++i) {
    if (!slotCarriesAlias(line.fields[i], line.lengths[i]))
      return refusal(formatted("Alias \"%s\" may not hold a comma or blank in line %d\n",
                               line.fields[i], line.number));
  }
  return Verdict();
}
