#include "signal/mailwait.h"

#include <optional>

#include "common/options.h"
#include "common/print.h"
#include "contract/names.h"
#include "signal/timestamp.h"

namespace {

// Gives the services time to start before the done events are made.
const unsigned kStartDelayMs = 30000;

// A day: long enough for any run, short enough that a typo is caught.
const long kMaxTimeoutSeconds = 86400;

const char kUsage[] =
    "usage: mailwait [-t SECONDS | --timeout SECONDS]\n"
    "       mailwait -h | --help | --version\n"
    "Waits until the POST service and then the SMTP service signal the end of a run.\n"
    "  -t, --timeout SECONDS  give up each of the two waits after SECONDS, 1 to 86400\n"
    "  -h, --help             print this text\n"
    "  --version              print the program's version\n";

struct Phase {
  const char* event;
  const char* createFailed;
  const char* completed;
  const char* timedOut;
};

// A message callers match byte for byte, typos included: never reword it.
const Phase kPost = {kPostSignalDone, "Could not create post signal event - error %d\n",
                     "Wait for POST completed at %s\n", "Wait for POST timed out at %s\n"};
const Phase kSmtp = {kSmtpSignalDone, "Could not create smtp signal event - error %d\n",
                     "Wait for SMTP completed at %s\n", "Wait for SMTP timed out at %s\n"};

// What the command line asks for. A time limit of 0 means none.
struct Request {
  bool valid = true;
  unsigned long timeoutMs = 0;
};

constexpr OptionSpec kOptions[] = {{0, "--timeout", "-t", true}};

// Reads --timeout/-t SECONDS (also --timeout=SECONDS, and -tSECONDS when a
// digit follows the -t, as getopt takes it; the last one given counts) and
// ignores every other argument, naming on `diagnostics` each one that looks
// like an option but is none, since a mistyped option would otherwise go
// unnoticed. A bad value is reported with the usage and makes the request
// invalid.
Request parseArguments(int argc, const char* const argv[], std::ostream& out,
                       std::ostream* diagnostics, HelpStyle style) {
  Request request;
  ArgReader reader(argc, argv, kOptions);
  for (Arg arg = reader.next(); arg.kind != ArgKind::End; arg = reader.next()) {
    if (arg.kind == ArgKind::Operand)
      continue;
    if (arg.kind == ArgKind::Unknown) {
      if (!isInfoOption(arg.name, style) && diagnostics != nullptr)
        print(*diagnostics, "mailwait: unknown option \"%s\" ignored\n", arg.name);
      continue;
    }
    long seconds = 0;
    if (arg.kind == ArgKind::MissingValue) {
      print(out, "Option %s needs a value\n", arg.name);
    } else if (parseWholeNumber(arg.value, 1, kMaxTimeoutSeconds, &seconds)) {
      request.timeoutMs = static_cast<unsigned long>(seconds) * 1000;
      continue;
    } else {
      print(out, "Bad value \"%s\" for option %s: give whole seconds from 1 to 86400\n",
            arg.value, arg.name);
    }
    print(out, "%s", kUsage);
    request.valid = false;
    return request;
  }
  return request;
}

// A fresh stamp for each line, taken as it is printed.
struct Stamp {
  char text[kTimeStampSize];
  explicit Stamp(Clock& clock) { formatTimeStamp(text, clock.utcNow(), clock.baseBias()); }
};

void runPhase(const Phase& phase, unsigned long timeoutMs, std::ostream& out, Events& events,
              Clock& clock) {
  EventDescriptor* descriptor = nullptr;
  long error = 0;
  // A message callers match byte for byte, typos included: never reword it.
  switch (events.buildDescriptor(&descriptor, &error)) {
    case DescriptorStep::None:
      break;
    case DescriptorStep::Memory:
      print(out, "Could not get memory for local descriptor - error %d\n", static_cast<int>(error));
      return;
    case DescriptorStep::Initialise:
      print(out, "Could not initiliase security descriptor - error %d\n", static_cast<int>(error));
      return;
    case DescriptorStep::AccessList:
      print(out, "Could not build security descriptor - error %d\n", static_cast<int>(error));
      return;
  }
  // An event that already exists comes back as it is, a pending set included.
  // Held as a Waiter's: another mailwait that made the event leaves it to
  // this one when it ends; without the hold the wait goes on all the same.
  const Opened done =
      events.createEvent(phase.event, descriptor, ExistingOwner::Trusted, EventRole::Waiter);
  if (done.handle == nullptr) {
    print(out, phase.createFailed, static_cast<int>(done.error));
    return;
  }
  std::optional<unsigned long> limit;
  if (timeoutMs != 0)
    limit = timeoutMs;
  // An untimed wait ends with the set; its failure is not examined.
  const bool set = events.wait(done.handle, limit);
  print(out, set || !limit ? phase.completed : phase.timedOut, Stamp(clock).text);
  // The event goes with this wait unless someone else holds it.
  events.close(done.handle);
}

}  // namespace

void runMailwait(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock, std::ostream* diagnostics, HelpStyle style) {
  if (answerInfoOption(argc, argv, out, "mailwait", kUsage, style))
    return;
  const Request request = parseArguments(argc, argv, out, diagnostics, style);
  if (!request.valid)
    return;
  // A message callers match byte for byte, typos included: never reword it.
  print(out, "Wait for POST/SMTP started at %s\n", Stamp(clock).text);
  clock.sleep(kStartDelayMs);
  // The SMTP phase runs whatever became of the POST phase, and only after its
  // handle is closed: the two done events are never held together.
  runPhase(kPost, request.timeoutMs, out, events, clock);
  runPhase(kSmtp, request.timeoutMs, out, events, clock);
}
