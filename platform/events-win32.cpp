#include "events.h"

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "owner-win32.h"

const long kErrorNoSuchEvent = ERROR_FILE_NOT_FOUND;
const long kErrorEventAccessDenied = ERROR_ACCESS_DENIED;

namespace {

// Every right of an event, for each of the two accounts: a service may create
// a done event that already exists, and such a create asks for every right.
const DWORD kDoneEventRights = EVENT_ALL_ACCESS;

HANDLE handle(EventHandle event) { return reinterpret_cast<HANDLE>(event); }

// The name of the event `name` in the global name space. The mail services
// run in session 0, whose unprefixed names are the global ones; a program in
// an administrator's session, local or remote, reaches them only through the
// "Global\" prefix, where an unprefixed name would stay in its own session.
std::string globalName(const char* name) { return std::string("Global\\") + name; }

long lastError() { return static_cast<long>(GetLastError()); }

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

  EventHandle createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                          long* error) override {
    // The system's default security is a descriptor that names neither owner
    // nor access list: the token's defaults fill both in. Written down
    // rather than left out, so that Wine too gives the event an owner, which
    // a later create checks.
    SECURITY_DESCRIPTOR defaults;
    if (descriptor == nullptr &&
        !InitializeSecurityDescriptor(&defaults, SECURITY_DESCRIPTOR_REVISION)) {
      *error = lastError();
      return nullptr;
    }
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor =
        descriptor ? static_cast<PSECURITY_DESCRIPTOR>(descriptor) : &defaults;
    attributes.bInheritHandle = FALSE;
    const HANDLE h = CreateEventA(&attributes, FALSE, FALSE, globalName(name).c_str());
    if (h == nullptr) {
      *error = lastError();
      return nullptr;
    }
    // Anyone may make the event first: one of another owner could be set by
    // anyone, in the services' place.
    if (owner == ExistingOwner::Trusted && GetLastError() == ERROR_ALREADY_EXISTS &&
        !trustedOwner(h)) {
      CloseHandle(h);
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    return reinterpret_cast<EventHandle>(h);
  }

  EventHandle openEvent(const char* name, long* error) override {
    const HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, globalName(name).c_str());
    if (h == nullptr)
      *error = lastError();
    return reinterpret_cast<EventHandle>(h);
  }

  bool setEvent(EventHandle event, long* error) override {
    if (SetEvent(handle(event)))
      return true;
    *error = lastError();
    return false;
  }

  void wait(EventHandle event) override { WaitForSingleObject(handle(event), INFINITE); }

  bool waitFor(EventHandle event, unsigned long milliseconds) override {
    return WaitForSingleObject(handle(event), milliseconds) == WAIT_OBJECT_0;
  }

  void close(EventHandle event) override { CloseHandle(handle(event)); }

  // An event lasts only while a handle to it is open: one that exists has a
  // holder, and one whose creator died is gone.
  bool markCreator(const char*, long*) override { return true; }
  bool creatorGone(const char*) override { return false; }

  // A Windows event goes with its last handle.
  void removeName(const char*) override {}
};

}  // namespace

Events& systemEvents() {
  static Win32Events events;
  return events;
}

void releaseEventsOnSignals() {}
