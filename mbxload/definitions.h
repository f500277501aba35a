#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "contract/fields.h"
#include "contract/slot.h"  // kNoneField

// The definitions file as the loader reads it, shared with the export that
// writes one.

// Fields are separated by runs of these; at most kMaxFields fields a line.
inline constexpr char kSeparators[] = " \t\n\r";
inline constexpr int kMaxFields = 100;
inline constexpr size_t kMaxMailbox = 8;
// The longest line, its line feed included, that a definitions file may
// hold. A longer one is refused whole: taken in pieces it would store a cut
// alias or make a mailbox out of a fragment.
inline constexpr size_t kMaxLine = 1023;

// The form of a line, as the help and the usage give it.
extern const char kLineForm[];

// Where each field of a line stands (see kLineForm).
inline constexpr int kMailboxField = 0;
inline constexpr int kUserField = 1;
inline constexpr int kPasswordField = 2;
inline constexpr int kFirstAliasField = 3;

inline bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The mailbox rule, for a load and for the export alike: at most
// kMaxMailbox characters, not starting with "AA" in any case, ASCII letters
// and digits only. `illegal` counts the characters that are neither.
struct MailboxRule {
  enum Fault { None, TooLong, StartsWithAA, IllegalCharacters };
  Fault fault = None;
  int illegal = 0;
};
MailboxRule checkMailboxName(const char* name, size_t length);

// One definitions line, split. Its buffers are kept from line to line, so an
// accepted line allocates nothing; the echo is made only when a diagnostic
// needs it.
struct DefinitionLine {
  int number = 0;
  std::vector<char> text;  // split in place; only ever grows
  char* fields[kMaxFields];  // the first `count` are set
  size_t lengths[kMaxFields];
  int count = 0;
  bool overflow = false;
  size_t visible = 0;  // bytes before the first zero byte
  std::string read;    // as read, its line feed kept
  bool zeroPastKept = false;  // a zero byte in the part of the line not kept
  std::string echoText;
  bool echoMade = false;

  // Splits `read` as line `n`.
  void split(int n, const FieldSplitter& splitter);

  // A text file holds no zero byte; the line is shown up to it.
  bool holdsZeroByte() const { return visible < read.size() || zeroPastKept; }

  // The line as a diagnostic shows it after "--> ": echoes go to logs, so
  // the password field is never repeated; quotes around it and a line feed
  // that ends it stay as read.
  const std::string& echo();

  // The text of the slot that the line makes: "P", the aliases joined by
  // commas, a blank, the mailbox spec. Its size, and the text written at
  // `at`, which has room for it.
  size_t slotTextSize() const;
  void writeSlotText(char* at) const;
  SpecFields spec() const;
};

// What the checks make of a line: loaded, skipped as blank, or refused with
// `message` (its line feed included), which is printed with the line's echo
// `reports` times (a mailbox name gives one report for each character it
// may not hold).
struct Verdict {
  enum Kind { Load, Blank, Refuse };
  Kind kind = Load;
  std::string message;
  int reports = 1;
};

// A refusal with `message`, a line of its own.
Verdict refusal(std::string message);

// Every check of a line that needs nothing but the line itself. Fields that
// a slot would not read back as written are refused too.
Verdict checkLine(const DefinitionLine& line);
