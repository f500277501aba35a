// The real events of this system, as the signalling tools and the
// stand-in services use them. Event names carry the process id, so these
// tests never meet the services' events nor one another.

#include "platform/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/sids-win32.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/interrupter-posix_test.h"
#endif

namespace {

long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

// Takes the set if there is one, without waiting.
bool takeSet(EventHandle event) { return systemEvents().wait(event, 0); }

// Removes the name `name` that a test's events may have left: a POSIX
// semaphore outlives its handles, where a Windows event goes with them.
void removeName(const std::string& name) {
#ifndef _WIN32
  sem_unlink(("/" + name).c_str());
#else
  (void)name;
#endif
}

struct EventsTest : testing::Test {
  Events& events = systemEvents();
  std::string name;

  void SetUp() override {
    name = "TolvaneTest-" + std::to_string(processId()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { removeName(name); }

  EventDescriptor* descriptor() {
    EventDescriptor* d = nullptr;
    long error = 0;
    EXPECT_EQ(events.buildDescriptor(&d, &error), DescriptorStep::None) << error;
    EXPECT_NE(d, nullptr);
    return d;
  }

  EventHandle create(EventDescriptor* d, EventRole role = EventRole::Setter) {
    const Opened o = events.createEvent(name.c_str(), d, ExistingOwner::Trusted, role);
    EXPECT_NE(o.handle, nullptr) << o.error;
    EXPECT_TRUE(o.held) << o.error;
    return o.handle;
  }

  // Sets `event` from another thread a moment from now, after *setter is
  // true, so a wait that ended before the set shows.
  std::thread setSoon(EventHandle event, bool* setter) {
    return std::thread([this, event, setter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      *setter = true;
      long error = 0;
      events.setEvent(event, &error);
    });
  }

  EventHandle open() {
    const Opened o = events.openEvent(name.c_str(), EventRole::Setter);
    EXPECT_NE(o.handle, nullptr) << o.error;
    return o.handle;
  }
};

TEST_F(EventsTest, StartsUnsetAndTakesAtMostOneSet) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(takeSet(created));
  const EventHandle opened = open();
  ASSERT_NE(opened, nullptr);
  long error = 0;
  EXPECT_TRUE(events.setEvent(opened, &error)) << error;
  EXPECT_TRUE(events.setEvent(opened, &error)) << error;
  EXPECT_TRUE(events.wait(created, std::nullopt));
  EXPECT_FALSE(takeSet(created)) << "a second set was kept";
  events.close(opened);
  events.close(created);
}

TEST_F(EventsTest, CreatingAnExistingEventGivesItWithItsPendingSet) {
  const Opened first = events.createEvent(name.c_str(), nullptr, ExistingOwner::Trusted,
                                          EventRole::Setter);
  ASSERT_NE(first.handle, nullptr) << first.error;
  EXPECT_EQ(first.found, Found::Made);
  long error = 0;
  EXPECT_TRUE(events.setEvent(first.handle, &error)) << error;
  const Opened second = events.createEvent(name.c_str(), descriptor(), ExistingOwner::Trusted,
                                           EventRole::Setter);
  ASSERT_NE(second.handle, nullptr) << second.error;
  EXPECT_EQ(second.found, Found::Existing);
  EXPECT_TRUE(events.wait(second.handle, std::nullopt));
  EXPECT_FALSE(takeSet(first.handle));
  events.close(second.handle);
  events.close(first.handle);
}

TEST_F(EventsTest, AWaitEndsWhenAnotherThreadSets) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  const EventHandle opened = open();
  ASSERT_NE(opened, nullptr);
  bool setter = false;
  std::thread kicker = setSoon(opened, &setter);
  EXPECT_TRUE(events.wait(created, std::nullopt));
  kicker.join();
  EXPECT_TRUE(setter);
  events.close(opened);
  events.close(created);
}

// A clear takes a pending set, and only that: an event without one stays
// unset, and a set made after the clear is kept.
TEST_F(EventsTest, AClearTakesThePendingSetOnly) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  const EventHandle kept = open();
  ASSERT_NE(kept, nullptr);
  long error = 0;
  EXPECT_TRUE(events.clear(kept, &error)) << error;
  EXPECT_FALSE(takeSet(created)) << "a clear set the event";
  EXPECT_TRUE(events.setEvent(kept, &error)) << error;
  EXPECT_TRUE(events.clear(kept, &error)) << error;
  EXPECT_FALSE(takeSet(created)) << "the set outlived the clear";
  EXPECT_TRUE(events.setEvent(kept, &error)) << error;
  EXPECT_TRUE(takeSet(created)) << "a set after the clear was lost";
  events.close(kept);
  events.close(created);
}

