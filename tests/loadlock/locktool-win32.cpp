// Another holder of the mail store's load lock under Windows, for the
// end-to-end tests.
//   locktool hold     takes the lock as a load does and prints "held"; then
//                     reads commands, one a line, from standard input:
//                     "set NAME TEXT" stores the string value NAME of the
//                     store key, "release" lets the lock go and ends. At the
//                     end of its input it ends without letting go.
//   locktool foreign  makes the lock's mutex first, owned by BUILTIN\Users
//                     and open to everyone, as another account could, prints
//                     "held" and keeps it until the end of its input.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/load-mutex-win32.h"
#include "platform/sids-win32.h"

namespace {

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void waitForEnd() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
}

int hold() {
  HANDLE mutex = nullptr;
  if (const long error = takeLoadMutex(&mutex, WaitNote())) {
    std::printf("takeLoadMutex failed - error %ld\n", error);
    return 1;
  }
  HKEY key = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Tolvane\\Mail", &key) != ERROR_SUCCESS) {
    say("RegCreateKeyA failed");
    return 1;
  }
  say("held");
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (std::strcmp(line, "release") == 0) {
      releaseLoadMutex(mutex);
      say("released");
      return 0;
    }
    char* name = line + 4;
    char* text = std::strchr(name, ' ');
    if (std::strncmp(line, "set ", 4) != 0 || text == nullptr) {
      say("unknown command");
      return 1;
    }
    *text++ = '\0';
    if (RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(std::strlen(text) + 1)) != ERROR_SUCCESS) {
      say("RegSetValueExA failed");
      return 1;
    }
    say("set");
  }
  // Ends holding the mutex: the system marks it abandoned.
  return 0;
}

int foreign() {
  PSID users = nullptr;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &sd, FALSE};
  if (const char* step = foreignDescriptor(&sd, &users)) {
    std::printf("%s failed - error %lu\n", step, GetLastError());
    return 1;
  }
  HANDLE mutex = CreateMutexA(&attributes, FALSE, kLoadMutexName);
  if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    say("CreateMutexA failed");
    return 1;
  }
  say("held");
  waitForEnd();
  CloseHandle(mutex);
  LocalFree(users);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 2 && std::strcmp(argv[1], "hold") == 0)
    return hold();
  if (argc == 2 && std::strcmp(argv[1], "foreign") == 0)
    return foreign();
  say("usage: locktool hold | locktool foreign");
  return 2;
}
