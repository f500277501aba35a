#pragma once

#include <ostream>

#include "platform/registry.h"

// mbxload --export: prints the store as a definitions file on `out`, one
// line for each mailbox slot in slot order, that loads back into the same
// slot values. A slot that no line can give back is left out and named on
// `diagnostics`, if given, with the reason. The store is only read: opened
// as a check opens it, without the load lock. Returns the exit status: 0
// when every slot was printed, 1 when any was left out, 2 when the store
// cannot be read ("Service has not been installed" on `out`, and the cause
// on `diagnostics`).
int exportStore(std::ostream& out, Registry& registry, std::ostream* diagnostics);