// A timed wait takes a pending set at once, ends when a set comes, and
// otherwise gives up no sooner than its time, which here spans more than one
// of the slices that the POSIX wait goes in.
TEST_F(EventsTest, ATimedWaitTakesASetOrGivesUpAfterItsTime) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  const EventHandle opened = open();
  ASSERT_NE(opened, nullptr);
  long error = 0;
  EXPECT_TRUE(events.setEvent(opened, &error)) << error;
  EXPECT_TRUE(events.wait(created, 1000));
  EXPECT_FALSE(takeSet(created)) << "the timed wait left the set";

  bool setter = false;
  std::thread kicker = setSoon(opened, &setter);
  EXPECT_TRUE(events.wait(created, 60000));
  kicker.join();
  EXPECT_TRUE(setter);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(events.wait(created, 1300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
  events.close(opened);
  events.close(created);
}

// Missing, for every role, with the system's own number for it.
TEST_F(EventsTest, OpeningAMissingEventFindsItMissing) {
#ifdef _WIN32
  const long kNoSuchEvent = ERROR_FILE_NOT_FOUND;
#else
  const long kNoSuchEvent = ENOENT;
#endif
  for (const EventRole role :
       {EventRole::Setter, EventRole::Keeper, EventRole::Waiter, EventRole::Host}) {
    const Opened o = events.openEvent(name.c_str(), role);
    EXPECT_EQ(o.handle, nullptr);
    EXPECT_EQ(o.found, Found::Missing);
    EXPECT_EQ(o.error, kNoSuchEvent);
  }
}

// Who may use the event `h`, named `name`: the entries of its access list
// on Windows, "SID rights" each; the mode of its semaphore's file on POSIX
// (empty where semaphores are kept elsewhere).
std::vector<std::string> whoMayUse(const std::string& name, EventHandle h) {
  std::vector<std::string> who;
#ifdef _WIN32
  (void)name;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(reinterpret_cast<HANDLE>(h), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                      nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return {"unreadable"};
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry))
      break;
    const ACE_HEADER* header = static_cast<ACE_HEADER*>(entry);
    ACCESS_ALLOWED_ACE* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    char rights[32];
    std::snprintf(rights, sizeof rights, " 0x%08lx type %u flags %u",
                  static_cast<unsigned long>(ace->Mask), static_cast<unsigned>(header->AceType),
                  static_cast<unsigned>(header->AceFlags));
    who.push_back(sidText(&ace->SidStart) + rights);
  }
  if (dacl == nullptr)
    who.push_back("everyone");
  LocalFree(sd);
#else
  (void)h;
  struct stat st;
  if (stat(("/dev/shm/sem." + name).c_str(), &st) == 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %o", static_cast<unsigned>(st.st_mode & 07777));
    who.push_back(mode);
  }
#endif
  return who;
}

// What the descriptors built here allow: the running user and the local
// system account every right on Windows, the user on POSIX.
std::vector<std::string> userOnly() {
#ifdef _WIN32
  return {processUserSid() + " 0x001f0003 type 0 flags 0", "S-1-5-18 0x001f0003 type 0 flags 0"};
#else
  return {"mode 600"};
#endif
}

// Each build gives a descriptor of its own, which guards what is created
// with it as long as the program runs, whatever is built or created after:
// one that a later build freed or changed would show here.
TEST_F(EventsTest, EachBuildGivesAFreshDescriptor) {
  EventDescriptor* a = descriptor();
  EventDescriptor* b = descriptor();
  for (EventDescriptor* d : {a, b, a, descriptor(), b}) {
    const EventHandle h = create(d);
    ASSERT_NE(h, nullptr);
    const std::vector<std::string> who = whoMayUse(name, h);
    events.close(h);
    removeName(name);
    if (who.empty())
      GTEST_SKIP() << "this system keeps semaphores elsewhere";
    EXPECT_EQ(who, userOnly());
  }
}

