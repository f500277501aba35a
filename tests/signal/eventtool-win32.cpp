// What the end-to-end tests need to see of named events under Windows,
// where no shell tool shows them.
//   eventtool acl NAME SECONDS    waits up to SECONDS for the event NAME to
//                                 exist, then prints the running user's SID
//                                 and the event's access list, one entry a line
//   eventtool squat NAME SECONDS  holds a mutex called NAME for SECONDS, so
//                                 that creating an event of that name fails
//   eventtool foreign NAME SECONDS
//                                 holds for SECONDS an event NAME that is
//                                 already set, owned by BUILTIN\Users and open
//                                 to everyone: what another account could make
//   eventtool peer NAME SECONDS   a service's start event: creates NAME, then
//                                 prints "set" if it is set within SECONDS,
//                                 else "not set"
//   eventtool set NAME SECONDS    a service at the end of a run: waits up to
//                                 SECONDS for NAME to exist, opens and sets it

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/sids-win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Opens the event `name` with `rights` as soon as it exists, waiting up to
// `seconds`. Null, with the error printed, on failure.
HANDLE openWhenItExists(const char* name, DWORD rights, int seconds) {
  HANDLE event = nullptr;
  for (int waited = 0; (event = OpenEventA(rights, FALSE, name)) == nullptr; waited += 100) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND || waited >= seconds * 1000) {
      std::printf("open failed - error %lu\n", GetLastError());
      return nullptr;
    }
    Sleep(100);
  }
  return event;
}

int acl(const char* name, int seconds) {
  // The owner may always read the access list, whatever it grants.
  const HANDLE event = openWhenItExists(name, READ_CONTROL, seconds);
  if (event == nullptr)
    return 1;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  CloseHandle(event);
  if (rc != ERROR_SUCCESS) {
    std::printf("GetSecurityInfo failed - error %lu\n", rc);
    return 1;
  }
  std::printf("user %s\n", processUserSid().c_str());
  if (dacl == nullptr)
    std::printf("no access list\n");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry))
      break;
    const ACE_HEADER* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const ACCESS_ALLOWED_ACE* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      std::printf("allow %s 0x%08lx flags %u\n",
                  sidText(const_cast<DWORD*>(&ace->SidStart)).c_str(), ace->Mask,
                  static_cast<unsigned>(header->AceFlags));
    } else {
      std::printf("entry of type %u\n", static_cast<unsigned>(header->AceType));
    }
  }
  LocalFree(sd);
  return 0;
}

// Says that `name` is taken, then keeps it for `seconds`.
void holdFor(const char* name, int seconds) {
  std::printf("holding %s\n", name);
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds) * 1000);
}

int squat(const char* name, int seconds) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) {
    std::printf("CreateMutexA failed - error %lu\n", GetLastError());
    return 1;
  }
  holdFor(name, seconds);
  CloseHandle(mutex);
  return 0;
}

int foreign(const char* name, int seconds) {
  PSID users = nullptr;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &sd, FALSE};
  if (const char* step = foreignDescriptor(&sd, &users)) {
    std::printf("%s failed - error %lu\n", step, GetLastError());
    return 1;
  }
  HANDLE event = CreateEventA(&attributes, FALSE, TRUE, name);
  if (event == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    std::printf("CreateEventA failed - error %lu\n", GetLastError());
    return 1;
  }
  holdFor(name, seconds);
  CloseHandle(event);
  LocalFree(users);
  return 0;
}

int peer(const char* name, int seconds) {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name);
  if (event == nullptr) {
    std::printf("CreateEventA failed - error %lu\n", GetLastError());
    return 1;
  }
  std::printf("holding %s\n", name);
  std::fflush(stdout);
  const bool set = WaitForSingleObject(event, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
  std::printf("%s\n", set ? "set" : "not set");
  CloseHandle(event);
  return 0;
}

int set(const char* name, int seconds) {
  const HANDLE event = openWhenItExists(name, EVENT_MODIFY_STATE, seconds);
  if (event == nullptr)
    return 1;
  const BOOL ok = SetEvent(event);
  std::printf(ok ? "set %s\n" : "SetEvent %s failed\n", name);
  CloseHandle(event);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::strcmp(argv[1], "acl") == 0)
    return acl(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "squat") == 0)
    return squat(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "foreign") == 0)
    return foreign(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "peer") == 0)
    return peer(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "set") == 0)
    return set(argv[2], std::atoi(argv[3]));
  std::printf("usage: eventtool acl|squat|foreign|peer|set NAME SECONDS\n");
  return 2;
}
