#include "tools/mailsvc/mailsvc.h"

#include <atomic>
#include <climits>
#include <mutex>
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
const char kMask[] = "********";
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
    "                     the default opens them and creates only missing ones\n"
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
void printCause(std::ostream& out, const Registry& registry) {
  const std::string cause = registry.lastFailure();
  if (!cause.empty())
    print(out, "mailsvc: %s\n", cause.c_str());
}

// The message for a store that could not be read; on Windows a reader waits
// for a load's lock, which may not be had.
const char* storeFailureText(StatusCode status) {
  if (status == StoreInUse)
    return "The mail store is in use by another load";
  if (status == StoreLockFailed)
    return "Could not lock the mail store";
  return statusText(status);
}

// The mailbox names of the store's mailbox slots, or the store's failure.
// Read only, as the services read it: whoever may read the store can.
StatusCode readMailboxes(Registry& registry, std::vector<std::string>* names) {
  const Store::Opening opening = Store::open(registry, StoreAccess::Read);
  if (opening.status != Success)
    return opening.status;
  Store& store = *opening.store;
  for (int32_t i = 0; i < store.header().slotCount; ++i) {
    uint32_t type = 0;
    std::string text;
    const std::string name = slotName(i);
    if (store.readText(name.c_str(), &type, &text) != 0 || type != kRegSz)
      continue;
    const SlotReading slot = readSlot(text);
    if (slot.kind == 'P' && slot.hasSpec)
      names->push_back(slot.mailbox);
  }
  return Success;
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

int show(std::ostream& out, Registry& registry) {
  const Store::Opening opening = Store::open(registry, StoreAccess::Read);
  if (opening.status != Success) {
    print(out, "%s\n", storeFailureText(opening.status));
    printCause(out, registry);
    return 1;
  }
  Store& store = *opening.store;
  uint32_t type = 0;
  std::string version;
  store.readText(kVersionValue, &type, &version);
  print(out, "Version \"%s\": major %d, minor %d, %d slots\n", escaped(version).c_str(),
        static_cast<int>(store.header().major), static_cast<int>(store.header().minor),
        static_cast<int>(store.header().slotCount));
  for (int32_t i = 0; i < store.header().slotCount; ++i) {
    const std::string name = slotName(i);
    std::string text;
    const long rc = store.readText(name.c_str(), &type, &text);
    if (rc == kErrorFileNotFound)
      print(out, "%s missing\n", name.c_str());
    else if (rc != 0)
      print(out, "%s unreadable - error %ld\n", name.c_str(), rc);
    else if (type != kRegSz)
      print(out, "%s not text (type %u)\n", name.c_str(), static_cast<unsigned>(type));
    else
      print(out, "%s %s\n", name.c_str(), describeSlot(text).c_str());
  }
  return 0;
}

// What a stop request touches. It may come on another thread at any moment,
// up to the process's very end, so it lives until then.
struct StopState {
  std::atomic<bool> stopping{false};
  std::mutex lock;
  EventHandle wake = nullptr;  // set on a stop, to end the wait for a kick
};

StopState& watchStops(const ServicePlatform& p) {
  static StopState watched;
  StopState* state = &watched;
  {
    std::lock_guard<std::mutex> hold(state->lock);
    state->stopping = false;
    state->wake = nullptr;
  }
  Events* events = &p.events;
  p.stop.watch([state, events]() {
    std::lock_guard<std::mutex> hold(state->lock);
    state->stopping = true;
    long error = 0;
    if (state->wake != nullptr)
      events->setEvent(state->wake, &error);
  });
  return *state;
}

// Sleeps `seconds` unless a stop request comes first.
void sleepUnlessStopped(Clock& clock, long seconds, const std::atomic<bool>& stopping) {
  for (long ms = seconds * 1000; ms > 0 && !stopping; ms -= kSliceMs)
    clock.sleep(ms < static_cast<long>(kSliceMs) ? static_cast<unsigned>(ms) : kSliceMs);
}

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

void set(std::ostream& out, Events& events, EventHandle event, const char* name) {
  long error = 0;
  if (!events.setEvent(event, &error))
    print(out, "Could not set event \"%s\" - error %ld\n", name, error);
}

// A POST run reads the store afresh, as the service would before delivering.
void postRun(std::ostream& out, const ServicePlatform& p, long run, const ServiceOptions& o,
             const std::atomic<bool>& stopping, EventHandle done) {
  std::vector<std::string> names;
  const StatusCode status = readMailboxes(p.registry, &names);
  if (status != Success) {
    print(out, "POST run %ld: %s\n", run, storeFailureText(status));
    printCause(out, p.registry);
  } else {
    std::string list;
    for (const std::string& name : names)
      list += " " + escaped(name);
    print(out, "POST run %ld: %d mailboxes%s%s\n", run, static_cast<int>(names.size()),
          names.empty() ? "" : ":", list.c_str());
  }
  sleepUnlessStopped(p.clock, o.workSeconds, stopping);
  set(out, p.events, done, kPostDone);
  print(out, "POST run %ld done\n", run);
}

void smtpRun(std::ostream& out, Events& events, long run, EventHandle done) {
  set(out, events, done, kSmtpDone);
  print(out, "SMTP run %ld done\n", run);
}

// POST, or POST and SMTP together: a run on each kick. Both done events are
// held for the service's whole life, so a set made while no mailwait holds
// one is kept for the next; and the service never waits on them, so it never
// takes a set meant for mailwait.
int kickedService(std::ostream& out, const ServicePlatform& p, const ServiceOptions& o,
                  bool withSmtp) {
  EventHandle postDone = holdDoneEvent(out, p.events, kPostDone, o);
  EventHandle smtpDone = withSmtp ? holdDoneEvent(out, p.events, kSmtpDone, o) : nullptr;
  // Hosted: held as ours from just after it is made until we end, however
  // we end, and its name goes when we close it. On POSIX, where the
  // semaphore outlives us, mailkick tells by the hold whether a service
  // still runs.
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
    StopState& stop = watchStops(p);
    {
      std::lock_guard<std::mutex> hold(stop.lock);
      stop.wake = start;
    }
    const std::atomic<bool>& stopping = stop.stopping;
    print(out, "%s waiting for kicks\n", withSmtp ? "POST and SMTP services" : "POST service");
    long run = 0;
    while (o.runs == 0 || run < o.runs) {
      p.events.wait(start, std::nullopt);
      if (stopping)
        break;
      ++run;
      postRun(out, p, run, o, stopping, postDone);
      if (withSmtp)
        smtpRun(out, p.events, run, smtpDone);
    }
    {
      std::lock_guard<std::mutex> hold(stop.lock);
      stop.wake = nullptr;
    }
    // Its name goes with it: a POSIX semaphore would outlive us.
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

int smtpService(std::ostream& out, const ServicePlatform& p, const ServiceOptions& o) {
  EventHandle done = holdDoneEvent(out, p.events, kSmtpDone, o);
  if (done == nullptr)
    return 1;
  const std::atomic<bool>& stopping = watchStops(p).stopping;
  print(out, "SMTP service running every %ld s\n", o.everySeconds);
  long run = 0;
  while (o.runs == 0 || run < o.runs) {
    sleepUnlessStopped(p.clock, o.everySeconds, stopping);
    if (stopping)
      break;
    smtpRun(out, p.events, ++run, done);
  }
  p.events.close(done);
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
    line += std::string(" password ") + kMask;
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
