#pragma once

#include <ostream>

#include "../platform/clock.h"
#include "../platform/events.h"

// One run of mailwait: waits for the POST service and then the SMTP service
// to signal the end of a run, writing a time-stamped line at the start and
// as each wait ends. --timeout SECONDS (-t) bounds each wait; --help or
// --version as the only argument answers that and does nothing else; other
// arguments are ignored.
void runMailwait(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock);
