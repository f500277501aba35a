// The load mutex as our programs make it, and as the mail services may have
// made it before them. The mutex's name carries the process id, so these
// tests never meet a load's.

#include "platform/load-mutex-win32.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/sids-win32.h"

namespace {

std::string mutexName() {
  return "Global\\TolvaneTest-" + std::to_string(GetCurrentProcessId()) + "-" +
         testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The entries of the access list of `h`, "SID rights" each.
std::vector<std::string> accessList(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS)
    return {"unreadable"};
  std::vector<std::string> who;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry))
      break;
    ACCESS_ALLOWED_ACE* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    char rights[32];
    std::snprintf(rights, sizeof rights, " 0x%08lx type %u", static_cast<unsigned long>(ace->Mask),
                  static_cast<unsigned>(ace->Header.AceType));
    who.push_back(sidText(&ace->SidStart) + rights);
  }
  if (dacl == nullptr)
    who.push_back("everyone");
  LocalFree(sd);
  return who;
}

// The mutex that a load makes lets the local system account, the
// Administrators and the SERVICE group wait on it, let it go and read its
// owner, and no one else; its owner is one that the next load trusts.
TEST(LoadMutex, OneWeMakeAdmitsSystemAdministratorsAndServices) {
  const std::string name = mutexName();
  HANDLE mutex = nullptr;
  ASSERT_EQ(takeLoadMutex(&mutex, WaitNote(), name.c_str()), 0);
  const std::vector<std::string> expected = {"S-1-5-18 0x00120001 type 0",
                                             "S-1-5-32-544 0x00120001 type 0",
                                             "S-1-5-6 0x00120001 type 0"};
  EXPECT_EQ(accessList(mutex), expected);
  HANDLE again = nullptr;
  EXPECT_EQ(takeLoadMutex(&again, WaitNote(), name.c_str()), 0) << "the owner is not trusted";
  if (again != nullptr)
    releaseLoadMutex(again);
  releaseLoadMutex(mutex);
}

// A mutex that a service made first: one that grants the Administrators the
// rights a load asks for is taken, whatever else it grants; one that grants
// less is refused with error 5, as the system refuses the open.
TEST(LoadMutex, OneAServiceMadeIsTakenWhenItGrantsTheLoadsRights) {
  const struct {
    const char* sddl;
    long taken;
  } cases[] = {
      // What a service under the local system account gives what it makes.
      {"O:SYD:(A;;GA;;;SY)(A;;GRGX;;;BA)", 0},
      {"O:SYD:(A;;0x00120001;;;SY)(A;;0x00120001;;;BA)(A;;0x00120001;;;SU)", 0},
      {"O:SYD:(A;;GA;;;SY)(A;;0x00100000;;;BA)", ERROR_ACCESS_DENIED},
      {"O:SYD:(A;;GA;;;SY)(A;;0x00100001;;;BA)", ERROR_ACCESS_DENIED},
  };
  const std::string name = mutexName();
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
    const HANDLE service = CreateMutexA(&attributes, FALSE, name.c_str());
    LocalFree(sd);
    ASSERT_NE(service, nullptr) << c.sddl << ": " << GetLastError();
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << c.sddl;
    HANDLE mutex = nullptr;
    EXPECT_EQ(takeLoadMutex(&mutex, WaitNote(), name.c_str()), c.taken) << c.sddl;
    if (mutex != nullptr)
      releaseLoadMutex(mutex);
    CloseHandle(service);
  }
}

}  // namespace
