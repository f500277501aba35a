#pragma once

// Who may have made a named kernel object that this process finds already
// there: the one rule for the done events and the load mutex.

#include <windows.h>

// Whether the owner of `object`, which existed before this process opened
// it, is one that the mail services' own objects have: this process's user,
// the local system account or the Administrators group; or the owner that
// this process's own objects get (the token's default owner: on Windows the
// user or the Administrators group again, under Wine a group of its own).
// An owner that cannot be read, or none, is not trusted.
bool trustedOwner(HANDLE object);
