#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "bench/system.h"

// The mbxload benchmark: loads made-up definitions files of several sizes
// with the real mbxload of this build, each into a fresh store, and the same
// slots through the store interface alone, and prints the figures and goals.
// Returns the exit status: 0 when every run worked, whatever the goals say.
int runBench(const std::vector<std::string>& args, std::ostream& out, BenchSystem& system);

// The benchmark's own child runs, which touch the store that the parent made
// fresh for them. Returns false when `args` names none of them.
bool isBenchChild(const std::vector<std::string>& args);
int runBenchChild(const std::vector<std::string>& args, std::ostream& out, Registry& registry);
