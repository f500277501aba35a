/*
 * Hands the arguments to the benchmark, or to one of its child runs when they name one.
 */
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "bench/bench.h"
#include "bench/system.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (isBenchChild(args))
    return runBenchChild(args, std::cout, systemRegistry());
  return runBench(args, std::cout, systemBench());
}