#ifdef _WIN32

// The name under which a service in session 0, and any peer in the global
// name space, sees the event `name` of these tools.
std::string global(const std::string& name) { return "Global\\" + name; }

// The tools' events are the global name space's: a peer there meets them
// whichever of the two made the event, and an event of the session's own
// name space, under the bare name, is a different one.
TEST_F(EventsTest, EventsLiveInTheGlobalNameSpace) {
  const EventHandle created = create(nullptr);
  ASSERT_NE(created, nullptr);
  HANDLE peer = OpenEventA(EVENT_MODIFY_STATE, FALSE, global(name).c_str());
  ASSERT_NE(peer, nullptr) << GetLastError();
  EXPECT_TRUE(SetEvent(peer));
  EXPECT_TRUE(takeSet(created));
  CloseHandle(peer);
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  events.close(created);

  HANDLE local = CreateEventA(nullptr, FALSE, TRUE, name.c_str());
  ASSERT_NE(local, nullptr) << GetLastError();
  EXPECT_EQ(events.openEvent(name.c_str(), EventRole::Setter).found, Found::Missing);
  const Opened mine =
      events.createEvent(name.c_str(), nullptr, ExistingOwner::Anyone, EventRole::Setter);
  ASSERT_NE(mine.handle, nullptr) << mine.error;
  EXPECT_EQ(mine.found, Found::Made);
  EXPECT_FALSE(takeSet(mine.handle)) << "took the set of the session's own event";
  events.close(mine.handle);
  CloseHandle(local);

  peer = CreateEventA(nullptr, FALSE, TRUE, global(name).c_str());
  ASSERT_NE(peer, nullptr) << GetLastError();
  const Opened opened = events.openEvent(name.c_str(), EventRole::Setter);
  ASSERT_NE(opened.handle, nullptr) << opened.error;
  EXPECT_EQ(opened.found, Found::Existing);
  events.close(opened.handle);
  CloseHandle(peer);
}

TEST_F(EventsTest, AccessListGivesEveryRightToTheUserAndLocalSystemOnly) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(whoMayUse(name, created), userOnly());
  events.close(created);
}

// A service may open the event with every right, or create it again (which
// asks for every right), and set it.
TEST_F(EventsTest, ServicesMayOpenTheEventOrCreateItAgainAndSetIt) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, global(name).c_str());
  ASSERT_NE(opened, nullptr) << GetLastError();
  EXPECT_TRUE(SetEvent(opened));
  EXPECT_TRUE(events.wait(created, std::nullopt));
  CloseHandle(opened);
  HANDLE again = CreateEventA(nullptr, FALSE, FALSE, global(name).c_str());
  ASSERT_NE(again, nullptr) << GetLastError();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(SetEvent(again));
  EXPECT_TRUE(events.wait(created, std::nullopt));
  CloseHandle(again);
  events.close(created);
}

// An event of `owner` that anyone may use, made before mailwait comes and
// already set. Null on failure.
HANDLE foreignEvent(const std::string& name, const char* owner) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(owner, &sid))
    return nullptr;
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);  // everyone
  SetSecurityDescriptorOwner(&sd, sid, FALSE);
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &sd, FALSE};
  const HANDLE h = CreateEventA(&attributes, FALSE, TRUE, global(name).c_str());
  LocalFree(sid);
  return h;
}

std::string ownerOf(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS)
    return "?";
  const std::string text = owner != nullptr ? sidText(owner) : "none";
  LocalFree(sd);
  return text;
}

