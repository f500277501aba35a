#include "platform/events.h"

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "platform/owner-win32.h"

namespace {

// Every right of an event, for each of the two accounts: a service may create
// a done event that already exists, and such a create asks for every right.
const DWORD kDoneEventRights = EVENT_ALL_ACCESS;

// What a waiter uses of an event: the wait, and the owner that its check of
// an event that exists reads.
const DWORD kWaiterRights = SYNCHRONIZE | READ_CONTROL;

HANDLE handle(EventHandle event) { return reinterpret_cast<HANDLE>(event); }

// The name of the event `name` in the global name space. The mail services
// run in session 0, whose unprefixed names are the global ones; a program in
// an administrator's session, local or remote, reaches them only through the
// "Global\" prefix, where an unprefixed name would stay in its own session.
std::string globalName(const char* name) { return std::string("Global\\") + name; }

long lastError() { return static_cast<long>(GetLastError()); }

Opened failed(long error, Found found = Found::Failed) {
  Opened opened;
  opened.found = found;
  opened.error = error;
  return opened;
}

Opened opened(HANDLE h, Found found) {
  Opened result;
  result.handle = reinterpret_cast<EventHandle>(h);
  result.found = found;
  return result;
}

// The user SID of this process's token, in memory that lives until the
// program ends. Null, with *error set, on failure.
PSID processUser(long* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *error = lastError();
    return nullptr;
  }
  // The first call only asks for the size, so its failure is expected.
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && size == 0) {
    *error = lastError();
    CloseHandle(token);
    return nullptr;
  }
  void* user = LocalAlloc(LPTR, size);
  if (user == nullptr) {
    *error = lastError();
    CloseHandle(token);
    return nullptr;
  }
  if (!GetTokenInformation(token, TokenUser, user, size, &size)) {
    *error = lastError();
    CloseHandle(token);
    return nullptr;
  }
  CloseHandle(token);
  return static_cast<TOKEN_USER*>(user)->User.Sid;
}

// The access list allowing the running user and the local system account the
// done event rights, attached to `sd`. Its memory lives until the program
// ends, as the descriptor's does.
bool attachAccessList(PSECURITY_DESCRIPTOR sd, long* error) {
  const PSID user = processUser(error);
  if (user == nullptr)
    return false;
  DWORD systemSize = SECURITY_MAX_SID_SIZE;
  const PSID system = LocalAlloc(LPTR, systemSize);
  if (system == nullptr) {
    *error = lastError();
    return false;
  }
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
    *error = lastError();
    return false;
  }
  const DWORD aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  const DWORD aclSize =
      sizeof(ACL) + aceBase + GetLengthSid(user) + aceBase + GetLengthSid(system);
  const PACL acl = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
  if (acl == nullptr) {
    *error = lastError();
    return false;
  }
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, kDoneEventRights, user) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, kDoneEventRights, system) ||
      !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE)) {
    *error = lastError();
    return false;
  }
  return true;
}

struct Win32Events : Events {
  DescriptorStep buildDescriptor(EventDescriptor** descriptor, long* error) override {
    *descriptor = nullptr;
    // Lives until the program ends.
    const PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    if (sd == nullptr) {
      *error = lastError();
      return DescriptorStep::Memory;
    }
    if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)) {
      *error = lastError();
      return DescriptorStep::Initialise;
    }
    if (!attachAccessList(sd, error))
      return DescriptorStep::AccessList;
    *descriptor = reinterpret_cast<EventDescriptor*>(sd);
    return DescriptorStep::None;
  }

  // A handle holds its event, and the event goes with its last handle: each
  // role is what every handle does.
  Opened createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                     EventRole role) override {
    // The system's default security is a descriptor that names neither owner
    // nor access list: the token's defaults fill both in. Written down
    // rather than left out, so that Wine too gives the event an owner, which
    // a later create checks.
    SECURITY_DESCRIPTOR defaults;
    if (descriptor == nullptr &&
        !InitializeSecurityDescriptor(&defaults, SECURITY_DESCRIPTOR_REVISION))
      return failed(lastError());
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor =
        descriptor ? static_cast<PSECURITY_DESCRIPTOR>(descriptor) : &defaults;
    attributes.bInheritHandle = FALSE;
    // Auto-reset and unset. A handle asks only for the rights its role uses,
    // which are what an event that exists must grant: a wait and the owner
    // check for a Waiter, every right for the roles that set it.
    const DWORD rights = role == EventRole::Waiter ? kWaiterRights : EVENT_ALL_ACCESS;
    const HANDLE h = CreateEventExA(&attributes, globalName(name).c_str(), 0, rights);
    if (h == nullptr)
      return failed(lastError());
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    // Anyone may make the event first: one of another owner could be set by
    // anyone, in the services' place.
    if (owner == ExistingOwner::Trusted && existed && !trustedOwner(h)) {
      CloseHandle(h);
      return failed(ERROR_ACCESS_DENIED, Found::Untrusted);
    }
    return opened(h, existed ? Found::Existing : Found::Made);
  }

  // An event lasts only while a handle to it is open: one that exists has a
  // holder, and one whose holder died is gone.
  Opened openEvent(const char* name, EventRole) override {
    const HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, globalName(name).c_str());
    if (h == nullptr) {
      const long error = lastError();
      return failed(error, error == ERROR_FILE_NOT_FOUND ? Found::Missing : Found::Failed);
    }
    return opened(h, Found::Existing);
  }

  bool setEvent(EventHandle event, long* error) override {
    if (SetEvent(handle(event)))
      return true;
    *error = lastError();
    return false;
  }

  bool clear(EventHandle event, long* error) override {
    if (ResetEvent(handle(event)))
      return true;
    *error = lastError();
    return false;
  }

  bool wait(EventHandle event, std::optional<unsigned long> milliseconds) override {
    return WaitForSingleObject(handle(event), milliseconds ? *milliseconds : INFINITE) ==
           WAIT_OBJECT_0;
  }

  void close(EventHandle event) override { CloseHandle(handle(event)); }
};

}  // namespace

Events& systemEvents() {
  static Win32Events events;
  return events;
}

void releaseEventsOnSignals() {}
