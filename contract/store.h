#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/slot.h"  // the slot texts the store holds
#include "platform/registry.h"

// The mail store: registry values under HKEY_LOCAL_MACHINE\Software\Tolvane\Mail
// that the mail services read. "Version" holds the header, "M0", "M1", ...
// the slots.

extern const char kStoreKey[];
// The value that holds the header.
extern const char kVersionValue[];

// The value name of slot `index`: the letter M and the index in decimal, as
// "M0" or "M17", in `name`, which has room for kSlotNameSize bytes.
constexpr char kSlotLetter = 'M';
constexpr size_t kSlotNameSize = 16;
void slotName(int index, char* name);
std::string slotName(int index);
// Whether `name` is the value name of a slot: true with its index in *index.
bool parseSlotName(const char* name, int* index);

struct StoreHeader {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t slotCount = 0;
};

enum StatusCode {
  Success,
  NotInstalled,
  PostEventFailed,
  AlreadyRunning,
  EventFailed,
  WinsockVersion,
  NoHostName,
  StartupFailed,
  WinsockInit,
  SetEntryFailed,
  BadRegistryVersion,
  LastStatus,  // end marker
  // Outcomes of taking a load's lock, outside the numbered messages above:
  // another load kept it past the limit, or it could not be taken
  // (Store::Opening::lockError says why).
  StoreInUse = 100,
  StoreLockFailed,
};

// The message for a failure status; "Unknown error" for Success, the end
// marker and anything outside the enumeration.
const char* statusText(int status);

enum class StoreAccess {
  Load,   // open or create the key, and write in one transaction where one can be had
  Check,  // open an existing key to read it only; writes succeed without being made
  Read,   // open an existing key to read it only, as the mail services do; no writes
};

// What installStore did: the registry's error of opening the key or of
// writing "Version" (0 for none), and what "Version" held before, if it
// existed.
struct StoreInstall {
  long openError = 0;
  long writeError = 0;
  bool existed = false;
  std::string old;
};

// Writes "Version" as the mail services' installer does, into the key a
// load opens (see Store::open), or with `view32` into the registry's 32-bit
// view's key, created there when missing.
StoreInstall installStore(Registry& registry, const std::string& version, bool view32);

// Bytes kept side by side in blocks that never move: adding to them never
// copies what they hold, nor holds twice its size while it grows.
class ByteBlocks {
 public:
  // Keeps a copy of `size` bytes at `data`; where the copy is.
  const char* add(const char* data, size_t size);
  // Room for `size` bytes, to be written there.
  char* take(size_t size);
  void clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// What the store holds: every value of the key that names a slot, read in
// one pass (Store::readSlots) and kept in slot order, the bytes exactly as
// stored.
class StoredSlots {
 public:
  struct Value {
    int index = 0;
    uint32_t type = 0;
    const char* data = nullptr;
    uint32_t size = 0;
    // The text as the services read it: up to the first zero byte.
    std::string text() const;
    // Whether it holds the `size` bytes at `text` as a load writes them
    // (REG_SZ, with its terminator and nothing after it).
    bool holds(const char* text, size_t size) const;
  };

  size_t size() const { return entries_.size(); }
  // The i-th value in slot order.
  Value at(size_t i) const {
    const Entry& entry = entries_[i];
    Value value;
    value.index = entry.index;
    value.type = entry.type;
    value.data = entry.data;
    value.size = entry.size;
    return value;
  }
  // The value of slot `index`; false when the store holds none.
  bool find(int index, Value* value) const;
  // Whether slot `index` holds `text` as a load writes it (REG_SZ, with its
  // terminator and nothing after it).
  bool holds(int index, const std::string& text) const;
  // The number past the highest slot held, at most `limit`.
  int32_t end(int32_t limit) const;
  void clear();
  // Only end() was read (Store::readSlotsEnd): no value is held.
  bool endOnly() const { return heldEnd_ >= 0; }

 private:
  friend class Store;
  struct Entry {
    int32_t index;
    uint32_t type;
    const char* data;
    uint32_t size;
  };
  std::vector<Entry> entries_;
  ByteBlocks bytes_;
  int32_t heldEnd_ = -1;  // end(heldEnd_) when only the end was read
};

// The new slots of a run as a store writes them (Store::apply): entry i, in
// order, goes to the next slot from M0 on.
class SlotEntries {
 public:
  virtual ~SlotEntries() {}
  virtual int count() const = 0;
  // The slot text of `entry`, assigned to *text.
  virtual void text(int entry, std::string* text) = 0;
  // The write of `entry` failed and the run goes on: it takes no slot, and
  // the entries after it move up one. Called in entry order.
  virtual void refused(int entry) = 0;
};

// What Store::apply did.
struct Applied {
  // SetEntryFailed when the run's writes were lost: the store holds what it
  // held when the run began, and nothing more is written.
  StatusCode status = Success;
  // With SetEntryFailed: the entry whose write lost them; -1 for the
  // emptying of a slot or the commit.
  int lostEntry = -1;
  int made = 0;        // slots written from M0 on
  int removed = 0;     // slots past them emptied
  int notEmptied = 0;  // slots past them that could not be emptied
};

// One run on the mail store: its key, the load lock and the write
// transaction (a load), or the read transaction (a check, a read), from
// Store::open until the object goes. What was not committed then is rolled
// back, and the lock and the key let go of.
class Store {
 public:
  struct Opening {
    StatusCode status = NotInstalled;
    // Why the lock could not be taken, with StoreInUse or StoreLockFailed.
    long lockError = 0;
    // The open store, with Success.
    std::unique_ptr<Store> store;
  };

