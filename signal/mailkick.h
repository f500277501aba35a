#pragma once

#include <ostream>

#include "common/options.h"
#include "platform/clock.h"
#include "platform/events.h"

// One run of mailkick: asks a running POST service to start a run now, by
// setting its start event, and writes one line saying how that went.
// --help (-h, and "/?" with HelpStyle::DashAndSlash) or --version as the
// only argument answers that and does nothing else; other arguments are
// ignored, and one that begins with "-" is named on `diagnostics`, if given.
void runMailkick(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock, std::ostream* diagnostics = nullptr,
                 HelpStyle style = HelpStyle::Dash);
