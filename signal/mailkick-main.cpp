/*
 * Runs mailkick once on the system's real events and clock.
 */
#include <iostream>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/events.h"
#include "signal/mailkick.h"

int main(int argc, char* argv[]) {
  runMailkick(argc, argv, std::cout, systemEvents(), systemClock(), &std::cerr,
              systemHelpStyle());
  // Zero even after a failed kick; only the printed line tells.
  return 0;
}
