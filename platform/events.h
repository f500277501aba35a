#pragma once

// Named events shared with the mail services: Win32 named events, or POSIX
// named semaphores standing in for them. Errors are the system's own numbers
// (GetLastError or errno), as the tools print them.

#include <optional>

struct EventObject;
typedef EventObject* EventHandle;

// The step of building a done event's security descriptor that failed.
enum class DescriptorStep { None, Memory, Initialise, AccessList };

struct EventDescriptor;

// Whose event that already exists a create may use: only a trusted owner's,
// for a process that will wait on it and act on its set; or anyone's, for
// one that only sets it or is only woken by it.
enum class ExistingOwner { Trusted, Anyone };

// Who takes a handle to an event, which decides what the handle holds until
// it is closed. A Windows handle holds its event, which goes with its last
// handle, so each role is what a Windows handle does anyway. A POSIX
// semaphore outlives its users, so there a holder keeps a shared flock on
// the semaphore's file, which others can see, and the roles whose event goes
// with them remove its name.
enum class EventRole {
  // Sets the event or waits on it, and holds nothing: mailkick.
  Setter,
  // Keeps the event to set it while it runs, and holds it, so that the
  // waiter that made it leaves it when it ends: a service's done events.
  Keeper,
  // Made the event to wait on it, and holds it; closing removes its name
  // when this process made it and no other process holds it.
  Waiter,
  // The event that says this process runs: the POST service's start event.
  // Holds it, and closing removes its name when no other process holds it
  // (another POST service that runs beside this one).
  Host,
};

// What a create or an open found under the event's name.
enum class Found {
  Made,       // create: no event had the name, and this one is new
  Existing,   // the event had the name; the handle is to it, pending set included
  Unheld,     // open, as a Setter: the event exists, but no running process
              // holds it (a POSIX semaphore whose service was killed)
  Untrusted,  // create, ExistingOwner::Trusted: the event that had the name
              // is of an owner not trusted; no handle
  Missing,    // open: no event has the name; no handle
  Failed,     // no handle
};

struct Opened {
  EventHandle handle = nullptr;  // null for Untrusted, Missing and Failed
  Found found = Found::Failed;
  // False when the handle works but could not take the hold its role asks
  // for (a POSIX lock that could not be had).
  bool held = true;
  // Without a handle, or when not held: the system's error number for why,
  // as the tools print it (an untrusted owner gives "access denied").
  long error = 0;
};

struct Events {
  virtual ~Events() {}

  // Builds a fresh descriptor whose access list lets the running user and
  // the local system account open, wait on and signal an event, and no one
  // else. Returns the step that failed, with *error set, or None.
  virtual DescriptorStep buildDescriptor(EventDescriptor** descriptor, long* error) = 0;

  // Creates the auto-reset, initially unset event `name` guarded by
  // `descriptor` (null: the system's default security), or opens it if it
  // exists, for `role`. With ExistingOwner::Trusted, an event that already
  // existed is used only when its owner is one that the mail services' own
  // events have: the running user, the local system account or the
  // Administrators group on Windows (checked when the owner can be read at
  // all), the running user or root on POSIX (where the semaphore's file can
  // be found). Any other owner gives Untrusted, since anyone who can make the
  // event first could otherwise set it in the services' place. A Waiter or a
  // Host gets an existing event that no running process holds without its
  // set, as it would get a new event where the old one went with its last
  // handle: a done event's set of a run that ended before this wait, a
  // start event's kick for a service that is gone. One that a process holds
  // keeps its set.
  virtual Opened createEvent(const char* name, EventDescriptor* descriptor, ExistingOwner owner,
                             EventRole role) = 0;

  // Opens the existing event `name` for `role`, with the right to set it
  // only, not inheritable. A Setter is told whether a running process holds
  // the event (Existing) or none does (Unheld).
  virtual Opened openEvent(const char* name, EventRole role) = 0;

  // Sets the event; a set event stays set once, however often it is set,
  // and by however many processes at the same instant.
  virtual bool setEvent(EventHandle event, long* error) = 0;

  // Takes the event's pending set, if it has one, so that it is not set: a
  // service clears the done event it keeps when a run begins. Under the set
  // lock on POSIX, so that a set made meanwhile comes before the clear or
  // after it, whole.
  virtual bool clear(EventHandle event, long* error) = 0;

  // Waits until the event is set, and takes the set; with `milliseconds`, at
  // most that long. False when the time ran out or the wait failed.
  virtual bool wait(EventHandle event, std::optional<unsigned long> milliseconds) = 0;

  // Ends the handle, and with it what its role holds.
  virtual void close(EventHandle event) = 0;
};

Events& systemEvents();

// From now on SIGINT, SIGTERM and SIGHUP first do for every event that this
// process made as a Waiter and still holds what closing it would do to its
// name, then end the process as they would have. Windows: the events of a
// process that ends go with its handles, as closing them would.
void releaseEventsOnSignals();
