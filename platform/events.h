#pragma once

// Named events shared with the mail services: Win32 named events, or POSIX
// named semaphores standing in for them. Errors are the system's own numbers
// (GetLastError or errno), as the tools print them.

struct EventObject;
typedef EventObject* EventHandle;

// The error that opening a missing event gives: ERROR_FILE_NOT_FOUND on
// Windows, ENOENT on POSIX.
extern const long kErrorNoSuchEvent;

// The error of a create that found an event of an owner it does not trust:
// ERROR_ACCESS_DENIED on Windows, EACCES on POSIX.
extern const long kErrorEventAccessDenied;

// The step of building a done event's security descriptor that failed.
enum class DescriptorStep { None, Memory, Initialise, AccessList };

struct EventDescriptor;

// Whose event that already exists a create may use: only a trusted owner's,
// for a process that will wait on it and act on its set; or anyone's, for
// one that only sets it or is only woken by it.
enum class ExistingOwner { Trusted, Anyone };

struct Events {
  virtual ~Events() {}

  // Builds a fresh descriptor whose access list lets the running user and
  // the local system account open, wait on and signal an event, and no one
  // else. Returns the step that failed, with *error set, or None.
  virtual DescriptorStep buildDescriptor(EventDescriptor** descriptor, long* error) = 0;

  // Creates the auto-reset, initially unset event `name` guarded by
  // `descriptor` (null: the system's default security), or opens it if it
  // exists. With ExistingOwner::Trusted, an event that already existed is
  // used only when its owner is one that the mail services' own events have:
  // the running user, the local system account or the Administrators group
  // on Windows (checked when the owner can be read at all), the running user
  // or root on POSIX (where the semaphore's file can be found). Any other
  // owner gives null with *error set to kErrorEventAccessDenied, since anyone
  // who can make the event first could otherwise set it in the services'
  // place. Null, with *error set, on every other failure too.
  virtual EventHandle createEvent(const char* name, EventDescriptor* descriptor,
                                  ExistingOwner owner, long* error) = 0;

  // Opens an existing event with the right to set it only, not inheritable.
  // Null, with *error set, on failure.
  virtual EventHandle openEvent(const char* name, long* error) = 0;

  // Sets the event; a set event stays set once, however often it is set,
  // and by however many processes at the same instant.
  virtual bool setEvent(EventHandle event, long* error) = 0;

  // Waits with no time limit until the event is set, and takes the set.
  virtual void wait(EventHandle event) = 0;

  // Waits at most `milliseconds` for the event to be set. True when it took
  // the set; false when the time ran out or the wait failed.
  virtual bool waitFor(EventHandle event, unsigned long milliseconds) = 0;

  virtual void close(EventHandle event) = 0;

  // Ends this process's use of `event`: drops its mark (markCreator) and
  // closes it. When this process created it and no other running process
  // holds it marked, its name goes too, as a Windows event goes with its
  // last handle: a POSIX semaphore would outlive every user, and one left by
  // another user refuses the next mailwait. Windows: close.
  virtual void release(EventHandle event) { close(event); }

  // Marks this process as the running creator or holder of the event
  // `name`, which it has just created or opened, until it ends, however it
  // ends, releases the event or removes the name.
  // POSIX: a shared flock on the semaphore's file, kept on a descriptor that
  // no program it starts inherits; nothing where the file cannot be found.
  // Windows: nothing, since an event lasts only while a handle to it is
  // open. False, with *error set, when the mark cannot be made.
  virtual bool markCreator(const char* name, long* error) = 0;

  // Whether the existing event `name` is known to have no running creator:
  // on POSIX, when nobody holds the mark of markCreator (a creator that was
  // killed leaves its semaphore behind). False when a creator holds it, and
  // wherever it cannot be told (Windows, or no file to look at).
  virtual bool creatorGone(const char* name) = 0;

  // Removes the name of an event whose creator is stopping, and its mark. A
  // Windows event goes with its last handle; a POSIX semaphore outlives
  // every user.
  virtual void removeName(const char* name) = 0;
};

Events& systemEvents();

// From now on SIGINT, SIGTERM and SIGHUP first do for every event that this
// process created and still holds what release would do to its name, then
// end the process as they would have. Windows: nothing, since the events of
// a process that ends go with its handles.
void releaseEventsOnSignals();
