#include <csignal>
#include <iostream>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "mbxload/loader.h"

int main(int argc, char* argv[]) {
#ifdef SIGPIPE
  // A reader of the output that goes away must not end the load: the
  // writes to it fail, and the load goes on as if they had been read.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  return runMbxload(argc, argv, std::cout, systemFileSystem(), systemRegistry(), &std::cerr,
                    systemHelpStyle(), &systemClock());
}
