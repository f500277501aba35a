#include <iostream>

#include "../platform/clock.h"
#include "../platform/events.h"
#include "mailwait.h"

int main(int argc, char* argv[]) {
  runMailwait(argc, argv, std::cout, systemEvents(), systemClock());
  return 0;
}
