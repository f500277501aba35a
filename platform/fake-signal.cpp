#include "fake-signal.h"

#include <algorithm>

const long kErrorNoSuchEvent = 2;
const long kErrorEventAccessDenied = 5;

namespace {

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

}  // namespace

SystemTime FakeClock::utcNow() {
  log.push_back("now");
  return now;
}

void FakeClock::sleep(unsigned milliseconds) {
  log.push_back("sleep " + std::to_string(milliseconds));
  sleeps.push_back(milliseconds);
}

FakeEvents::~FakeEvents() {}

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
  descriptors_.emplace_back(new int(build));
  *descriptor = reinterpret_cast<EventDescriptor*>(descriptors_.back().get());
  return DescriptorStep::None;
}

EventHandle FakeEvents::createEvent(const char* name, EventDescriptor* descriptor,
                                    ExistingOwner owner, long* error) {
  int build = 0;
  if (descriptor != nullptr) {
    const int* id = reinterpret_cast<const int*>(descriptor);
    const bool known = std::any_of(descriptors_.begin(), descriptors_.end(),
                                   [id](const std::unique_ptr<int>& d) { return d.get() == id; });
    if (known)
      build = *id;
    else
      faults.push_back(std::string("create ") + name + " with an unknown descriptor");
  }
  std::string entry = std::string("create ") + name + " d" + std::to_string(build);
  long e = createError ? createError(name) : 0;
  const auto existing = events.find(name);
  if (e == 0 && owner == ExistingOwner::Trusted && existing != events.end() &&
      existing->second.foreign)
    e = kErrorEventAccessDenied;
  if (e != 0) {
    log.push_back(entry + failed(e));
    *error = e;
    return nullptr;
  }
  log.push_back(entry);
  if (events.find(name) == events.end())
    events[name].descriptor = build;
  return newHandle(name);
}

EventHandle FakeEvents::openEvent(const char* name, long* error) {
  std::string entry = std::string("open ") + name;
  long e = openError ? openError(name) : 0;
  if (e == 0 && events.find(name) == events.end())
    e = kErrorNoSuchEvent;
  if (e != 0) {
    log.push_back(entry + failed(e));
    *error = e;
    return nullptr;
  }
  log.push_back(entry);
  return newHandle(name);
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

void FakeEvents::wait(EventHandle event) {
  Handle* h = live(event, "wait");
  if (h == nullptr)
    return;
  log.push_back("wait " + h->name);
  if (onWait)
    onWait(h->name);
  events[h->name].set = false;
}

bool FakeEvents::waitFor(EventHandle event, unsigned long milliseconds) {
  Handle* h = live(event, "wait");
  if (h == nullptr)
    return false;
  const std::string entry = "wait " + h->name + " " + std::to_string(milliseconds) + " ms";
  if (timesOut && timesOut(h->name)) {
    log.push_back(entry + " -> timed out");
    return false;
  }
  log.push_back(entry);
  if (onWait)
    onWait(h->name);
  events[h->name].set = false;
  return true;
}

void FakeEvents::close(EventHandle event) { closeAs(event, "close"); }

void FakeEvents::release(EventHandle event) { closeAs(event, "release"); }

void FakeEvents::closeAs(EventHandle event, const char* call) {
  Handle* h = live(event, call);
  if (h == nullptr)
    return;
  log.push_back(call + (" " + h->name));
  h->open = false;
  --openHandles;
  auto e = events.find(h->name);
  if (e != events.end())
    --e->second.handles;
}

bool FakeEvents::markCreator(const char* name, long*) {
  log.push_back(std::string("mark ") + name);
  return true;
}

bool FakeEvents::creatorGone(const char* name) {
  const auto e = events.find(name);
  const bool gone = e != events.end() && e->second.creatorGone;
  log.push_back(std::string("gone? ") + name + (gone ? " -> yes" : " -> no"));
  return gone;
}

void FakeEvents::removeName(const char* name) {
  log.push_back(std::string("remove ") + name);
  events.erase(name);
}

EventHandle FakeEvents::newHandle(const std::string& name) {
  handles_.emplace_back(new Handle{name});
  ++events[name].handles;
  maxOpenHandles = std::max(maxOpenHandles, ++openHandles);
  return reinterpret_cast<EventHandle>(handles_.back().get());
}

FakeEvents::Handle* FakeEvents::live(EventHandle event, const char* call) {
  Handle* h = reinterpret_cast<Handle*>(event);
  const bool known = std::any_of(handles_.begin(), handles_.end(),
                                 [h](const std::unique_ptr<Handle>& p) { return p.get() == h; });
  if (!known || !h->open) {
    faults.push_back(std::string(call) + (known ? " of a closed handle to " + h->name
                                                : " of an unknown handle"));
    return nullptr;
  }
  return h;
}
