#pragma once

#include <ostream>

#include "../platform/clock.h"
#include "../platform/events.h"

// One run of mailkick: asks a running POST service to start a run now, by
// setting its start event, and writes one line saying how that went.
// --help or --version as the only argument answers that and does
// nothing else; other arguments are ignored.
void runMailkick(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock);
