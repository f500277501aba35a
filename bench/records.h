#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Made-up mailbox definitions for the benchmark: every mailbox and alias of a
// file distinct, some lines with a user and a password, one to three aliases,
// all of them lines that mbxload accepts. Record `index` of a file of `lines`
// records is always the same, so the bare-store baseline can rebuild exactly
// the slots that mbxload writes without reading the file.
struct Record {
  std::string mailbox;
  std::string user;      // "-" for none
  std::string password;  // "-" for none
  std::vector<std::string> aliases;
};

Record makeRecord(uint64_t lines, uint64_t index);

// The definitions line, with its line feed.
std::string definitionLine(const Record& record);

// What mbxload stores for the record: the alias list and the mailbox spec.
std::string aliasList(const Record& record);
std::string mailboxSpec(const Record& record);
