/*
 * Runs the service on the system's own registry, events, clock and stop requests.
 */
#include <iostream>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/registry.h"
#include "tools/mailsvc/mailsvc.h"
#include "tools/mailsvc/stop.h"

int main(int argc, char* argv[]) {
  const ServicePlatform platform{systemRegistry(), systemEvents(), systemClock(),
                                 systemStopRequests()};
  // Whatever this returns becomes the process exit status.
  return runMailsvc(argc, argv, std::cout, platform);
}
