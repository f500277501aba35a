/*
 * Gives the benchmark its POSIX side: finding programs, emptying the store and running children
 * with their peak memory measured. clearStore and run are joined by the environment alone:
 * clearStore removes the old registry files and sets TOLVANE_REGISTRY, and run passes environ on,
 * so a child sees the store that was named last. clearStore therefore has to succeed before a run
 * that needs a fresh store.
 */
#include "bench/system.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct PosixBench : BenchSystem {
  bool windows() const override { return false; }

  std::string programBeside(const std::string& name) override {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
      return name;
    // readlink writes no terminating null, so the length it returned bounds the string. From
    // /opt/bench/run the cut after the last slash leaves /opt/bench/, to which the name is added.
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + name;
  }

  std::string findProgram(const std::string& name) override {
    const char* env = std::getenv("PATH");
    std::string folders = env != nullptr ? env : "";
    folders += ":/usr/sbin";
    for (size_t start = 0; start <= folders.size();) {
      size_t end = folders.find(':', start);
      if (end == std::string::npos)
        end = folders.size();
      // An empty PATH entry means the current folder: PATH=/bin: makes the search try /bin, then
      // ., then /usr/sbin.
      const std::string folder = folders.substr(start, end - start);
      const std::string path = (folder.empty() ? "." : folder) + "/" + name;
      if (access(path.c_str(), X_OK) == 0)
        return path;
      start = end + 1;
    }
    return "";
  }

  std::string tempFolder() override {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }

  // Every store here is a file of the benchmark's own.
  bool storeExists() override { return false; }

  bool clearStore(const std::string& folder, std::string* error) override {
    const std::string file = folder + "/registry.db";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const std::string path = file + suffix;
      // A file that is already absent is as good as removed, so a call for a new folder succeeds
      // too.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + path + ": " + std::strerror(errno);
        return false;
      }
    }
    // Children inherit it: every store operation they make goes to this file.
    if (setenv("TOLVANE_REGISTRY", file.c_str(), 1) != 0) {
      *error = "cannot set TOLVANE_REGISTRY";
      return false;
    }
    return true;
  }

  ChildRun run(const std::vector<std::string>& argv, const std::string& outputPath) override {
    ChildRun result;
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the open of descriptor 1, so that both streams share one file offset and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      return result;

    // The kernel keeps the child's high-water mark of resident memory; wait4
    // hands it back with the child (in KiB on Linux).
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    pid_t waited;
    do
      waited = wait4(pid, &status, 0, &usage);
    while (waited < 0 && errno == EINTR);
    if (waited != pid)
      return result;
    result.started = true;
    // A child ended by a signal has no exit status; it gets 128 plus the signal number, so SIGKILL
    // (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peakBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return result;
  }
};

}  // namespace

BenchSystem& systemBench() {
  static PosixBench bench;
  return bench;
}
