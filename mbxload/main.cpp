#include <iostream>

#include "../platform/file.h"
#include "../platform/registry.h"
#include "loader.h"

int main(int argc, char* argv[]) {
  runMbxload(argc, argv, std::cout, systemFileSystem(), systemRegistry(), &std::cerr);
  return 0;
}
