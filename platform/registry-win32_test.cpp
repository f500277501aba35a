// The registry suite (registry_test.h) on the machine's registry, under a
// key of this process's own that each case removes.

#include <windows.h>

#include <string>

#include "platform/registry_test.h"

namespace {

std::string testKey(const char* leaf) {
  return "Software\\Tolvane\\RegistryTest-" + std::to_string(GetCurrentProcessId()) + "\\" + leaf;
}

RegistryUnderTest win32UnderTest() {
  RegistryUnderTest t;
  t.name = "Win32";
  // The machine's registry lives for the process: nothing to delete.
  t.open = []() -> std::shared_ptr<Registry> {
    return std::shared_ptr<Registry>(&systemRegistry(), [](Registry*) {});
  };
  t.key = testKey("Mail");
  t.otherKey = testKey("Other");
  t.clear = [] {
    const std::string parent =
        "Software\\Tolvane\\RegistryTest-" + std::to_string(GetCurrentProcessId());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, parent.c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, parent.c_str());
  };
  return t;
}

INSTANTIATE_TEST_SUITE_P(Win32, RegistrySuite, testing::Values(win32UnderTest()), registryName);

}  // namespace
