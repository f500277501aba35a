#include <iostream>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/events.h"
#include "signal/mailwait.h"

int main(int argc, char* argv[]) {
  // Interrupted, it still removes the done events it made.
  releaseEventsOnSignals();
  runMailwait(argc, argv, std::cout, systemEvents(), systemClock(), &std::cerr,
              systemHelpStyle());
  return 0;
}
