#pragma once

// Interrupts a thread with a signal whose handler does nothing and that
// restarts nothing: what a signal does to sem_wait and nanosleep, which
// fail with EINTR, and which no wait or sleep may end early for.

#include <pthread.h>
#include <signal.h>

struct Interrupter {
  pthread_t target = pthread_self();
  struct sigaction saved;
  Interrupter() {
    struct sigaction action = {};
    action.sa_handler = ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &saved);
  }
  ~Interrupter() { sigaction(SIGUSR1, &saved, nullptr); }
  void interrupt() { pthread_kill(target, SIGUSR1); }

 private:
  static void ignore(int) {}
};
