#include "platform/load-mutex-win32.h"

#include <sddl.h>

#include "platform/load-wait.h"
#include "platform/owner-win32.h"

const char kLoadMutexName[] = "Global\\Tolvane.Mail.Load";

namespace {

// SYNCHRONIZE, READ_CONTROL and MUTEX_MODIFY_STATE (0x00120001) for the
// local system account, the Administrators group and the SERVICE group:
// whoever makes the mutex, every load and every service's reader may wait on
// it, let it go and read the owner that the next one checks. The owner is
// left to the token's default.
const char kLoadMutexAccessList[] =
    "D:(A;;0x00120001;;;SY)(A;;0x00120001;;;BA)(A;;0x00120001;;;SU)";

const DWORD kLoadMutexRights = SYNCHRONIZE | READ_CONTROL | MUTEX_MODIFY_STATE;

}  // namespace

long takeLoadMutex(HANDLE* mutex, const WaitNote& waiting, const char* name) {
  *mutex = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kLoadMutexAccessList,
                                                            SDDL_REVISION_1, &sd, nullptr))
    return static_cast<long>(GetLastError());
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
  // Asks only for the rights above, which a mutex that exists must grant.
  const HANDLE h = CreateMutexExA(&attributes, name, 0, kLoadMutexRights);
  const DWORD created = GetLastError();
  LocalFree(sd);
  if (h == nullptr)
    return static_cast<long>(created);
  if (created == ERROR_ALREADY_EXISTS && !trustedOwner(h)) {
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