// An event that existed is used only when its owner is the user, the local
// system account, the Administrators group or the owner that this process's
// own events get; any other owner, or none, is refused with error 5, the
// handle closed and the pending set left alone.
TEST_F(EventsTest, AnExistingEventIsUsedOnlyWhenItsOwnerIsTrusted) {
  struct Case {
    std::string owner;  // empty: made with no security attributes at all
    bool trusted;
  } cases[] = {
      {processUserSid(), true},   {processUserSid(TokenOwner), true},
      {"S-1-5-18", true},         {"S-1-5-32-544", true},
      {"S-1-5-32-545", false},    {"S-1-1-0", false},
      {"S-1-5-32-547", false},    {"", true},
  };
  for (Case& c : cases) {
    HANDLE first = nullptr;
    if (c.owner.empty()) {
      first = CreateEventA(nullptr, FALSE, TRUE, global(name).c_str());
      ASSERT_NE(first, nullptr) << GetLastError();
      // Windows gives it the token's default owner; Wine gives it none.
      c.owner = ownerOf(first);
      c.trusted = c.owner != "none";
    } else {
      first = foreignEvent(name, c.owner.c_str());
      ASSERT_NE(first, nullptr) << c.owner << ": " << GetLastError();
      ASSERT_EQ(ownerOf(first), c.owner) << "this system does not keep the owner given";
    }
    const Opened o = events.createEvent(name.c_str(), descriptor(), ExistingOwner::Trusted,
                                        EventRole::Waiter);
    if (c.trusted) {
      EXPECT_NE(o.handle, nullptr) << c.owner << ": " << o.error;
      EXPECT_EQ(o.found, Found::Existing) << c.owner;
      if (o.handle != nullptr) {
        EXPECT_TRUE(takeSet(o.handle)) << c.owner << ": the pending set was not kept";
        events.close(o.handle);
      }
    } else {
      EXPECT_EQ(o.handle, nullptr) << c.owner;
      EXPECT_EQ(o.found, Found::Untrusted) << c.owner;
      EXPECT_EQ(o.error, 5L) << c.owner;
      EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_OBJECT_0))
          << c.owner << ": the refused create took the set";
      // A service, which only sets it, may use anyone's.
      const Opened any =
          events.createEvent(name.c_str(), nullptr, ExistingOwner::Anyone, EventRole::Keeper);
      EXPECT_NE(any.handle, nullptr) << c.owner << ": " << any.error;
      if (any.handle != nullptr)
        events.close(any.handle);
    }
    CloseHandle(first);
  }
}