  // Opens the store key and reads its header. Anything short of a usable
  // "Version" value is NotInstalled. To load, the key is created if missing
  // and the write transaction, where the registry has one, is taken before
  // "Version" is read, so that no other writer can change the store between
  // that read and the run's writes. A load first takes the registry's load
  // lock, so that loads follow one another; one that cannot be had is
  // StoreInUse or StoreLockFailed, with nothing written. A key that may only
  // be read is NotInstalled for a load (the registry's lastFailure says
  // why). Only a registry that offers no write transaction at all (none on
  // this build) is written value by value. A check or a read reads
  // "Version" and whatever it reads until the store goes in one read
  // transaction, where the registry has one; a read lock that cannot be had
  // is StoreInUse or StoreLockFailed, as for a load. `waiting` is called
  // once when taking a lock has waited kLoadWaitNoteMs for another load.
  static Opening open(Registry& registry, StoreAccess access,
                      const WaitNote& waiting = WaitNote());

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The header as read, its count raised by the writes since.
  const StoreHeader& header() const { return header_; }
  // The run's writes go in one transaction, until commit.
  bool transacted() const { return transaction_; }
  // The transaction was lost: nothing the run wrote is kept, and nothing
  // more is written.
  bool lost() const { return lost_; }
  // The registry's error of the last write that failed.
  long writeError() const { return writeError_; }

  // Writes slot `index` as a mailbox (blank: as an empty slot); if that
  // index was at or past the slot count, raises the count and writes
  // "Version", also when the slot write failed: at once outside a
  // transaction, at the commit inside one. A failed write that loses the
  // transaction sets lost().
  StatusCode write(int index, const std::string& aliases, const std::string& mailboxSpec);
  StatusCode blank(int index);

  // Writes a run: the entries into the slots from M0 on, then "E" into each
  // slot past them up to the highest that `stored` (the store's slots as
  // read in this run) holds below the old count, and commits. In one write
  // transaction, values equal to `stored` are left alone and the rest go in
  // the registry's own order (M0, M1, M10, M100, ..., M11, ...), many at a
  // call; an entry whose value the registry refuses is found, dropped and
  // the slots from its own on written again, so that the store ends as a
  // run value by value would leave it. Without a transaction every value is
  // written on its own, in slot order.
  Applied apply(SlotEntries& entries, const StoredSlots& stored);

  // Ends a run's writes: in a transaction, writes "Version" if the count grew
  // and commits. SetEntryFailed when the run's writes are lost; the store
  // then holds what it held when the run began. Outside a transaction there
  // is nothing left to do.
  StatusCode commit();

  // The number past the highest slot that the store holds, at most `limit`:
  // the slots a run has to empty go no further. `limit` when the values
  // cannot be listed.
  int32_t slotsHeld(int32_t limit);

  // Reads of the store's key, as the registry's calls of the same names.
  long queryValue(const char* name, uint32_t* type, unsigned char* data, uint32_t* size);
  long readText(const char* name, uint32_t* type, std::string* text);
  // Hands every value of the key that names a slot to `visit`, with the
  // slot's index, in no set order, until `visit` returns false. Names
  // compare without regard to case: "m7" is slot M7. The registry's error.
  long forEachSlot(const std::function<bool(int index, const RegValue& value)>& visit);
  // Every slot value of the key into *slots, in one pass. The registry's
  // error.
  long readSlots(StoredSlots* slots);
  // Only the number past the highest slot held, at most `limit`, into
  // *slots, for a run that needs no stored value: one look-up where slot
  // limit - 1 is there, as it is after a load, else one pass. Under Wine a
  // pass costs about 50 us a value. The registry's error.
  long readSlotsEnd(int32_t limit, StoredSlots* slots);
  // What a run reads of the stored slots before apply: every value when the
  // run uses them (`values`) or when apply leaves equal values alone (in a
  // transaction), else only where they end (readSlotsEnd, up to the count).
  long readSlotsForApply(bool values, StoredSlots* slots);

 private:
  Store(Registry& registry, RegKey key, StoreAccess access);
  StatusCode lockForLoad(const WaitNote& waiting, long* lockError);
  StatusCode beginReading(const WaitNote& waiting, long* lockError);
  bool readHeader();
  long writeHeader();
  long setText(const char* name, const std::string& text);
  // Writes text_ as slot `index`.
  StatusCode writeSlot(int index);
  Applied applyValueByValue(SlotEntries& entries, const StoredSlots& stored);
  Applied applyTransacted(SlotEntries& entries, const StoredSlots& stored);
  // Gives slot `slot` back what `stored` holds there, or "E" where it holds
  // nothing; false when that write failed.
  bool restore(int slot, const StoredSlots& stored);

  Registry& registry_;
  RegKey key_;
  const StoreAccess access_;
  StoreHeader header_;
  bool transaction_ = false;
  bool lost_ = false;
  // In a transaction "Version" is written once, at the commit.
  bool headerChanged_ = false;
  // "Version" was taken out for the writes (apply), and the type and bytes
  // it was read with, to go back where the count stays.
  bool headerOut_ = false;
  uint32_t headerType_ = 0;
  std::string headerValue_;
  bool locked_ = false;   // the registry's load lock
  bool reading_ = false;  // a read transaction
  long writeError_ = 0;
  // Kept from slot to slot so that writing one allocates nothing.
  std::string text_;
};

// Reads "Version" text into a header: up to three decimal numbers.
StoreHeader parseHeader(const std::string& text);
