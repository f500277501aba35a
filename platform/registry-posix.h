#pragma once

#include <memory>

#include "platform/registry.h"

// The SQLite stand-in over the file at `path`, apart from the machine's
// registry (systemRegistry, the file that TOLVANE_REGISTRY names).
std::unique_ptr<Registry> makeFileRegistry(const char* path);