// A done event that a service under the local system account made, already
// set: a Waiter asks it only for the wait and the owner check, so any list
// that grants the Administrators those two ends its wait, and one that
// grants less is refused with error 5, its set left alone.
TEST_F(EventsTest, AWaiterAsksAnExistingEventOnlyToWaitAndReadItsOwner) {
  const struct {
    const char* sddl;
    bool used;
  } cases[] = {
      {"O:SYD:(A;;GA;;;SY)(A;;GRGX;;;BA)", true},  // such a service's default
      {"O:SYD:(A;;GA;;;SY)(A;;0x00120000;;;BA)", true},
      {"O:SYD:(A;;GA;;;SY)(A;;0x00100000;;;BA)", false},  // no READ_CONTROL
      {"O:SYD:(A;;GA;;;SY)(A;;0x00020000;;;BA)", false},  // no SYNCHRONIZE
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, sd, FALSE};
    const HANDLE service = CreateEventA(&attributes, FALSE, TRUE, global(name).c_str());
    LocalFree(sd);
    ASSERT_NE(service, nullptr) << c.sddl << ": " << GetLastError();
    const Opened o = events.createEvent(name.c_str(), descriptor(), ExistingOwner::Trusted,
                                        EventRole::Waiter);
    if (c.used) {
      EXPECT_EQ(o.found, Found::Existing) << c.sddl << ": " << o.error;
      EXPECT_TRUE(o.handle != nullptr && takeSet(o.handle)) << c.sddl;
    } else {
      EXPECT_EQ(o.handle, nullptr) << c.sddl;
      EXPECT_EQ(o.error, 5L) << c.sddl;
      EXPECT_EQ(WaitForSingleObject(service, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << c.sddl;
    }
    if (o.handle != nullptr)
      events.close(o.handle);
    CloseHandle(service);
  }
}

#else

// glibc and musl keep a semaphore N as the file /dev/shm/sem.N.
std::string semaphoreFile(const std::string& name) { return "/dev/shm/sem." + name; }

// The owners of a semaphore that existed: this user and root are trusted,
// any other is refused with EACCES, and its pending set is left alone. Other
// owners than this user need root to give. A running process holds it, as a
// service would, so that its set is one to keep.
TEST_F(EventsTest, AnExistingSemaphoreIsUsedOnlyWhenItsOwnerIsTrusted) {
  struct Case {
    uid_t owner;
    bool trusted;
  };
  std::vector<Case> cases = {{geteuid(), true}, {0, true}};
  for (const uid_t other : {uid_t(65534), uid_t(1)})
    if (other != geteuid())
      cases.push_back({other, false});
  int skipped = 0;
  for (const Case& c : cases) {
    sem_t* first = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0666, 1u);
    ASSERT_NE(first, SEM_FAILED) << errno;
    struct stat st;
    if (stat(semaphoreFile(name).c_str(), &st) != 0) {
      sem_close(first);
      GTEST_SKIP() << "this system keeps semaphores elsewhere";
    }
    const int hold = ::open(semaphoreFile(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hold, 0) << errno;
    ASSERT_EQ(flock(hold, LOCK_SH), 0) << errno;
    if (chown(semaphoreFile(name).c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      ++skipped;
    } else {
      const Opened o = events.createEvent(name.c_str(), descriptor(), ExistingOwner::Trusted,
                                          EventRole::Waiter);
      if (c.trusted) {
        EXPECT_NE(o.handle, nullptr) << "owner " << c.owner << ": " << o.error;
        EXPECT_EQ(o.found, Found::Existing) << "owner " << c.owner;
        if (o.handle != nullptr) {
          EXPECT_TRUE(takeSet(o.handle)) << "owner " << c.owner << ": the pending set was not kept";
          events.close(o.handle);
        }
      } else {
        EXPECT_EQ(o.handle, nullptr) << "owner " << c.owner;
        EXPECT_EQ(o.found, Found::Untrusted) << "owner " << c.owner;
        EXPECT_EQ(o.error, long(EACCES)) << "owner " << c.owner;
        int value = -1;
        sem_getvalue(first, &value);
        EXPECT_EQ(value, 1) << "owner " << c.owner << ": the refused create took the set";
        // A service, which only sets it, may use anyone's.
        const Opened any =
            events.createEvent(name.c_str(), nullptr, ExistingOwner::Anyone, EventRole::Keeper);
        EXPECT_NE(any.handle, nullptr) << "owner " << c.owner << ": " << any.error;
        if (any.handle != nullptr)
          events.close(any.handle);
      }
    }
    close(hold);
    sem_close(first);
    removeName(name);
  }
  if (skipped > 0)
    GTEST_SKIP() << skipped << " owners need root to give";
}

// A child that opens `name` for `role` (its keeper, by default), and so
// holds it, then waits to be killed; its pid.
pid_t holder(const std::string& name, EventRole role = EventRole::Keeper) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t child = fork();
  if (child == 0) {
    const Opened o = systemEvents().openEvent(name.c_str(), role);
    const char mark = o.handle != nullptr && o.held ? 'm' : 'x';
    if (write(ready[1], &mark, 1) != 1)
      _exit(1);
    for (;;)
      pause();
  }
  close(ready[1]);
  char mark = 0;
  const bool marked = read(ready[0], &mark, 1) == 1 && mark == 'm';
  close(ready[0]);
  return marked ? child : -1;
}

// What a Setter's open finds of the event `name`: whether a running process
// holds it.
Found holdersOf(const std::string& name) {
  const Opened o = systemEvents().openEvent(name.c_str(), EventRole::Setter);
  if (o.handle != nullptr)
    systemEvents().close(o.handle);
  return o.found;
}

// Every role but the Setter's holds the event until its handle is closed,
// or its process ends, even by SIGKILL; a Setter's open tells whether one
// does, and looking takes nothing.
TEST_F(EventsTest, AHolderHoldsTheEventUntilItsHandleOrProcessEnds) {
  const EventHandle created = create(nullptr);
  ASSERT_NE(created, nullptr);
  struct stat st;
  if (stat(semaphoreFile(name).c_str(), &st) != 0)
    GTEST_SKIP() << "this system keeps semaphores elsewhere";
  EXPECT_EQ(holdersOf(name), Found::Unheld) << "made by a Setter";
  for (const EventRole role : {EventRole::Keeper, EventRole::Waiter, EventRole::Host}) {
    const Opened held = events.openEvent(name.c_str(), role);
    ASSERT_NE(held.handle, nullptr) << held.error;
    EXPECT_TRUE(held.held) << held.error;
    EXPECT_EQ(holdersOf(name), Found::Existing) << "held by this process";
    EXPECT_EQ(holdersOf(name), Found::Existing) << "looking took the hold";
    events.close(held.handle);
    if (role == EventRole::Host) {
      EXPECT_EQ(holdersOf(name), Found::Missing) << "the host's name stayed";
    } else {
      EXPECT_EQ(holdersOf(name), Found::Unheld) << "closing kept the hold";
    }
  }
  const EventHandle again = create(nullptr);
  ASSERT_NE(again, nullptr);
  const pid_t child = holder(name);
  ASSERT_GT(child, 0);
  EXPECT_EQ(holdersOf(name), Found::Existing) << "while the child runs";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(holdersOf(name), Found::Unheld) << "after the child was killed";
  events.close(again);
  events.close(created);
}

// Many processes, with two threads each, set one event at the same instant,
// again and again: every time exactly one set is pending afterwards.
TEST_F(EventsTest, ManySettersAtOnceLeaveOneSet) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  struct Shared {
    std::atomic<int> ready;
    std::atomic<int> go;
    std::atomic<int> failed;
  };
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Shared* shared = new (memory) Shared();
  const int kProcesses = 4;
  const int kThreads = 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  int doubled = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() < until; ++rounds) {
    shared->ready = 0;
    shared->go = 0;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = fork();
      if (child == 0) {
        std::thread setters[kThreads];
        for (std::thread& t : setters)
          t = std::thread([&] {
            long e = 0;
            const EventHandle h = events.openEvent(name.c_str(), EventRole::Setter).handle;
            ++shared->ready;
            while (shared->go == 0)
              std::this_thread::yield();  // leaves the others room to start
            if (h == nullptr || !events.setEvent(h, &e))
              ++shared->failed;
            if (h != nullptr)
              events.close(h);
          });
        for (std::thread& t : setters)
          t.join();
        _exit(0);
      }
      ASSERT_GT(child, 0);
      children.push_back(child);
    }
    while (shared->ready < kProcesses * kThreads)
      std::this_thread::yield();
    shared->go = 1;
    for (const pid_t child : children)
      waitpid(child, nullptr, 0);
    EXPECT_TRUE(takeSet(created)) << "round " << rounds << ": no set";
    if (takeSet(created))
      ++doubled;
    while (takeSet(created)) {
    }
  }
  EXPECT_EQ(doubled, 0) << "more than one set pending in " << doubled << " of " << rounds
                        << " rounds";
  EXPECT_EQ(shared->failed.load(), 0);
  EXPECT_GE(rounds, 20);
  munmap(memory, sizeof(Shared));
  events.close(created);
}


