#include "tools/mailsvc/mailsvc.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "common/options.h"
#include "common/print.h"
#include "contract/slot.h"
#include "contract/store.h"
#include "contract/names.h"

namespace {

const char* const kPostStart = kPostSignalStart;
const char* const kPostDone = kPostSignalDone;
const char* const kSmtpDone = kSmtpSignalDone;

const char kDefaultVersion[] = "1 0 0";
// Sleeps are cut into slices this long so that a stop request is seen soon.
const unsigned kSliceMs = 100;

const char kUsage[] =
    "usage: mailsvc COMMAND [OPTIONS]\n"
    "Stand-in POST and SMTP mail services, for tests, demos and rehearsing batch jobs.\n"
    "  install [--view32] [VERSION]\n"
    "                     write the store's \"Version\" value (default \"1 0 0\");\n"
    "                     --view32 (Windows): in the registry's 32-bit view, where\n"
    "                     32-bit services keep their store\n"
    "  show               print the store's header and slots, passwords masked\n"
    "  post               be the POST service: a run on each kick of PostSignalStart\n"
    "  smtp               be the SMTP service: a run every --every seconds\n"
    "  services           be both: on each kick a POST run, then an SMTP run\n"
    "Options of post, smtp and services:\n"
    "  --runs N           stop after N runs (default: run until Ctrl-C)\n"
    "  --work SECONDS     make each POST run take this long (default 0)\n"
    "  --every SECONDS    time between the runs of smtp (default 60)\n"
    "  --create           create the done events, whether or not they exist, where\n"
    "                     the default opens them, and post and services create\n"
    "                     only missing ones\n"
    "A Windows event ends with its last handle: keep the services running until\n"
    "mailwait has ended, or a set it has not yet waited for is lost.\n";

struct ServiceOptions {
  long runs = 0;  // 0: no limit
  long workSeconds = 0;
  long everySeconds = 60;
  bool createDone = false;  // create the done events rather than open them
};

// Control bytes and bytes past ASCII are escaped, so each slot stays on one
// line whatever the definitions file held.
std::string escaped(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Prints why the store could not be opened or read, when the registry
// knows: the line mbxload writes on standard error.
// A message callers match byte for byte, typos included: never reword it.
void printCause(std::ostream& out, const Registry& registry) {
  const std::string cause = registry.lastFailure();
  if (!cause.empty())
    print(out, "mailsvc: %s\n", cause.c_str());
}

// The message for a store that could not be read; on Windows a reader waits
// for a load's lock, which may not be had.
// A message callers match byte for byte, typos included: never reword it.
const char* storeFailureText(StatusCode status) {
  if (status == StoreInUse)
    return "The mail store is in use by another load";
  if (status == StoreLockFailed)
    return "Could not lock the mail store";
  return statusText(status);
}

// One slot of the store as a reader took it: its index, type and text (up
// to the first zero byte).
struct SlotValue {
  int index = 0;
  uint32_t type = 0;
  std::string text;
  bool exactName = false;  // named "M...", not "m..."
};

// What a reader takes from the store under its read, to use once it has let
// go of the store.
struct StoreReading {
  StatusCode status = NotInstalled;  // Success when read whole
  bool stopped = false;              // a stop request ended the read
  std::string version;
  StoreHeader header;
  // The slots below the count that the store holds, in index order. The
  // value names bound the read, not the count: a count far past the slots
  // costs nothing.
  std::vector<SlotValue> slots;

  // The number past the highest slot held: a reader goes no further.
  int32_t end() const { return slots.empty() ? 0 : slots.back().index + 1; }
};

// Reads "Version" and every slot below the count in one read, as the
// services read the store, and lets go of it (and on Windows of the load
// mutex, which the read holds) before returning. Read only: whoever may read
// the store can. `stopping` ends the read at once.
StoreReading readStore(Registry& registry, const std::atomic<bool>* stopping) {
  StoreReading reading;
  {
    const Store::Opening opening = Store::open(registry, StoreAccess::Read);
    reading.status = opening.status;
    if (opening.status != Success)
      return reading;
    Store& store = *opening.store;
    uint32_t type = 0;
    store.readText(kVersionValue, &type, &reading.version);
    reading.header = store.header();
    const int32_t count = reading.header.slotCount;
    const long rc = store.forEachSlot([&](int index, const RegValue& value) {
      if (stopping != nullptr && *stopping) {
        reading.stopped = true;
        return false;
      }
      if (index >= count)
        return true;  // past the count: not one of the store's slots
      SlotValue slot;
      slot.index = index;
      slot.type = value.type;
      if (value.size > 0) {
        const char* data = reinterpret_cast<const char*>(value.data);
        const void* zero = std::memchr(data, 0, value.size);
        slot.text.assign(data,
                         zero != nullptr ? static_cast<const char*>(zero) - data : value.size);
      }
      slot.exactName = value.name[0] == kSlotLetter;
      reading.slots.push_back(std::move(slot));
      return true;
    });
    if (rc != 0)
      reading.status = NotInstalled;
  }
  // A store whose names differ only in case ("m7" beside "M7") gives the
  // slot named as the tools name it.
  std::stable_sort(reading.slots.begin(), reading.slots.end(),
                   [](const SlotValue& a, const SlotValue& b) {
                     return a.index != b.index ? a.index < b.index : a.exactName > b.exactName;
                   });
  reading.slots.erase(std::unique(reading.slots.begin(), reading.slots.end(),
                                  [](const SlotValue& a, const SlotValue& b) {
                                    return a.index == b.index;
                                  }),
                      reading.slots.end());
  return reading;
}

int install(int argc, const char* const argv[], std::ostream& out, Registry& registry) {
  const bool view32 = argc > 2 && std::strcmp(argv[2], "--view32") == 0;
  const int first = view32 ? 3 : 2;
  std::string version;
  for (int i = first; i < argc; ++i) {
    if (i > first)
      version += ' ';
    version += argv[i];
  }
  if (argc <= first)
    version = kDefaultVersion;

  // A message callers match byte for byte, typos included: never reword it.
  const StoreInstall done = installStore(registry, version, view32);
  if (done.openError != 0) {
    print(out, "Could not open the store key - error %ld\n", done.openError);
    return 1;
  }
  if (done.writeError != 0) {
    print(out, "Could not write \"Version\" - error %ld\n", done.writeError);
    return 1;
  }
  if (done.existed)
    print(out, "Store installed: Version \"%s\" (was \"%s\")\n", escaped(version).c_str(),
          escaped(done.old).c_str());
  else
    print(out, "Store installed: Version \"%s\"\n", escaped(version).c_str());
  return 0;
}

// A message callers match byte for byte, typos included: never reword it.
int show(std::ostream& out, Registry& registry) {
  const StoreReading reading = readStore(registry, nullptr);
  if (reading.status != Success) {
    print(out, "%s\n", storeFailureText(reading.status));
    printCause(out, registry);
    return 1;
  }
  const StoreHeader& header = reading.header;
  print(out, "Version \"%s\": major %d, minor %d, %d slots\n", escaped(reading.version).c_str(),
        static_cast<int>(header.major), static_cast<int>(header.minor),
        static_cast<int>(header.slotCount));
  int32_t next = 0;
  for (const SlotValue& slot : reading.slots) {
    for (; next < slot.index; ++next)
      print(out, "%s missing\n", slotName(next).c_str());
    const std::string name = slotName(slot.index);
    if (slot.type != kRegSz)
      print(out, "%s not text (type %u)\n", name.c_str(), static_cast<unsigned>(slot.type));
    else
      print(out, "%s %s\n", name.c_str(), describeSlot(slot.text).c_str());
    next = slot.index + 1;
  }
  if (next < header.slotCount)
    print(out, "The header claims %d slots, the store holds %d\n",
          static_cast<int>(header.slotCount), static_cast<int>(reading.slots.size()));
  return 0;
}

// From now on a stop request sets the flag returned; it may come on another
// thread at any moment, up to the process's very end, so the flag lives
// until then.
const std::atomic<bool>& watchStops(const ServicePlatform& p) {
  static std::atomic<bool> stopping(false);
  stopping = false;
  p.stop.watch([]() { stopping = true; });
  return stopping;
}

// Sleeps `seconds` unless a stop request comes first; true when it slept the
// whole time.
bool sleepUnlessStopped(Clock& clock, long seconds, const std::atomic<bool>& stopping) {
  for (long ms = seconds * 1000; ms > 0; ms -= kSliceMs) {
    if (stopping)
      return false;
    clock.sleep(ms < static_cast<long>(kSliceMs) ? static_cast<unsigned>(ms) : kSliceMs);
  }
  return true;
}

// A message callers match byte for byte, typos included: never reword it.
Opened create(std::ostream& out, Events& events, const char* name, EventRole role) {
  const Opened event = events.createEvent(name, nullptr, ExistingOwner::Anyone, role);
  if (event.handle == nullptr)
    print(out, "Could not create event \"%s\" - error %ld\n", name, event.error);
  return event;
}

// A service may open a done event or create it, whether mailwait made it
// already or not; the stand-in does either, to show that mailwait hears both.
// Opening, the default, makes the event only when it does not exist yet.
// Either way the service keeps it as held, so that a mailwait that made it
// leaves it to the service when it ends.
// A message callers match byte for byte, typos included: never reword it.
EventHandle holdDoneEvent(std::ostream& out, Events& events, const char* name,
                          const ServiceOptions& o) {
  Opened event;
  if (o.createDone) {
    event = create(out, events, name, EventRole::Keeper);
  } else {
    event = events.openEvent(name, EventRole::Keeper);
    if (event.found == Found::Missing) {
      event = events.createEvent(name, nullptr, ExistingOwner::Anyone, EventRole::Keeper);
      if (event.handle == nullptr)  // mailwait may have made it a moment ago
        event = events.openEvent(name, EventRole::Keeper);
    }
    if (event.handle == nullptr)
      print(out, "Could not open or create event \"%s\" - error %ld\n", name, event.error);
  }
  if (event.handle != nullptr && !event.held)
    print(out, "Could not mark event \"%s\" as held - error %ld\n", name, event.error);
  return event.handle;
}

// A message callers match byte for byte, typos included: never reword it.
void set(std::ostream& out, Events& events, EventHandle event, const char* name) {
  long error = 0;
  if (!events.setEvent(event, &error))
    print(out, "Could not set event \"%s\" - error %ld\n", name, error);
}

// A kept done event still holds the set of an earlier run that no mailwait
// took; a run that begins drops it, so that a wait ends with this run's end.
// A message callers match byte for byte, typos included: never reword it.
void clear(std::ostream& out, Events& events, EventHandle event, const char* name) {
  long error = 0;
  if (!events.clear(event, &error))
    print(out, "Could not clear event \"%s\" - error %ld\n", name, error);
}

// A POST run reads the store afresh, as the service would before delivering,
// then works and sets its done event; a stop request ends it at once, with
// the event left unset, since the run did not end. True when it ended.
// A message callers match byte for byte, typos included: never reword it.
bool postRun(std::ostream& out, const ServicePlatform& p, long run, const ServiceOptions& o,
             const std::atomic<bool>& stopping, EventHandle done) {
  const StoreReading reading = readStore(p.registry, &stopping);
  if (reading.stopped) {
    print(out, "POST run %ld stopped\n", run);
    return false;
  }
  if (reading.status != Success) {
    print(out, "POST run %ld: %s\n", run, storeFailureText(reading.status));
    printCause(out, p.registry);
  } else {
    std::string list;
    int mailboxes = 0;
    for (const SlotValue& slot : reading.slots) {
      if (slot.type != kRegSz)
        continue;
      const SlotReading fields = readSlot(slot.text);
      if (fields.kind == 'P' && fields.hasSpec) {
        list += " " + escaped(fields.mailbox);
        ++mailboxes;
      }
    }
    print(out, "POST run %ld: %d mailboxes%s%s\n", run, mailboxes, mailboxes == 0 ? "" : ":",
          list.c_str());
    if (reading.end() < reading.header.slotCount)
      print(out, "POST run %ld: the header claims %d slots, the store holds %d\n", run,
            static_cast<int>(reading.header.slotCount), static_cast<int>(reading.slots.size()));
  }
  if (!sleepUnlessStopped(p.clock, o.workSeconds, stopping)) {
    print(out, "POST run %ld stopped\n", run);
    return false;
  }
  set(out, p.events, done, kPostDone);
  print(out, "POST run %ld done\n", run);
  return true;
}

// A message callers match byte for byte, typos included: never reword it.
void smtpRun(std::ostream& out, Events& events, long run, EventHandle done) {
  set(out, events, done, kSmtpDone);
  print(out, "SMTP run %ld done\n", run);
}

// POST, or POST and SMTP together: a run on each kick. Both done events are
// held for the service's whole life, so that a set made while no mailwait
// holds one is kept for the next, and cleared when a run begins, so that the
// next mailwait's wait ends with the end of a run that began after the kick;
// and the service never waits on them, so it never takes a set meant for
// mailwait.
// A message callers match byte for byte, typos included: never reword it.
int kickedService(std::ostream& out, const ServicePlatform& p, const ServiceOptions& o,
                  bool withSmtp) {
  EventHandle postDone = holdDoneEvent(out, p.events, kPostDone, o);
  EventHandle smtpDone = withSmtp ? holdDoneEvent(out, p.events, kSmtpDone, o) : nullptr;
  // Hosted: held as ours from just after it is made until we end, however
  // we end, and its name goes when we close it unless another POST service
  // holds it too. On POSIX, where the semaphore outlives us, mailkick tells
  // by the hold whether a service still runs, and a kick left by one that
  // was killed is dropped as we take it over.
  EventHandle start = nullptr;
  if (postDone != nullptr && (smtpDone != nullptr || !withSmtp)) {
    const Opened hosted = create(out, p.events, kPostStart, EventRole::Host);
    start = hosted.handle;
    if (start != nullptr && !hosted.held) {
      print(out, "Could not mark event \"%s\" as ours - error %ld\n", kPostStart, hosted.error);
      p.events.close(start);
      start = nullptr;
    }
  }
  int status = 1;
  if (start != nullptr) {
    const std::atomic<bool>& stopping = watchStops(p);
    print(out, "%s waiting for kicks\n", withSmtp ? "POST and SMTP services" : "POST service");
    long run = 0;
    // The wait goes in slices, so that a stop is seen soon; a stop never sets
    // the start event, which another POST service may be waiting on too.
    while ((o.runs == 0 || run < o.runs) && !stopping) {
      if (!p.events.wait(start, kSliceMs))
        continue;
      if (stopping) {
        // The kick is for the POST service: another one that runs beside
        // this one takes it.
        set(out, p.events, start, kPostStart);
        break;
      }
      ++run;
      clear(out, p.events, postDone, kPostDone);
      if (withSmtp)
        clear(out, p.events, smtpDone, kSmtpDone);
      if (!postRun(out, p, run, o, stopping, postDone))
        break;
      if (withSmtp)
        smtpRun(out, p.events, run, smtpDone);
    }
    p.events.close(start);
    print(out, "%s stopped after %ld run%s\n", withSmtp ? "POST and SMTP services" : "POST service",
          run, run == 1 ? "" : "s");
    status = 0;
  }
  if (smtpDone != nullptr)
    p.events.close(smtpDone);
  if (postDone != nullptr)
    p.events.close(postDone);
  return status;
}

// Sets the SMTP done event for a timer's run. Runs that follow no kick keep
// no done event: it is opened to be set and closed again, so that a set that
// no mailwait waits for goes (on Windows with the last handle, on POSIX as
// the set of a semaphore that no running process holds). Where it does not
// exist no mailwait waits, and there is nothing to set, unless --create asks
// to make it.
// A message callers match byte for byte, typos included: never reword it.
void setTimerDone(std::ostream& out, Events& events, const ServiceOptions& o) {
  Opened event;
  if (o.createDone) {
    event = create(out, events, kSmtpDone, EventRole::Setter);
  } else {
    event = events.openEvent(kSmtpDone, EventRole::Setter);
    if (event.found == Found::Missing)
      return;
    if (event.handle == nullptr)
      print(out, "Could not open event \"%s\" - error %ld\n", kSmtpDone, event.error);
  }
  if (event.handle == nullptr)
    return;
  set(out, events, event.handle, kSmtpDone);
  events.close(event.handle);
}

// A message callers match byte for byte, typos included: never reword it.
int smtpService(std::ostream& out, const ServicePlatform& p, const ServiceOptions& o) {
  const std::atomic<bool>& stopping = watchStops(p);
  print(out, "SMTP service running every %ld s\n", o.everySeconds);
  long run = 0;
  while (o.runs == 0 || run < o.runs) {
    if (!sleepUnlessStopped(p.clock, o.everySeconds, stopping) || stopping)
      break;
    setTimerDone(out, p.events, o);
    print(out, "SMTP run %ld done\n", ++run);
  }
  print(out, "SMTP service stopped after %ld run%s\n", run, run == 1 ? "" : "s");
  return 0;
}

enum ServiceOption { RunsOption, WorkOption, EveryOption, CreateOption };
constexpr OptionSpec kServiceOptions[] = {
    {RunsOption, "--runs", nullptr, true},
    {WorkOption, "--work", nullptr, true},
    {EveryOption, "--every", nullptr, true},
    {CreateOption, "--create", nullptr, false},
};

// The options after the command; each value comes apart, as the usage shows.
bool parseServiceOptions(int argc, const char* const argv[], ServiceOptions* o) {
  ArgReader reader(argc - 1, argv + 1, kServiceOptions);
  for (Arg arg = reader.next(); arg.kind != ArgKind::End; arg = reader.next()) {
    if (arg.kind != ArgKind::Option || arg.joined)
      return false;
    bool ok = true;
    switch (arg.option->id) {
      case RunsOption:
        ok = parseWholeNumber(arg.value, 1, LONG_MAX, &o->runs);
        break;
      case WorkOption:
        ok = parseWholeNumber(arg.value, 0, LONG_MAX, &o->workSeconds);
        break;
      case EveryOption:
        ok = parseWholeNumber(arg.value, 1, LONG_MAX, &o->everySeconds);
        break;
      case CreateOption:
        o->createDone = true;
        break;
    }
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

std::string describeSlot(const std::string& text) {
  if (text == "E")
    return "E";
  const char kind = text.empty() ? '\0' : text[0];
  if (std::strchr("PFMLS", kind) == nullptr || kind == '\0')
    return "unknown kind \"" + escaped(text.substr(0, 1)) + "\"";

  // As the services read it.
  const SlotReading slot = readSlot(text);
  std::string line(1, kind);
  line += " mailbox " + escaped(slot.mailbox);
  if (slot.hasUser)
    line += " user " + escaped(slot.user);
  if (slot.hasPassword)
    line += std::string(" password ") + kPasswordMask;
  std::string aliases;
  for (size_t i = 0; i < slot.aliases.size(); ++i)
    aliases += (i > 0 ? "," : "") + slot.aliases[i];
  line += " aliases " + escaped(aliases);
  return line;
}

int runMailsvc(int argc, const char* const argv[], std::ostream& out,
               const ServicePlatform& platform) {
  if (answerInfoOption(argc, argv, out, "mailsvc", kUsage))
    return 0;
  const std::string command = argc >= 2 ? argv[1] : "";
  if (command == "install")
    return install(argc, argv, out, platform.registry);
  if (command == "show" && argc == 2)
    return show(out, platform.registry);

  ServiceOptions options;
  const bool service = command == "post" || command == "smtp" || command == "services";
  if (!service || !parseServiceOptions(argc, argv, &options)) {
    print(out, "%s", kUsage);
    return 2;
  }
  if (command == "smtp")
    return smtpService(out, platform, options);
  return kickedService(out, platform, options, command == "services");
}
