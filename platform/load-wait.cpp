/*
 * Writes the waiting note to stderr and flushes it at once.
 */
#include "load-wait.h"

#include <cstdio>

void noteLoadWaiting() {
  std::fputs("mbxload: waiting for another load of the mail store to finish\n", stderr);
  std::fflush(stderr);
}
