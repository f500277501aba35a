#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "contract/fields.h"
#include "contract/store.h"
#include "mbxload/definitions.h"

// A load as a plan: what the file gives (the accepted lines in file order,
// each the entry of the next slot), what the store holds (its slots, read in
// one pass) and what changes, mailbox by mailbox. The removal guard, --diff
// and the writes (Store::apply) all read it.
class Plan {
 public:
  Plan();

  // --- What the file gives.
  // Takes `line`, which passed every check, as the next entry.
  void accept(const DefinitionLine& line);
  int entries() const { return static_cast<int>(entries_.size()); }
  // Room for `count` entries, as many as the store holds.
  void reserve(int32_t count);
  // Entry `entry`'s line, as read and split, into *line.
  void line(int entry, DefinitionLine* line) const;
  // The slot text of entry `entry`, assigned to *text.
  void slotText(int entry, std::string* text) const;
  // Entry `entry` was not written after all: --diff leaves it out.
  void drop(int entry) { dropped_.push_back(entry); }

  // --- What the store holds: its slots, and the count "Version" gave.
  StoredSlots stored;
  int32_t oldCount = 0;

  // --- What changes.
  // The mailboxes the load would remove: the mailbox names (ASCII case
  // folded) that a slot below the old count holds, in a slot of any kind
  // but "E", and that no entry names.
  long removedMailboxes() const;
  // The slots a run would empty past `made` entries.
  int emptied(int made) const;
  // Prints one line for each mailbox whose slots differ (see the manual
  // page): "+ NAME", "- NAME", "~ NAME: PARTS", the added and changed in
  // file order, then the removed in slot order.
  void printDiff(std::ostream& out) const;

 private:
  const FieldSplitter splitter_;
  // Each entry keeps its slot text, made once as the line is taken: the
  // writes, --diff and the guard read it. Its line is kept beside it only
  // where the text and the line's end do not give it back (the usual line,
  // its fields split by single blanks, does not need it): a failed write's
  // echo shows the line as read.
  struct Entry {
    const char* text;  // the slot text, then the line as read where kept
    int number;        // the line's number in the file
    uint16_t textSize;
    // The kept line's size, or that the line is made again from the text,
    // and how it ends.
    uint16_t lineForm;
  };
  ByteBlocks texts_;
  std::vector<Entry> entries_;
  // Each entry's mailbox name folded to upper case, in the bytes of a
  // number (a name has 1 to 8 characters).
  std::vector<uint64_t> names_;
  std::vector<int> dropped_;

  // The old mailbox slots (below the count, of any kind but "E"), in slot
  // order, with their packed names (0 for a name no line can give).
  struct OldMailbox {
    size_t at;  // in `stored`
    uint64_t name;
  };
  // Those from slot `first` on.
  std::vector<OldMailbox> oldMailboxes(int first) const;
  // Whether entry `entry` gives the text of the stored value `value`.
  bool sameText(int entry, const StoredSlots::Value& value) const;
  // The entries --diff pairs with the old mailboxes, in file order.
  std::vector<int> liveEntries() const;
};

// The folded name of up to 8 bytes as a number; 0 for a longer or an empty
// one.
uint64_t packedName(const char* name, size_t length);

// The diagnostics of a run's refused lines, printed as they come (a check),
// or held until the writes, so that a failed write is told at its line's
// place among them (a load).
class LineReports {
 public:
  LineReports(std::ostream& out, bool hold) : out_(out), hold_(hold) {}
  // Reports a line that comes before entry `nextEntry`.
  void add(int nextEntry, const std::string& text);
  // Prints what is held of the lines before entry `entry`.
  void printBefore(int entry);
  void printAll() { printBefore(-1); }

 private:
  std::ostream& out_;
  const bool hold_;
  std::string held_;
  // For each report held, the entry it comes before and the end of its
  // text in held_.
  struct Mark {
    int nextEntry;
    size_t end;
  };
  std::vector<Mark> marks_;
  size_t printedMarks_ = 0;
  size_t printed_ = 0;
};
