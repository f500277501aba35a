/*
 * Gives the benchmark its Windows side: the store is a registry key of the whole machine, and a
 * child is started from a single command line with its peak working set polled while it runs. run
 * quotes the arguments, opens inheritable handles for the child's streams, then alternates between
 * samplePeak and a timed wait until the child ends. clearStore deletes the machine's own mail key,
 * so storeExists has to be asked before it: nothing here brings the old contents back.
 */
#include "bench/system.h"

#include <windows.h>
#include <psapi.h>

namespace {

// Quotes one argument so that the child's C runtime splits it back as it was.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
    return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are special only in front of a quote, so a run of them is held back until the
    // next character shows how to write it: unchanged before an ordinary one, doubled plus one
    // more before a quote. One backslash and a quote thus become three backslashes and a quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote comes next, so a trailing run is doubled; otherwise its last backslash would
  // escape that quote and the argument would not end there.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

HANDLE inheritable(const char* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Raises `peak` to the peak working set of `process` so far, where it is told.
void samplePeak(HANDLE process, uint64_t* peak) {
  PROCESS_MEMORY_COUNTERS counters;
  if (GetProcessMemoryInfo(process, &counters, sizeof counters) &&
      counters.PeakWorkingSetSize > *peak)
    *peak = counters.PeakWorkingSetSize;
}

struct Win32Bench : BenchSystem {
  bool windows() const override { return true; }

  std::string programBeside(const std::string& name) override {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    // A path too long for the buffer is cut and the buffer size returned, which leaves only the
    // bare name to go by.
    if (n == 0 || n >= sizeof self)
      return name + ".exe";
    std::string path(self, n);
    const size_t slash = path.find_last_of("\\/");
    return path.substr(0, slash + 1) + name + ".exe";
  }

  std::string tempFolder() override {
    char path[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof path, path);
    if (n == 0 || n > sizeof path)
      return ".";
    std::string folder(path, n);
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
      folder.pop_back();
    return folder;
  }

  std::string findProgram(const std::string&) override { return ""; }

  bool storeExists() override {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tolvane\\Mail", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  bool clearStore(const std::string&, std::string* error) override {
    const LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Tolvane\\Mail");
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
      return true;
    *error = "RegDeleteTreeA failed with error " + std::to_string(rc);
    return false;
  }

  ChildRun run(const std::vector<std::string>& argv, const std::string& outputPath) override {
    ChildRun result;
    std::string commandLine;
    for (const std::string& a : argv)
      commandLine += (commandLine.empty() ? "" : " ") + quoteArgument(a);

    const HANDLE output = inheritable(outputPath.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE input = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    if (output == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
      if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
      if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
      return result;
    }
    STARTUPINFOA si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = output;
    // One handle for both streams gives them one file position, so neither overwrites the other.
    si.hStdError = output;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    const BOOL started = CreateProcessA(argv[0].c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &si, &pi);
    // The child has its own inherited copies, so the parent's are closed whether or not it
    // started.
    CloseHandle(output);
    CloseHandle(input);
    if (!started)
      return result;

    // Sampled while the child runs: Wine reports no counters for a process
    // that has ended. The peak only grows, so sparse samples lose little, and
    // under Wine each one costs the child time: often at first, to catch a
    // short run, then every 200 ms.
    for (DWORD wait = 5;; wait = wait < 200 ? wait * 2 : 200) {
      // The waits run 5, 10, 20, 40, 80, 160 and 320 ms, then stay at 200.
      samplePeak(pi.hProcess, &result.peakBytes);
      if (WaitForSingleObject(pi.hProcess, wait) != WAIT_TIMEOUT)
        break;
    }
    samplePeak(pi.hProcess, &result.peakBytes);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.started = true;
    // Exit codes are unsigned on Windows: 0xC0000005, an access violation, comes out as
    // -1073741819.
    result.exitCode = static_cast<int>(code);
    return result;
  }
};

}  // namespace

BenchSystem& systemBench() {
  static Win32Bench bench;
  return bench;
}
