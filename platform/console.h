#pragma once

// How help is asked for: -h and --help everywhere, and "/?" too where the
// system's own commands take it.
enum class HelpStyle { Dash, DashAndSlash };

// How the system's own console commands ask for help: Windows' take "/?"
// as well as the dashed options; elsewhere "/?" is a path like any other.
HelpStyle systemHelpStyle();
