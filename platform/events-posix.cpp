#include "platform/events.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

// An event N is the named semaphore "/N". Its value is the event's state: 1
// set, 0 not set. On Linux the semaphore is the file /dev/shm/sem.N, and two
// locks on that file make up the rest of the contract with the services:
// - a holder (any role but Setter), while it runs, holds a shared flock on
//   it, so that a semaphore left by one that was killed, or that ended, can
//   be told apart, a Waiter or a Host drops the set such a one left, and a
//   Waiter's or a Host's name goes only when no other process holds it;
// - a set holds an exclusive record lock on it around "read the value, post
//   if 0", and a clear around taking every pending set, so that many setters
//   at once leave exactly one set and a clear takes a set whole or not at
//   all.
// flock and record locks are independent of each other on Linux. Where the
// file does not exist (a system that keeps semaphores elsewhere), neither
// lock is taken and everything else works without them.

// The access a done event allows: the running user, and root, who passes
// every check anyway.
struct EventDescriptor {
  mode_t mode;
  EventDescriptor* next;  // every descriptor built, so they live to the end
};

struct EventObject {
  sem_t* semaphore;
  // The semaphore's file, for the set lock and the holder's flock; -1 where
  // none was found.
  int file;
  std::string name;
  EventRole role = EventRole::Setter;
  int created = -1;  // its slot in createdEvents: a Waiter's that this process made
};

namespace {

std::string semaphoreName(const char* name) { return std::string("/") + name; }

// Where glibc and musl keep the semaphore "/N".
std::string semaphoreFile(const char* name) { return std::string("/dev/shm/sem.") + name; }

sem_t* semaphore(EventHandle event) { return event->semaphore; }

// An event this process made as a Waiter and holds, kept where a signal
// handler can read it without allocating.
struct CreatedEvent {
  volatile sig_atomic_t used;
  volatile sig_atomic_t mark;  // the descriptor that holds its flock; -1 none
  bool known;                  // dev and ino are those of its file
  dev_t dev;
  ino_t ino;
  char name[80];  // "/N"
  char file[96];  // "/dev/shm/sem.N"
};

// mailwait holds two; more than enough.
CreatedEvent createdEvents[8];

// Removes the semaphore `name` ("/N"), whose file `file` was the one of
// device `dev` and inode `ino` when `known`, unless a running process holds
// it (a shared flock on its file) or the name now leads to another
// semaphore. Where semaphores have no file to look at, the name just goes.
// Only system calls, for the signal handler too.
void removeUnheld(const char* name, const char* file, bool known, dev_t dev, ino_t ino) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (!known)
      sem_unlink(name);
    return;
  }
  struct stat st;
  if (known && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino &&
      flock(fd, LOCK_EX | LOCK_NB) == 0)
    sem_unlink(name);  // while locked: no holder can mark it meanwhile
  close(fd);
}

void removeUnheld(const CreatedEvent& c) { removeUnheld(c.name, c.file, c.known, c.dev, c.ino); }

