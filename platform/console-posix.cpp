/*
 * Picks the help style for POSIX builds: dashed options alone.
 */
#include "console.h"

HelpStyle systemHelpStyle() { return HelpStyle::Dash; }
