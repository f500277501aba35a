#include "bench/records.h"

#include "contract/store.h"

namespace {

const char* const kFirst[] = {"Maria", "Jon",   "Elin",  "Pekka", "Sofia", "Lars",  "Nora",
                              "Tomas", "Ida",   "Karl",  "Hanna", "Olof",  "Greta", "Mikko",
                              "Frida", "Erik",  "Lena",  "Nils",  "Vera",  "Sven",  "Klara",
                              "Jonas", "Ebba",  "Oskar", "Tuva",  "Ville", "Selma", "Henrik",
                              "Wilma", "Bo",    "Ylva",  "Dag"};
const char* const kLast[] = {"Lindqvist", "Berg",    "Nyman",     "Karlsson", "Virtanen",
                             "Holm",      "Sandell", "Ek",        "Lundgren", "Koskinen",
                             "Wikstrom",  "Falk",    "Strand",    "Hakala",   "Nordin",
                             "Sjoberg",   "Moberg",  "Jansson",   "Salo",     "Dahl",
                             "Forsberg",  "Blom",    "Heikkinen", "Lund",     "Persson",
                             "Torvalds",  "Engstrom", "Rask",     "Mattila",  "Ostlund",
                             "Vik",       "Hedlund"};
const int kFirstCount = sizeof kFirst / sizeof kFirst[0];
const int kLastCount = sizeof kLast / sizeof kLast[0];
const char kAlnum[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string base36(uint64_t n, size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n > 0);
  if (digits.size() < width)
    digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace

Record makeRecord(uint64_t lines, uint64_t index) {
  const uint64_t h = mix(index);
  const std::string first = kFirst[h % kFirstCount];
  const std::string last = kLast[(h >> 8) % kLastCount];
  const std::string number = std::to_string(index);

  // A fixed-width base-36 tail keeps mailbox names distinct and within eight
  // characters; the letters before it come from the person's name. No first
  // name begins with A, so no mailbox begins with AA.
  const size_t width = base36(lines > 0 ? lines - 1 : 0, 1).size();
  Record r;
  r.mailbox = (first.substr(0, 1) + lower(last)).substr(0, width < 8 ? 8 - width : 0) +
              base36(index, width);

  switch ((h >> 16) % 10) {
    case 0: case 1: case 2: case 3: case 4: case 5: {
      r.user = lower(first) + "." + lower(last);
      const size_t length = 8 + (h >> 20) % 5;
      uint64_t bits = h;
      for (size_t i = 0; i < length; ++i) {
        bits = mix(bits);
        r.password += kAlnum[bits % (sizeof kAlnum - 1)];
      }
      break;
    }
    case 6: case 7:
      r.user = lower(first[0] + last);
      r.password = "-";
      break;
    case 8:
      r.user = "-";
      r.password = "-";
      break;
    default:  // a password with no user: mbxload drops it
      r.user = "-";
      r.password = "unused" + number;
      break;
  }

  // The line number in every alias makes them distinct across the file; the
  // punctuation of each form keeps the forms of one line apart.
  const int aliases = 1 + static_cast<int>((h >> 24) % 3);
  r.aliases.push_back(first + "." + last + number);
  if (aliases > 1)
    r.aliases.push_back(lower(first.substr(0, 1) + last) + number);
  if (aliases > 2)
    r.aliases.push_back((h >> 28) % 10 == 0 ? first + "_" + last + "_" + number
                                            : lower(last) + "-" + number);
  return r;
}

std::string definitionLine(const Record& record) {
  std::string line = record.mailbox + " " + record.user + " " + record.password;
  for (const std::string& alias : record.aliases) {
    // That form of alias is given in quotes, as some files quote their fields.
    const bool quoted = alias.find('_') != std::string::npos;
    line += quoted ? " \"" + alias + "\"" : " " + alias;
  }
  line += '\n';
  return line;
}

std::string aliasList(const Record& record) {
  std::string list;
  for (size_t i = 0; i < record.aliases.size(); ++i) {
    if (i > 0)
      list += ',';
    list += record.aliases[i];
  }
  return list;
}

std::string mailboxSpec(const Record& record) {
  return mailboxSpec(record.mailbox, record.user, record.password);
}
