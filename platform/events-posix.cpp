#include "events.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

// An event N is the named semaphore "/N". Its value is the event's state: 1
// set, 0 not set. On Linux the semaphore is the file /dev/shm/sem.N, and two
// locks on that file make up the rest of the contract with the services:
// - its creator, while it runs, holds a shared flock on it (markCreator), so
//   that a semaphore left by a creator that was killed can be told apart;
// - a set holds an exclusive record lock on it around "read the value, post
//   if 0", so that many setters at once leave exactly one set.
// flock and record locks are independent of each other on Linux. Where the
// file does not exist (a system that keeps semaphores elsewhere), neither
// lock is taken and everything else works as before.

const long kErrorNoSuchEvent = ENOENT;
const long kErrorEventAccessDenied = EACCES;

// The access a done event allows: the running user, and root, who passes
// every check anyway.
struct EventDescriptor {
  mode_t mode;
  EventDescriptor* next;  // every descriptor built, so they live to the end
};

struct EventObject {
  sem_t* semaphore;
  int file;  // the semaphore's file, for the set lock; -1 where none was found
  std::string name;
  int created = -1;  // its slot in createdEvents when this process made it
};

namespace {

std::string semaphoreName(const char* name) { return std::string("/") + name; }

// Where glibc and musl keep the semaphore "/N".
std::string semaphoreFile(const char* name) { return std::string("/dev/shm/sem.") + name; }

sem_t* semaphore(EventHandle event) { return event->semaphore; }

// An event this process created and holds, kept where a signal handler can
// read it without allocating.
struct CreatedEvent {
  volatile sig_atomic_t used;
  volatile sig_atomic_t mark;  // markCreator's descriptor for it; -1 none
  bool known;                  // dev and ino are those of its file
  dev_t dev;
  ino_t ino;
  char name[80];  // "/N"
  char file[96];  // "/dev/shm/sem.N"
};

// mailwait holds two; more than enough.
CreatedEvent createdEvents[8];

// Removes the name of the created event `c` unless a running process holds
// it marked (a shared flock on its file) or the name now leads to another
// semaphore. Where semaphores have no file to look at, the name just goes.
// Only system calls, for the signal handler too.
void removeUnheld(const CreatedEvent& c) {
  const int fd = open(c.file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (!c.known)
      sem_unlink(c.name);
    return;
  }
  struct stat st;
  if (c.known && fstat(fd, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino &&
      flock(fd, LOCK_EX | LOCK_NB) == 0)
    sem_unlink(c.name);  // while locked: no holder can mark it meanwhile
  close(fd);
}

extern "C" void releaseOnSignal(int taken) {
  for (CreatedEvent& c : createdEvents) {
    if (!c.used)
      continue;
    if (c.mark >= 0)
      close(c.mark);
    removeUnheld(c);
  }
  // Blocked until this handler returns, and then fatal as it always was.
  signal(taken, SIG_DFL);
  raise(taken);
}

// Opens the semaphore's file without following a link at its name, and
// without blocking should the name be anything but a plain file. -1, with
// errno set, when it cannot be opened.
int openFile(const char* name, int access) {
  return open(semaphoreFile(name).c_str(), access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Whether this system keeps its semaphores as files in /dev/shm. Where it
// does not, an existing semaphore's owner cannot be checked.
bool semaphoresInDevShm() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode);
}

// What became of the check of a semaphore that existed before this process
// opened it.
enum class Owner { Trusted, Refused, Changed };

// Checks the owner of the semaphore's file `file`, opened before the
// semaphore itself: it must be this user or root. The name must still lead
// to that same file, or the semaphore opened may be another one, made after
// the file was opened (Changed: look again).
Owner checkOwner(int file, const char* name) {
  struct stat opened, named;
  if (fstat(file, &opened) != 0)
    return Owner::Refused;
  if (lstat(semaphoreFile(name).c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return Owner::Changed;
  return opened.st_uid == geteuid() || opened.st_uid == 0 ? Owner::Trusted : Owner::Refused;
}

// Record locks that belong to an open file description (not to the process)
// exclude one another between the threads and handles of one process too.
#ifdef F_OFD_SETLKW
const int kSetLockCommand = F_OFD_SETLKW;
#else
const int kSetLockCommand = F_SETLKW;
#endif

// Takes (F_WRLCK) or releases (F_UNLCK) the set lock: a record lock on the
// whole file. False when it cannot be had; the set then goes ahead without.
bool setLock(int file, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (fcntl(file, kSetLockCommand, &lock) != 0) {
    if (errno != EINTR)
      return false;
  }
  return true;
}

// Handles of one process that share an open file description, or a record
// lock that is the process's own, do not exclude each other: this does.
std::mutex& setsInThisProcess() {
  static std::mutex sets;
  return sets;
}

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

  EventHandle createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                          long* error) override {
    const mode_t mode = descriptor ? descriptor->mode : (S_IRUSR | S_IWUSR);
    const std::string semName = semaphoreName(name);
    // O_EXCL first, to tell a semaphore made now from one that was there: only
    // the one that was there needs its owner checked. Should it vanish or be
    // replaced between the calls, the create is tried again.
    for (int attempt = 0;; ++attempt) {
      // sem_open applies the umask to the mode, and a semaphore has no
      // descriptor to fchmod afterwards, nor a file that every system keeps
      // in one known place. So the umask is cleared for the call: the mode
      // is then exactly the one asked for, and no moment exists in which the
      // semaphore has a wider or narrower one. The umask is process-wide, so
      // this must not race other threads creating files; the tools and the
      // stand-in services create events from one thread.
      const mode_t saved = umask(0);
      sem_t* s = sem_open(semName.c_str(), O_CREAT | O_EXCL, mode, 0u);
      int failure = errno;
      umask(saved);
      if (s != SEM_FAILED) {
        const EventHandle event = handleFor(s, name, error);
        if (event != nullptr)
          remember(event);
        return event;
      }
      if (failure == EEXIST) {
        const EventHandle existing = openExisting(name, owner, &failure);
        if (existing != nullptr)
          return existing;
      }
      if (failure != ENOENT || attempt == 3) {
        *error = failure;
        return nullptr;
      }
    }
  }

  EventHandle openEvent(const char* name, long* error) override {
    sem_t* s = sem_open(semaphoreName(name).c_str(), 0);
    if (s == SEM_FAILED) {
      *error = errno;
      return nullptr;
    }
    return handleFor(s, name, error);
  }

  bool setEvent(EventHandle event, long* error) override {
    // Auto-reset: a set event stays set once, so post only when not set. The
    // two steps are one under the set lock, which every setter takes.
    std::lock_guard<std::mutex> inProcess(setsInThisProcess());
    const bool locked = event->file >= 0 && setLock(event->file, F_WRLCK);
    int value = 0;
    bool done = true;
    if (sem_getvalue(semaphore(event), &value) != 0 ||
        (value == 0 && sem_post(semaphore(event)) != 0)) {
      *error = errno;
      done = false;
    }
    if (locked)
      setLock(event->file, F_UNLCK);
    return done;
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

  void close(EventHandle event) override {
    if (event->created >= 0)
      createdEvents[event->created].used = 0;
    sem_close(semaphore(event));
    if (event->file >= 0)
      ::close(event->file);
    delete event;
  }

  bool markCreator(const char* name, long* error) override {
    const int file = openFile(name, O_RDONLY);
    if (file < 0) {
      if (errno == ENOENT)
        return true;  // semaphores kept elsewhere: nothing to mark
      *error = errno;
      return false;
    }
    // A mailkick looking may hold the exclusive lock for a moment.
    while (flock(file, LOCK_SH) != 0) {
      if (errno != EINTR) {
        *error = errno;
        ::close(file);
        return false;
      }
    }
    std::lock_guard<std::mutex> hold(marksLock);
    const auto earlier = marks.find(name);
    if (earlier != marks.end()) {
      ::close(earlier->second);
      earlier->second = file;
    } else {
      marks[name] = file;
    }
    for (CreatedEvent& c : createdEvents) {
      if (c.used && std::strcmp(c.name + 1, name) == 0)
        c.mark = file;
    }
    return true;
  }

  bool creatorGone(const char* name) override {
    const int file = openFile(name, O_RDONLY);
    if (file < 0)
      return false;  // no file to look at: as before
    // Anyone holding the shared lock is a creator that still runs.
    const bool gone = flock(file, LOCK_EX | LOCK_NB) == 0;
    ::close(file);  // and with it the lock, if it was had
    return gone;
  }

  void removeName(const char* name) override {
    // The mark goes first: a mailkick that looks in between is told, rightly,
    // that the service no longer runs.
    dropMark(name);
    sem_unlink(semaphoreName(name).c_str());
  }

  void release(EventHandle event) override {
    dropMark(event->name.c_str());
    if (event->created >= 0)
      removeUnheld(createdEvents[event->created]);
    close(event);
  }

 private:
  std::mutex marksLock;
  std::map<std::string, int> marks{};  // markCreator's descriptors, by name

  void dropMark(const char* name) {
    std::lock_guard<std::mutex> hold(marksLock);
    const auto mark = marks.find(name);
    if (mark != marks.end()) {
      for (CreatedEvent& c : createdEvents) {
        if (c.mark == mark->second)
          c.mark = -1;
      }
      ::close(mark->second);
      marks.erase(mark);
    }
  }

  // Keeps the event that this process has just created in a free slot, with
  // what identifies its file, for release and the signal handler. An event
  // whose name does not fit, or that finds no slot, is closed like any other.
  void remember(EventHandle event) {
    const std::string& name = event->name;
    const std::string file = semaphoreFile(name.c_str());
    for (int i = 0; i < static_cast<int>(sizeof createdEvents / sizeof createdEvents[0]); ++i) {
      CreatedEvent& c = createdEvents[i];
      if (c.used || name.size() + 2 > sizeof c.name || file.size() + 1 > sizeof c.file)
        continue;
      struct stat st;
      c.known = event->file >= 0 && fstat(event->file, &st) == 0;
      c.dev = c.known ? st.st_dev : 0;
      c.ino = c.known ? st.st_ino : 0;
      c.mark = -1;
      std::memcpy(c.name, ("/" + name).c_str(), name.size() + 2);
      std::memcpy(c.file, file.c_str(), file.size() + 1);
      c.used = 1;
      event->created = i;
      return;
    }
  }

  // A handle to the semaphore `s`, with its file for the set lock.
  EventHandle handleFor(sem_t* s, const char* name, long* error) {
    EventObject* event = new (std::nothrow) EventObject{s, openFile(name, O_RDWR), name};
    if (event == nullptr) {
      sem_close(s);
      *error = ENOMEM;
    }
    return event;
  }

  // Opens the semaphore `name` that existed before this process, if its
  // owner will do. Null with *failure set otherwise: EACCES for an
  // owner that is not, ENOENT when it vanished or was replaced meanwhile.
  EventHandle openExisting(const char* name, ExistingOwner owner, int* failure) {
    // The file first: a semaphore opened after it can be matched to it.
    const int file = openFile(name, O_RDWR);
    const int fileError = errno;
    sem_t* s = sem_open(semaphoreName(name).c_str(), 0);
    *failure = errno;
    if (s != SEM_FAILED) {
      // Anyone's will do, or there is no file to look at on this system.
      Owner found = Owner::Trusted;
      if (owner == ExistingOwner::Trusted) {
        if (file >= 0)
          found = checkOwner(file, name);
        else if (fileError != ENOENT)
          found = Owner::Refused;
        else if (semaphoresInDevShm())
          found = Owner::Changed;  // it came after the file was looked for
      }
      if (found == Owner::Trusted) {
        if (EventObject* event = new (std::nothrow) EventObject{s, file, name})
          return event;
        *failure = ENOMEM;
      } else {
        *failure = found == Owner::Refused ? EACCES : ENOENT;
      }
      sem_close(s);
    }
    if (file >= 0)
      ::close(file);
    return nullptr;
  }
};

}  // namespace

Events& systemEvents() {
  static PosixEvents events;
  return events;
}

void releaseEventsOnSignals() {
  struct sigaction action = {};
  action.sa_handler = releaseOnSignal;
  sigemptyset(&action.sa_mask);
  for (const int fatal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&action.sa_mask, fatal);
  for (const int fatal : {SIGINT, SIGTERM, SIGHUP})
    sigaction(fatal, &action, nullptr);
}
