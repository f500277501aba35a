#include <csignal>
#include <iostream>
#include <ostream>

#include "mbxload/export.h"
#include "mbxload/loader.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/registry.h"

int main(int argc, char* argv[]) {
#ifdef SIGPIPE
  // A reader of the output that goes away must not end the load: the
  // writes to it fail, and the load goes on as if they had been read.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // Standard output through a buffer that keeps why a write failed, which
  // an export names.
  OutputBuffer buffer(systemStandardOutput());
  std::ostream out(&buffer);
  // What was printed comes before a line on standard error, as from cout.
  std::cerr.tie(&out);
  const int status = runMbxload(argc, argv, out, systemFileSystem(), systemRegistry(),
                                &std::cerr, systemHelpStyle(), &systemClock());
  out.flush();
  std::cerr.tie(nullptr);  // `out` goes before the standard streams do
  return status;
}
