#pragma once

#include <cstdint>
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
// named on `diagnostics`, if given, with the reason. The lines are printed
// from the store's slots as one pass read them (Store::readSlots), after
// the store is let go of.

enum class ExportOutcome {
  Complete,      // every slot was printed
  LeftOut,       // a slot was left out, and named
  OutputFailed,  // a write to `out` failed, which ended the export
};

// Exports the slots below `count` (the header's) of `slots`, the store's
// as Store::readSlots gives them, onto `out`.
ExportOutcome exportSlots(const StoredSlots& slots, int32_t count, std::ostream& out,
                          std::ostream* diagnostics);

// The --export command: opens the store to read it only, as a check opens
// it (one read transaction; on Windows the load lock), reads its slots and
// lets go of it before the first line, so that a reader of the output that
// stalls holds nothing. Returns the exit status: 0 when every slot was
// printed, 1 when any was left out, 2 when the store cannot be read
// ("Service has not been installed" on `out`, and the cause on
// `diagnostics`) or when a write to `out` failed ("mbxload: standard
// output: CAUSE" on `diagnostics`, CAUSE as an OutputBuffer under `out`
// gives it).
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
