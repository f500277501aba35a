#include "events.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <new>
#include <string>

// An event N is the named semaphore "/N". Its value is the event's state: 1
// set, 0 not set.

const long kErrorNoSuchEvent = ENOENT;

// The access a done event allows: the running user, and root, who passes
// every check anyway.
struct EventDescriptor {
  mode_t mode;
  EventDescriptor* next;  // every descriptor built, so they live to the end
};

namespace {

std::string semaphoreName(const char* name) { return std::string("/") + name; }

sem_t* semaphore(EventHandle event) { return reinterpret_cast<sem_t*>(event); }

const long kNanosPerSecond = 1000000000L;

// `t` plus `nanos`, normalised.
timespec later(timespec t, long long nanos) {
  nanos += t.tv_nsec;
  t.tv_sec += static_cast<time_t>(nanos / kNanosPerSecond);
  t.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return t;
}

long long nanosUntil(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(deadline.tv_sec - now.tv_sec) * kNanosPerSecond +
         (deadline.tv_nsec - now.tv_nsec);
}

struct PosixEvents : Events {
  EventDescriptor* descriptors = nullptr;

  ~PosixEvents() override {
    while (EventDescriptor* d = descriptors) {
      descriptors = d->next;
      delete d;
    }
  }

  DescriptorStep buildDescriptor(EventDescriptor** descriptor, long* error) override {
    // Lives until the program ends, like the Windows descriptors.
    *descriptor = new (std::nothrow) EventDescriptor{S_IRUSR | S_IWUSR, descriptors};
    if (*descriptor == nullptr) {
      *error = ENOMEM;
      return DescriptorStep::Memory;
    }
    descriptors = *descriptor;
    return DescriptorStep::None;
  }

  EventHandle createEvent(const char* name, EventDescriptor* descriptor, long* error) override {
    const mode_t mode = descriptor ? descriptor->mode : (S_IRUSR | S_IWUSR);
    // sem_open applies the umask to the mode, and a semaphore has no
    // descriptor to fchmod afterwards, nor a file that every system keeps in
    // one known place. So the umask is cleared for the call: the mode is
    // then exactly the one asked for, and no moment exists in which the
    // semaphore has a wider or narrower one. The umask is process-wide, so
    // this must not race other threads creating files; the tools and the
    // stand-in services create events from one thread.
    const mode_t saved = umask(0);
    sem_t* s = sem_open(semaphoreName(name).c_str(), O_CREAT, mode, 0u);
    const int failure = errno;
    umask(saved);
    if (s == SEM_FAILED) {
      *error = failure;
      return nullptr;
    }
    return reinterpret_cast<EventHandle>(s);
  }

  EventHandle openEvent(const char* name, long* error) override {
    sem_t* s = sem_open(semaphoreName(name).c_str(), 0);
    if (s == SEM_FAILED) {
      *error = errno;
      return nullptr;
    }
    return reinterpret_cast<EventHandle>(s);
  }

  bool setEvent(EventHandle event, long* error) override {
    // Auto-reset: a set event stays set once, so post only when not set.
    int value = 0;
    if (sem_getvalue(semaphore(event), &value) != 0) {
      *error = errno;
      return false;
    }
    if (value > 0)
      return true;
    if (sem_post(semaphore(event)) != 0) {
      *error = errno;
      return false;
    }
    return true;
  }

  void wait(EventHandle event) override {
    while (sem_wait(semaphore(event)) != 0 && errno == EINTR) {
    }
  }

  bool waitFor(EventHandle event, unsigned long milliseconds) override {
    // sem_timedwait takes a wall-clock deadline, which moves when the clock
    // is set. So the real deadline is kept on the monotonic clock and the
    // wait goes in slices of at most a second: a step of the wall clock can
    // then shift the end by a second at most.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec deadline = later(start, milliseconds * 1000000LL);
    for (;;) {
      const long long remaining = nanosUntil(deadline);
      if (remaining <= 0)
        return sem_trywait(semaphore(event)) == 0;
      timespec wall;
      clock_gettime(CLOCK_REALTIME, &wall);
      const timespec until =
          later(wall, remaining < kNanosPerSecond ? remaining : kNanosPerSecond);
      if (sem_timedwait(semaphore(event), &until) == 0)
        return true;
      if (errno != ETIMEDOUT && errno != EINTR)
        return false;
    }
  }

  void close(EventHandle event) override { sem_close(semaphore(event)); }

  void removeName(const char* name) override { sem_unlink(semaphoreName(name).c_str()); }
};

}  // namespace

Events& systemEvents() {
  static PosixEvents events;
  return events;
}