bool semaphoreMode(const std::string& name, mode_t* mode) {
  struct stat st;
  if (stat(semaphoreFile(name).c_str(), &st) != 0)
    return false;
  *mode = st.st_mode & 07777;
  return true;
}

TEST_F(EventsTest, DoneEventsAreForTheUserOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t(0), mode_t(0277), mode_t(022)}) {
    const mode_t saved = umask(mask);
    const EventHandle created = create(descriptor());
    EXPECT_EQ(umask(saved), mask) << "umask not restored";
    ASSERT_NE(created, nullptr);
    mode_t mode = 0;
    if (!semaphoreMode(name, &mode))
      GTEST_SKIP() << "this system keeps semaphores elsewhere";
    EXPECT_EQ(mode, mode_t(0600)) << "umask " << std::oct << mask;
    events.close(created);
    removeName(name);
  }
}

// Closing the host's handle removes the name, which ends opens but not the
// other handles.
TEST_F(EventsTest, TheHostsCloseEndsOpensButNotOtherHandles) {
  const EventHandle hosted = create(nullptr, EventRole::Host);
  ASSERT_NE(hosted, nullptr);
  const EventHandle opened = open();
  ASSERT_NE(opened, nullptr);
  events.close(hosted);
  EXPECT_EQ(events.openEvent(name.c_str(), EventRole::Setter).found, Found::Missing);
  long error = 0;
  EXPECT_TRUE(events.setEvent(opened, &error)) << error;
  EXPECT_TRUE(takeSet(opened));
  events.close(opened);
}

