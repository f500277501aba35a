#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "contract/store.h"
#include "platform/file.h"
#include "platform/registry.h"

// mbxload --export and the backup of --backup: the store as a definitions
// file, one line for each mailbox slot in slot order, that loads back into
// the same slot values. A slot that no line can give back is left out and
// named on `diagnostics`, if given, with the reason. Where a reader holds
// no load back (Store::readHoldsLoads), the lines are printed as the store
// is read, in two passes of one read, and only the slots with names
// shorter than the last slot's are held (a tenth at a million slots);
// elsewhere the store's values are read whole in one pass, and the lines
// printed from what was read.

enum class ExportOutcome {
  Complete,      // every slot was printed
  LeftOut,       // a slot was left out, and named
  Unreadable,    // the store's values could not be read; nothing was printed, or,
                 // where a second pass failed, the lines before
  OutputFailed,  // a write to `out` failed, which ended the export
};

// Exports `store`, already open for a load or a read, onto `out`, all under
// what the store holds. *readError is the registry's error when the values
// could not be read.
ExportOutcome exportOpenStore(Store& store, std::ostream& out, std::ostream* diagnostics,
                              long* readError = nullptr);

// The --export command: opens the store to read it only, as a check opens
// it (one read transaction; on Windows the load lock). A reader that holds
// loads back reads the values whole, lets go of the store and then prints
// them, so that a reader of the output that stalls holds no load back.
// Returns the exit status: 0 when every slot was printed, 1 when any was
// left out, 2 when the store cannot be read ("Service has not been
// installed" on `out`, after any lines printed before the read failed, and
// the cause on `diagnostics`) or when a write to `out` failed ("mbxload:
// standard output: CAUSE" on `diagnostics`, CAUSE as an OutputBuffer under
// `out` gives it).
int exportStore(std::ostream& out, Registry& registry, std::ostream* diagnostics);

// An OutputFile as a stream's buffer: writes reach the file when the stream
// is flushed or the buffer is full. The first failed write is kept with its
// cause; the stream then fails, and nothing more is written.
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(OutputFile& file);
  ~OutputBuffer() override;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  bool failed() const { return failed_; }
  const std::string& cause() const { return cause_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  bool drain();
  bool send(const char* data, size_t size);

  OutputFile& file_;
  std::vector<char> buffer_;
  bool failed_ = false;
  std::string cause_;
};
