#pragma once

// The lock that keeps loads of the mail store one after another on Windows,
// where the registry has no write transaction: a named mutex, system-wide,
// held for the whole of a load's writes.

#include <windows.h>

#include "platform/registry.h"

extern const char kLoadMutexName[];

// Takes the mutex into *mutex, waiting for another load as load-wait.h says
// and telling `waiting` so.
// A mutex made here admits SYNCHRONIZE, READ_CONTROL and MUTEX_MODIFY_STATE
// to the local system account, the Administrators group and the SERVICE
// group, and one that already exists must grant those rights to this
// process. A mutex whose holder ended without letting it go is taken as free.
// One that already exists is used only with an owner that trustedOwner
// accepts: anyone could make it first and hold it. 0, else ERROR_BUSY when
// another load held it too long, or the error that kept it from being had.
// `name` is the mutex's for the tests, which must not meet the real one.
long takeLoadMutex(HANDLE* mutex, const WaitNote& waiting, const char* name = kLoadMutexName);

void releaseLoadMutex(HANDLE mutex);
