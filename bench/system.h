#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the benchmark needs from the operating system: a fresh store for the
// programs it starts, and starting a program with its peak memory measured.

struct ChildRun {
  bool started = false;
  int exitCode = -1;
  uint64_t peakBytes = 0;  // peak resident set (working set on Windows)
};

struct BenchSystem {
  virtual ~BenchSystem() {}

  // True on the Windows build, whose registry is Wine's when run here.
  virtual bool windows() const = 0;

  // The path of the program `name` in the folder of this one.
  virtual std::string programBeside(const std::string& name) = 0;
  // The path of the program `name` found on PATH or in /usr/sbin, "" when
  // there is none (always on Windows): a peer to measure against.
  virtual std::string findProgram(const std::string& name) = 0;
  // A folder for scratch files.
  virtual std::string tempFolder() = 0;

  // True when the store that clearStore would empty already exists: on
  // Windows that is the machine's own mail store.
  virtual bool storeExists() = 0;

  // Empties the store that programs started from now on use: on POSIX a new
  // registry file in `folder`, on Windows the store key deleted. The store
  // then has no "Version" value.
  virtual bool clearStore(const std::string& folder, std::string* error) = 0;

  // Runs `argv` (argv[0] the program's path) to its end, standard output and
  // error into the file `outputPath`, standard input empty.
  virtual ChildRun run(const std::vector<std::string>& argv, const std::string& outputPath) = 0;
};

BenchSystem& systemBench();
