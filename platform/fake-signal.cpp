#include "platform/fake-signal.h"

#include <algorithm>

namespace {

const long kErrorNoSuchEvent = 2;
const long kErrorAccessDenied = 5;

const char* stepName(DescriptorStep step) {
  switch (step) {
    case DescriptorStep::None:
      return "None";
    case DescriptorStep::Memory:
      return "Memory";
    case DescriptorStep::Initialise:
      return "Initialise";
    case DescriptorStep::AccessList:
      return "AccessList";
  }
  return "?";
}

std::string failed(long error) { return " -> error " + std::to_string(error); }

// Leaves the handle at its default, since a create or open that ends here never reaches
// newHandle() and so changes no handle count.
Opened none(Found found, long error) {
  Opened opened;
  opened.found = found;
  opened.error = error;
  return opened;
}

}  // namespace

const char* roleName(EventRole role) {
  switch (role) {
    case EventRole::Setter:
      return "setter";
    case EventRole::Keeper:
      return "keeper";
    case EventRole::Waiter:
      return "waiter";
    case EventRole::Host:
      return "host";
  }
  return "?";
}

SystemTime FakeClock::utcNow() {
  log.push_back("now");
  return now;
}

void FakeClock::sleep(unsigned milliseconds) {
  log.push_back("sleep " + std::to_string(milliseconds));
  sleeps.push_back(milliseconds);
}

FakeEvents::~FakeEvents() {}

// A failed build still uses up its number: if build 2 fails, the next call is build 3.
// `descriptor` is written only on success.
DescriptorStep FakeEvents::buildDescriptor(EventDescriptor** descriptor, long* error) {
  const int build = ++builds;
  std::string entry = "build " + std::to_string(build);
  long e = 0;
  const DescriptorStep step = buildFailure ? buildFailure(build, &e) : DescriptorStep::None;
  if (step != DescriptorStep::None) {
    log.push_back(entry + " -> " + stepName(step) + failed(e));
    *error = e;
    return step;
  }
  log.push_back(entry);
  // The descriptor is really the address of an int holding the build number, which lets
  // createEvent() tell which build it came from. Each int has its own allocation, so the address
  // stays valid when the vector grows.
  descriptors_.emplace_back(new int(build));
  *descriptor = reinterpret_cast<EventDescriptor*>(descriptors_.back().get());
  return DescriptorStep::None;
}

Opened FakeEvents::createEvent(const char* name, EventDescriptor* descriptor,
                               ExistingOwner owner, EventRole role) {
  int build = 0;
  if (descriptor != nullptr) {
    const int* id = reinterpret_cast<const int*>(descriptor);
    // Compares addresses before reading through the pointer, because one that no build handed out
    // may not point at an int. Such a descriptor is recorded as a fault and the create goes on
    // with build 0, as for null.
    const bool known = std::any_of(descriptors_.begin(), descriptors_.end(),
                                   [id](const std::unique_ptr<int>& d) { return d.get() == id; });
    if (known)
      build = *id;
    else
      faults.push_back(std::string("create ") + name + " with an unknown descriptor");
  }
  const std::string entry =
      std::string("create ") + name + " d" + std::to_string(build) + " " + roleName(role);
  // Asked before the lookup, so a create that fails here adds no event to the map.
  const long e = createError ? createError(name) : 0;
  if (e != 0) {
    log.push_back(entry + failed(e));
    return none(Found::Failed, e);
  }
  const auto existing = events.find(name);
  if (owner == ExistingOwner::Trusted && existing != events.end() && existing->second.foreign) {
    log.push_back(entry + " -> untrusted");
    return none(Found::Untrusted, kErrorAccessDenied);
  }
  log.push_back(entry);
  Opened opened;
  opened.found = existing != events.end() ? Found::Existing : Found::Made;
  // An event that already exists keeps the build that first guarded it, although the log shows the
  // one passed to this call.
  if (existing == events.end())
    events[name].descriptor = build;
  opened.handle = newHandle(name);
  return opened;
}