extern "C" void releaseOnSignal(int taken) {
  for (CreatedEvent& c : createdEvents) {
    if (!c.used)
      continue;
    if (c.mark >= 0)
      close(c.mark);
    removeUnheld(c);
  }
  // Blocked until this handler returns, and then fatal, as the signal is by default.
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

// What became of opening a semaphore that existed: used, refused for its
// owner, gone or replaced meanwhile (Vanished: the create starts over), or
// failed.
enum class Reopened { Used, Refused, Vanished, Failed };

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

// Takes the shared flock of a holder on `file`, kept until the file is
// closed. A mailkick looking may hold the exclusive lock for a moment.
bool holdFile(int file, long* error) {
  while (flock(file, LOCK_SH) != 0) {
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
  return true;
}

// Whether a running process holds the semaphore whose file is `file`: one
// that holds the shared flock keeps the exclusive one from being had. Held
// where there is no file to look at.
Found holders(int file) {
  if (file < 0 || flock(file, LOCK_EX | LOCK_NB) != 0)
    return Found::Existing;
  flock(file, LOCK_UN);
  return Found::Unheld;
}

// Takes a Waiter's or a Host's hold on the existing semaphore `s`, whose file
// is `file`, and drops the set it holds when no running process holds it: a
// Windows event goes with its last handle, and its set with it, so a set
// that outlived every holder is a run's that ended before this wait, or a
// kick for a POST service that is gone. Under the
// exclusive flock no holder comes while the set is dropped, so a holder's
// set comes after the drop and is kept. Turning that flock into the shared
// one is not atomic, so the set lock is held throughout: a setter that
// keeps to it sets before the look or after the hold, and another Waiter
// doing the same looks only once this one holds. 0 when held, or the error
// the hold failed with.
long holdDroppingStaleSet(sem_t* s, int file) {
  std::lock_guard<std::mutex> inProcess(setsInThisProcess());
  const bool locked = setLock(file, F_WRLCK);
  if (flock(file, LOCK_EX | LOCK_NB) == 0) {
    while (sem_trywait(s) == 0 || errno == EINTR) {
    }
  }
  long error = 0;
  if (!holdFile(file, &error))
    flock(file, LOCK_UN);
  if (locked)
    setLock(file, F_UNLCK);
  return error;
}

Opened failed(long error, Found found = Found::Failed) {
  Opened opened;
  opened.found = found;
  opened.error = error;
  return opened;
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

  Opened createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                     EventRole role) override {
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
      const int failure = errno;
      umask(saved);
      if (s != SEM_FAILED) {
        const int file = openFile(name, O_RDWR);
        return take(s, file, errno, name, role, Found::Made);
      }
      if (failure != EEXIST)
        return failed(failure);
      Opened opened;
      switch (openExisting(name, owner, role, &opened)) {
        case Reopened::Used:
        case Reopened::Failed:
          return opened;
        case Reopened::Refused:
          return failed(EACCES, Found::Untrusted);
        case Reopened::Vanished:
          if (attempt == 3)
            return failed(ENOENT);
          break;
      }
    }
  }

  Opened openEvent(const char* name, EventRole role) override {
    sem_t* s = sem_open(semaphoreName(name).c_str(), 0);
    if (s == SEM_FAILED)
      return failed(errno, errno == ENOENT ? Found::Missing : Found::Failed);
    const int file = openFile(name, O_RDWR);
    Opened opened = take(s, file, errno, name, role, Found::Existing);
    if (opened.handle != nullptr && role == EventRole::Setter)
      opened.found = holders(file);
    return opened;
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

  bool clear(EventHandle event, long* error) override {
    // Under the set lock, as a set is made: a set comes wholly before the
    // clear, and is taken, or after it, and is kept.
    std::lock_guard<std::mutex> inProcess(setsInThisProcess());
    const bool locked = event->file >= 0 && setLock(event->file, F_WRLCK);
    bool done = true;
    while (sem_trywait(semaphore(event)) == 0 || errno == EINTR) {
    }
    if (errno != EAGAIN) {
      *error = errno;
      done = false;
    }
    if (locked)
      setLock(event->file, F_UNLCK);
    return done;
  }

  bool wait(EventHandle event, std::optional<unsigned long> milliseconds) override {
    if (!milliseconds) {
      while (sem_wait(semaphore(event)) != 0) {
        if (errno != EINTR)
          return false;
      }
      return true;
    }
    // sem_timedwait takes a wall-clock deadline, which moves when the clock
    // is set. So the real deadline is kept on the monotonic clock and the
    // wait goes in slices of at most a second: a step of the wall clock can
    // then shift the end by a second at most.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec deadline = later(start, *milliseconds * 1000000LL);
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
    // A holder's flock goes with the file, before the name is looked at: the
    // name goes only when nobody else holds it, and a mailkick that looks
    // once the lock is gone is told, rightly, that its host is not running.
    if (event->created >= 0)
      createdEvents[event->created].mark = -1;
    struct stat hostFile = {};
    const bool hostFileKnown =
        event->role == EventRole::Host && event->file >= 0 && fstat(event->file, &hostFile) == 0;
    if (event->file >= 0)
      ::close(event->file);
    if (event->created >= 0) {
      removeUnheld(createdEvents[event->created]);
      createdEvents[event->created].used = 0;
    }
    // Another POST service that runs beside this one holds the start event
    // too, and keeps it: its name stays while that one runs.
    if (event->role == EventRole::Host)
      removeUnheld(semaphoreName(event->name.c_str()).c_str(),
                   semaphoreFile(event->name.c_str()).c_str(), hostFileKnown, hostFile.st_dev,
                   hostFile.st_ino);
    sem_close(semaphore(event));
    delete event;
  }

 private:
  // Keeps the event that this process has just made as a Waiter in a free
  // slot, with what identifies its file, for close and the signal handler.
  // An event whose name does not fit, or that finds no slot, stays when
  // closed, like one that existed.
  void remember(EventHandle event, bool held) {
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
      c.mark = held && event->file >= 0 ? event->file : -1;
      std::memcpy(c.name, ("/" + name).c_str(), name.size() + 2);
      std::memcpy(c.file, file.c_str(), file.size() + 1);
      c.used = 1;
      event->created = i;
      return;
    }
  }

  // A handle for `role` to the semaphore `s`, with its file `file` (-1, when
  // it could not be opened, for `fileError`) and what its role holds; a hold
  // already taken on `file` comes as `holdError` (0: held).
  Opened take(sem_t* s, int file, int fileError, const char* name, EventRole role,
              Found found, std::optional<long> holdError = std::nullopt) {
    EventObject* event = new (std::nothrow) EventObject{s, file, name, role};
    if (event == nullptr) {
      sem_close(s);
      if (file >= 0)
        ::close(file);
      return failed(ENOMEM);
    }
    Opened opened;
    opened.handle = event;
    opened.found = found;
    if (role == EventRole::Setter)
      return opened;
    // Where semaphores are kept elsewhere there is no file to hold.
    if (file >= 0 && holdError) {
      opened.held = *holdError == 0;
      opened.error = *holdError;
    } else if (file >= 0) {
      opened.held = holdFile(file, &opened.error);
    } else if (fileError != ENOENT) {
      opened.held = false;
      opened.error = fileError;
    }
    if (role == EventRole::Waiter && found == Found::Made)
      remember(event, opened.held);
    return opened;
  }

  // Opens the semaphore `name` that existed before this process, if its
  // owner will do, into *opened.
  Reopened openExisting(const char* name, ExistingOwner owner, EventRole role, Opened* opened) {
    // The file first: a semaphore opened after it can be matched to it.
    const int file = openFile(name, O_RDWR);
    const int fileError = errno;
    sem_t* s = sem_open(semaphoreName(name).c_str(), 0);
    if (s == SEM_FAILED) {
      const int failure = errno;
      if (file >= 0)
        ::close(file);
      *opened = failed(failure);
      return failure == ENOENT ? Reopened::Vanished : Reopened::Failed;
    }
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
    // A Waiter or a Host holds it before it is used, dropping the set that
    // no holder kept, and its name must still lead to it then: the one that
    // made it may have removed it in between.
    std::optional<long> holdError;
    if (found == Owner::Trusted && (role == EventRole::Waiter || role == EventRole::Host) &&
        file >= 0) {
      holdError = holdDroppingStaleSet(s, file);
      if (checkOwner(file, name) == Owner::Changed)
        found = Owner::Changed;
    }
    if (found == Owner::Trusted) {
      *opened = take(s, file, fileError, name, role, Found::Existing, holdError);
      return opened->handle != nullptr ? Reopened::Used : Reopened::Failed;
    }
    sem_close(s);
    if (file >= 0)
      ::close(file);
    return found == Owner::Refused ? Reopened::Refused : Reopened::Vanished;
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