// Two POST services at once each host the start event: the name goes with
// the last of them, and never when it has come to lead to another
// semaphore.
TEST_F(EventsTest, TheHostsCloseLeavesTheNameWhileAnotherHostHoldsIt) {
  EventHandle hosted = create(nullptr, EventRole::Host);
  ASSERT_NE(hosted, nullptr);
  struct stat st;
  if (stat(semaphoreFile(name).c_str(), &st) != 0)
    GTEST_SKIP() << "this system keeps semaphores elsewhere: no holder can be seen";
  const pid_t child = holder(name, EventRole::Host);
  ASSERT_GT(child, 0);
  events.close(hosted);
  EXPECT_EQ(holdersOf(name), Found::Existing) << "removed while another host runs";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(holdersOf(name), Found::Unheld);

  // Taken over, then replaced under the name by another semaphore.
  hosted = create(nullptr, EventRole::Host);
  ASSERT_NE(hosted, nullptr);
  removeName(name);
  sem_t* other = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, 0u);
  ASSERT_NE(other, SEM_FAILED) << errno;
  events.close(hosted);
  EXPECT_NE(holdersOf(name), Found::Missing) << "removed another semaphore's name";
  sem_close(other);
}

TEST_F(EventsTest, AWaitOutlastsSignals) {
  const EventHandle created = create(descriptor());
  ASSERT_NE(created, nullptr);
  const EventHandle opened = open();
  ASSERT_NE(opened, nullptr);
  Interrupter interrupter;
  bool setter = false;
  std::thread kicker([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      interrupter.interrupt();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    setter = true;
    long error = 0;
    events.setEvent(opened, &error);
  });
  EXPECT_TRUE(events.wait(created, std::nullopt));
  kicker.join();
  EXPECT_TRUE(setter) << "the wait ended on a signal";
  events.close(opened);
  events.close(created);
}

// Whether the semaphore `name` exists, by opening it as mailkick does.
bool exists(const std::string& name) { return holdersOf(name) != Found::Missing; }

// A semaphore outlives its last handle; a Waiter's close removes the one that
// this process made, as a Windows event goes with its last handle, but not
// one that another process holds, nor one that existed before.
TEST_F(EventsTest, AWaitersCloseRemovesWhatItMadeUnlessAnotherHoldsIt) {
  EventHandle h = create(nullptr, EventRole::Waiter);
  ASSERT_NE(h, nullptr);
  events.close(h);
  EXPECT_FALSE(exists(name)) << "made and closed";

  h = create(nullptr, EventRole::Waiter);
  ASSERT_NE(h, nullptr);
  struct stat st;
  if (stat(semaphoreFile(name).c_str(), &st) != 0)
    GTEST_SKIP() << "this system keeps semaphores elsewhere: no holder can be seen";
  const pid_t child = holder(name);
  ASSERT_GT(child, 0);
  events.close(h);
  EXPECT_TRUE(exists(name)) << "closed while another process holds it";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // It exists now, so this create finds it: not made here, so it stays.
  const Opened again =
      events.createEvent(name.c_str(), nullptr, ExistingOwner::Trusted, EventRole::Waiter);
  ASSERT_NE(again.handle, nullptr) << again.error;
  EXPECT_EQ(again.found, Found::Existing);
  events.close(again.handle);
  EXPECT_TRUE(exists(name)) << "closed one that existed before";
}

