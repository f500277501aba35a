#pragma once

#include <ostream>

#include "common/options.h"
#include "platform/clock.h"
#include "platform/events.h"

// One run of mailwait: waits for the POST service and then the SMTP service
// to signal the end of a run, writing a time-stamped line at the start and
// as each wait ends. --timeout SECONDS (-t) bounds each wait; --help (-h, and
// "/?" with HelpStyle::DashAndSlash) or --version as the only argument
// answers that and does nothing else; other arguments are ignored, and one
// that begins with "-" but is no option is named on `diagnostics`, if given.
void runMailwait(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock, std::ostream* diagnostics = nullptr,
                 HelpStyle style = HelpStyle::Dash);
