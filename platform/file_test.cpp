// The file system as the programs use it, the real one and the fake held to
// the same cases; then what only the real one can show.

#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fake.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/sids-win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A throwaway folder of the real file system, removed at the end.
struct SystemFiles {
  FileSystem& files = systemFileSystem();
  std::string dir;
  SystemFiles() {
    // A name no other test process has taken: making the folder is the test.
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    // create_directory gives false for a name already taken and throws on other errors, so the
    // loop goes on only past taken names. Two processes starting in the same second share the
    // stamp: the first gets "-0", the second finds it there and takes "-1".
    for (int n = 0;; ++n) {
      const std::filesystem::path path = temp / ("file_test-" + stamp + "-" + std::to_string(n));
      if (std::filesystem::create_directory(path)) {
        dir = path.string();
        return;
      }
    }
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. Tests
  // declare their OutputFile after the context, so it is destroyed, and its handle closed, before
  // the folder goes.
  ~SystemFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Has the same `files` and `dir` names as SystemFiles, which is all the fixture uses. `fake` must
// stay declared before `files`, which binds to it, and `dir` must be listed in `folders` or
// createNew fails there.
struct FakeFiles {
  FakeFileSystem fake;
  FileSystem& files = fake;
  std::string dir = "/fake-folder";
  FakeFiles() { fake.folders.insert(dir); }
};

template <typename T>
struct FileSystemTest : testing::Test {
  // googletest builds a new fixture for each test, so no test sees files another one made.
  T context;
  FileSystem& files() { return context.files; }
  const std::string& dir() { return context.dir; }

  std::string read(const std::string& path) {
    std::unique_ptr<InputFile> file = files().openForReading(path.c_str());
    if (!file)
      return "<missing>";
    std::string text;
    char buffer[256];
    size_t got = 0;
    // A read at the end succeeds with `got` at 0, so both conditions are needed to stop.
    while (file->read(buffer, sizeof buffer, &got) && got > 0)
      text.append(buffer, got);
    return text;
  }
};

typedef testing::Types<SystemFiles, FakeFiles> Implementations;
TYPED_TEST_SUITE(FileSystemTest, Implementations);

TYPED_TEST(FileSystemTest, CreatesANewFileAndNeverOneThatExists) {
  std::string path;
  // Starts as true so that the check below proves createNew clears it.
  bool exists = true;
  std::string cause;
  std::unique_ptr<OutputFile> file =
      this->files().createNew(this->dir(), "a.txt", &path, &exists, &cause);
  ASSERT_TRUE(file) << cause;
  EXPECT_FALSE(exists);
  EXPECT_EQ(path.substr(0, this->dir().size()), this->dir());
  // One separator and the five characters of "a.txt": "/fake-folder" has 12, so its path has 18.
  // The separator itself is left open, since Windows joins with a backslash.
  EXPECT_EQ(path.size(), this->dir().size() + 1 + 5) << path;
  EXPECT_EQ(path.substr(path.size() - 5), "a.txt");
  EXPECT_TRUE(file->write("line 1\n", 7, &cause)) << cause;
  // An empty write must succeed and add nothing, not count as a write that took no bytes.
  EXPECT_TRUE(file->write("", 0, &cause)) << cause;
  EXPECT_TRUE(file->write("line 2\n", 7, &cause)) << cause;
  EXPECT_TRUE(file->flushToDisk(&cause)) << cause;
  file.reset();
  EXPECT_EQ(this->read(path), "line 1\nline 2\n") << "written as given, LF as LF";

  std::string again;
  // The refused call must still fill in the path, and must not truncate what the first one wrote.
  EXPECT_FALSE(this->files().createNew(this->dir(), "a.txt", &again, &exists, &cause));
  EXPECT_TRUE(exists);
  EXPECT_EQ(again, path);
  EXPECT_EQ(this->read(path), "line 1\nline 2\n");

  EXPECT_TRUE(this->files().remove(path));
  EXPECT_EQ(this->read(path), "<missing>");
  EXPECT_FALSE(this->files().remove(path));
  // Removing the file frees its name for createNew again.
  EXPECT_TRUE(this->files().createNew(this->dir(), "a.txt", &path, &exists, &cause)) << cause;
}

TYPED_TEST(FileSystemTest, AMissingFolderGivesThePathAndTheCause) {
  const std::string missing = this->dir() + "/missing";
  std::string path;
  bool exists = true;
  std::string cause;
  EXPECT_FALSE(this->files().createNew(missing, "a.txt", &path, &exists, &cause));
  EXPECT_FALSE(exists);
  EXPECT_EQ(cause.substr(0, path.size() + 2), path + ": ") << cause;
  // The wording differs between systems, so only its presence after the path is checked.
  EXPECT_GT(cause.size(), path.size() + 2) << cause;
}

#ifndef _WIN32

// 0600, whatever the umask lets through.
TEST(SystemFileSystem, ANewFileIsTheOwnersAlone) {
  SystemFiles context;
  // With the usual mask of 022, or a stricter 077, a mode too wide could be narrowed unnoticed:
  // 0666 under 077 also gives 0600. The mask belongs to the whole process, so it is put back
  // before an ASSERT can return.
  const mode_t saved = umask(0);
  std::string path;
  bool exists = false;
  std::string cause;
  std::unique_ptr<OutputFile> file =
      context.files.createNew(context.dir, "owner.txt", &path, &exists, &cause);
  umask(saved);
  ASSERT_TRUE(file) << cause;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A link is a name that exists: never followed, never written through.
TEST(SystemFileSystem, ALinkIsANameThatExists) {
  SystemFiles context;
  const std::string target = context.dir + "/target";
  const std::string link = context.dir + "/link";
  // The target is never made, so the link dangles; if createNew followed it, the target would
  // appear and the access check below would find it.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string path;
  bool exists = false;
  std::string cause;
  EXPECT_FALSE(context.files.createNew(context.dir, "link", &path, &exists, &cause));
  EXPECT_TRUE(exists);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// Standard output's failures in the system's words: onto /dev/full.
TEST(SystemFileSystem, StandardOutputGivesTheSystemsText) {
  const int full = open("/dev/full", O_WRONLY);
  if (full < 0)
    GTEST_SKIP() << "no /dev/full";
  // Text still buffered would otherwise be flushed into /dev/full while descriptor 1 points there.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(full, STDOUT_FILENO);
  std::string cause;
  const bool written = systemStandardOutput().write("x\n", 2, &cause);
  // Put back before the checks, whose failure messages go to standard output too.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(full);
  EXPECT_FALSE(written);
  EXPECT_EQ(cause, "No space left on device");
}

#else

// An access list of the owner, SYSTEM and Administrators, protected from
// what the folder would pass on.
TEST(SystemFileSystem, ANewFileIsTheOwnersAlone) {
  if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr)
    GTEST_SKIP() << "Wine makes a file's access list from its POSIX mode";
  SystemFiles context;
  std::string path;
  bool exists = false;
  std::string cause;
  std::unique_ptr<OutputFile> file =
      context.files.createNew(context.dir, "owner.txt", &path, &exists, &cause);
  ASSERT_TRUE(file) << cause;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  // `dacl` points into `descriptor`, so only the latter is freed. Only the access list is asked
  // for, so the text below has no "O:" part.
  ASSERT_EQ(GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  char* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string sddl = text;
  LocalFree(text);
  LocalFree(descriptor);
  EXPECT_EQ(sddl, "D:P(A;;FA;;;" + processUserSid() + ")(A;;FA;;;SY)(A;;FA;;;BA)");
}

#endif

}  // namespace
