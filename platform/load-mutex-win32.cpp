#include "platform/load-mutex-win32.h"

#include "platform/load-wait.h"
#include "platform/owner-win32.h"

const char kLoadMutexName[] = "Global\\Tolvane.Mail.Load";

long takeLoadMutex(HANDLE* mutex, const WaitNote& waiting) {
  *mutex = nullptr;
  // A descriptor that names neither owner nor access list takes both from
  // the token; written down rather than left out, so that Wine too gives
  // the mutex an owner, which the next load checks.
  SECURITY_DESCRIPTOR defaults;
  if (!InitializeSecurityDescriptor(&defaults, SECURITY_DESCRIPTOR_REVISION))
    return static_cast<long>(GetLastError());
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &defaults, FALSE};
  const HANDLE h = CreateMutexA(&attributes, FALSE, kLoadMutexName);
  if (h == nullptr)
    return static_cast<long>(GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS && !trustedOwner(h)) {
    CloseHandle(h);
    return ERROR_ACCESS_DENIED;
  }
  DWORD waited = WaitForSingleObject(h, kLoadWaitNoteMs);
  if (waited == WAIT_TIMEOUT) {
    if (waiting)
      waiting();
    waited = WaitForSingleObject(h, kLoadWaitMs - kLoadWaitNoteMs);
  }
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    *mutex = h;
    return 0;
  }
  const long error = waited == WAIT_TIMEOUT ? ERROR_BUSY : static_cast<long>(GetLastError());
  CloseHandle(h);
  return error;
}

void releaseLoadMutex(HANDLE mutex) {
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}
