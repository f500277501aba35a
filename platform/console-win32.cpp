/*
 * Picks the help style for Windows builds: dashes or slash.
 */
#include "platform/console.h"

HelpStyle systemHelpStyle() { return HelpStyle::DashAndSlash; }
