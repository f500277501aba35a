#pragma once

#include "common/options.h"

// How the system's own console commands ask for help: Windows' take "/?"
// as well as the dashed options; elsewhere "/?" is a path like any other.
HelpStyle systemHelpStyle();
