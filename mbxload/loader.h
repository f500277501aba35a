#pragma once

#include <ostream>

#include "../platform/file.h"
#include "../platform/registry.h"

// One run of mbxload: loads the definitions file named by argv[1] into the
// mail store, writing every message to `out`. When the store cannot be
// opened or read, a line naming it and the cause goes to `diagnostics` as
// well, if given.
void runMbxload(int argc, const char* const argv[], std::ostream& out, FileSystem& files,
                Registry& registry, std::ostream* diagnostics = nullptr);
