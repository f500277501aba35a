#pragma once

#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/registry.h"
#include "tools/mailsvc/stop.h"

// mailsvc plays the POST and SMTP mail services on one machine, for tests,
// the demo and administrators rehearsing batch jobs. It is not one of the
// deliverables: the real services are separate products.

struct ServicePlatform {
  Registry& registry;
  Events& events;
  Clock& clock;
  StopRequests& stop;
};

// One run of mailsvc. --help (or -h) and --version as the only argument
// print the usage or the version line. Returns the exit status: 0 done, 1 a
// failure, 2 a command line it does not understand.
int runMailsvc(int argc, const char* const argv[], std::ostream& out,
               const ServicePlatform& platform);

// One store slot as the services read it, for `show`: the kind, then the
// mailbox, user and aliases, with the password masked and control bytes
// escaped. `text` is the value's text without its terminator.
std::string describeSlot(const std::string& text);