// SIGINT, SIGTERM and SIGHUP during a wait remove the event made for it,
// and still end the process by the signal.
TEST_F(EventsTest, ASignalThatEndsTheWaitRemovesTheEventItMade) {
  for (const int taken : {SIGINT, SIGTERM, SIGHUP}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      releaseEventsOnSignals();
      const Opened o = systemEvents().createEvent(name.c_str(), nullptr, ExistingOwner::Trusted,
                                                  EventRole::Waiter);
      const char made = o.handle != nullptr && o.held ? 'm' : 'x';
      if (write(ready[1], &made, 1) != 1 || o.handle == nullptr)
        _exit(1);
      systemEvents().wait(o.handle, std::nullopt);
      _exit(2);
    }
    close(ready[1]);
    char made = 0;
    EXPECT_EQ(read(ready[0], &made, 1), 1);
    close(ready[0]);
    EXPECT_EQ(made, 'm');
    EXPECT_TRUE(exists(name)) << "while the child waits";
    kill(child, taken);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == taken) << taken << " " << status;
    EXPECT_FALSE(exists(name)) << "after signal " << taken;
  }
}

// A semaphore left with `value` pending sets, as a service that set it and
// ended leaves it; null on failure.
sem_t* leftSet(const std::string& name, unsigned value) {
  sem_t* s = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, value);
  return s == SEM_FAILED ? nullptr : s;
}

// A semaphore that exists comes to a Waiter or a Host without its set when
// no running process holds it, as a Windows event that went with its
// service's last handle would be made anew: a done event's set of a run that
// ended, a start event's kick for a POST service that was killed. One held
// keeps its set, and so does a Keeper's. Either way the creator holds it,
// and it is the same semaphore.
TEST_F(EventsTest, AWaiterOrHostDropsTheSetThatOutlivedEveryHolder) {
  enum Holder { None, ThisProcessElsewhere, RunningChild, KilledChild };
  const struct Case {
    const char* what;
    unsigned value;
    Holder holder;
    EventRole role;
    bool kept;
  } cases[] = {
      {"set, then its setter ended", 1, None, EventRole::Waiter, false},
      {"posted twice by a peer", 2, None, EventRole::Waiter, false},
      {"held by another open file", 1, ThisProcessElsewhere, EventRole::Waiter, true},
      {"held by a running process", 1, RunningChild, EventRole::Waiter, true},
      {"held by a process that was killed", 1, KilledChild, EventRole::Waiter, false},
      {"created by a service", 1, None, EventRole::Keeper, true},
      {"a kick for a POST service that was killed", 1, KilledChild, EventRole::Host, false},
      {"a kick for a POST service that runs", 1, RunningChild, EventRole::Host, true},
  };
  for (const Case& c : cases) {
    sem_t* left = leftSet(name, c.value);
    ASSERT_NE(left, nullptr) << c.what << ": " << errno;
    struct stat st;
    if (stat(semaphoreFile(name).c_str(), &st) != 0) {
      sem_close(left);
      GTEST_SKIP() << "this system keeps semaphores elsewhere: no holder can be seen";
    }
    int elsewhere = -1;
    pid_t child = -1;
    if (c.holder == ThisProcessElsewhere) {
      elsewhere = ::open(semaphoreFile(name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(elsewhere, LOCK_SH), 0) << c.what << ": " << errno;
    } else if (c.holder != None) {
      child = holder(name);
      ASSERT_GT(child, 0) << c.what;
      if (c.holder == KilledChild) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
      }
    }
    const Opened o = events.createEvent(name.c_str(), descriptor(), ExistingOwner::Trusted, c.role);
    ASSERT_NE(o.handle, nullptr) << c.what << ": " << o.error;
    EXPECT_EQ(o.found, Found::Existing) << c.what;
    EXPECT_TRUE(o.held) << c.what << ": " << o.error;
    if (elsewhere >= 0)
      close(elsewhere);
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(holdersOf(name), Found::Existing) << c.what << ": not held by the create";
    EXPECT_EQ(takeSet(o.handle), c.kept) << c.what;
    EXPECT_FALSE(takeSet(o.handle)) << c.what << ": more than one set";
    // The same semaphore: a set through a handle opened before still reaches it.
    EXPECT_EQ(sem_post(left), 0) << c.what;
    EXPECT_TRUE(takeSet(o.handle)) << c.what << ": a set through the old handle was lost";
    events.close(o.handle);
    sem_close(left);
    removeName(name);
  }
}

#endif

}  // namespace