Opened FakeEvents::openEvent(const char* name, EventRole role) {
  const std::string entry = std::string("open ") + name + " " + roleName(role);
  const long e = openError ? openError(name) : 0;
  if (e != 0) {
    log.push_back(entry + failed(e));
    return none(Found::Failed, e);
  }
  const auto existing = events.find(name);
  if (existing == events.end()) {
    log.push_back(entry + " -> missing");
    return none(Found::Missing, kErrorNoSuchEvent);
  }
  Opened opened;
  // Only a Setter learns that the event is unheld; other roles get Existing for the same event.
  // Both results carry an open handle that has to be closed.
  opened.found = role == EventRole::Setter && existing->second.unheld ? Found::Unheld
                                                                      : Found::Existing;
  log.push_back(entry + (opened.found == Found::Unheld ? " -> unheld" : ""));
  opened.handle = newHandle(name);
  return opened;
}

bool FakeEvents::setEvent(EventHandle event, long* error) {
  Handle* h = live(event, "set");
  if (h == nullptr)
    return false;
  std::string entry = "set " + h->name;
  const long e = setError ? setError(h->name) : 0;
  if (e != 0) {
    log.push_back(entry + failed(e));
    *error = e;
    return false;
  }
  log.push_back(entry);
  events[h->name].set = true;
  return true;
}

bool FakeEvents::clear(EventHandle event, long* error) {
  Handle* h = live(event, "clear");
  if (h == nullptr)
    return false;
  const std::string entry = "clear " + h->name;
  const long e = clearError ? clearError(h->name) : 0;
  if (e != 0) {
    log.push_back(entry + failed(e));
    *error = e;
    return false;
  }
  log.push_back(entry);
  events[h->name].set = false;
  return true;
}

bool FakeEvents::wait(EventHandle event, std::optional<unsigned long> milliseconds) {
  Handle* h = live(event, "wait");
  if (h == nullptr)
    return false;
  std::string entry = "wait " + h->name;
  if (milliseconds) {
    entry += " " + std::to_string(*milliseconds) + " ms";
    // A pending set wins over the hook, and a wait without a limit never asks it. Timing out
    // returns before onWait runs.
    if (!events[h->name].set && timesOut && timesOut(h->name)) {
      log.push_back(entry + " -> timed out");
      return false;
    }
  }
  log.push_back(entry);
  if (onWait)
    onWait(h->name);
  // Cleared after onWait, so a set made inside that hook is used up by this wait and does not
  // satisfy the next one.
  events[h->name].set = false;
  return true;
}

void FakeEvents::close(EventHandle event) {
  Handle* h = live(event, "close");
  if (h == nullptr)
    return;
  log.push_back("close " + h->name);
  // The Handle object stays in handles_, so its address is not reused and a second close is
  // reported as a closed handle, not an unknown one.
  h->open = false;
  --openHandles;
  // Uses find() because operator[] would bring back an event that the test had erased.
  auto e = events.find(h->name);
  if (e != events.end())
    --e->second.handles;
}

EventHandle FakeEvents::newHandle(const std::string& name) {
  handles_.emplace_back(new Handle{name});
  ++events[name].handles;
  // Takes the peak after counting the new handle: with 2 open and a peak of 2, a third makes both
  // 3. Closing lowers only openHandles.
  maxOpenHandles = std::max(maxOpenHandles, ++openHandles);
  return reinterpret_cast<EventHandle>(handles_.back().get());
}

FakeEvents::Handle* FakeEvents::live(EventHandle event, const char* call) {
  Handle* h = reinterpret_cast<Handle*>(event);
  // Membership is settled first, as `h` may be dereferenced only if this object handed it out.
  const bool known = std::any_of(handles_.begin(), handles_.end(),
                                 [h](const std::unique_ptr<Handle>& p) { return p.get() == h; });
  if (!known || !h->open) {
    faults.push_back(std::string(call) + (known ? " of a closed handle to " + h->name
                                                : " of an unknown handle"));
    return nullptr;
  }
  return h;
}
