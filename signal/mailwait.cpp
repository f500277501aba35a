#include "mailwait.h"

#include "../common/print.h"
#include "names.h"
#include "timestamp.h"

namespace {

// Gives the services time to start before the done events are made.
const unsigned kStartDelayMs = 30000;

struct Phase {
  const char* event;
  const char* createFailed;
  const char* completed;
};

const Phase kPost = {kPostSignalDone, "Could not create post signal event - error %d\n",
                     "Wait for POST completed at %s\n"};
const Phase kSmtp = {kSmtpSignalDone, "Could not create smtp signal event - error %d\n",
                     "Wait for SMTP completed at %s\n"};

// A fresh stamp for each line, taken as it is printed.
struct Stamp {
  char text[kTimeStampSize];
  explicit Stamp(Clock& clock) { formatTimeStamp(text, clock.utcNow(), clock.baseBias()); }
};

void runPhase(const Phase& phase, std::ostream& out, Events& events, Clock& clock) {
  EventDescriptor* descriptor = nullptr;
  long error = 0;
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
  const EventHandle event = events.createEvent(phase.event, descriptor, &error);
  if (event == nullptr) {
    print(out, phase.createFailed, static_cast<int>(error));
    return;
  }
  events.wait(event);
  print(out, phase.completed, Stamp(clock).text);
  events.close(event);
}

}  // namespace

void runMailwait(int, const char* const[], std::ostream& out, Events& events, Clock& clock) {
  print(out, "Wait for POST/SMTP started at %s\n", Stamp(clock).text);
  clock.sleep(kStartDelayMs);
  // The SMTP phase runs whatever became of the POST phase, and only after its
  // handle is closed: the two done events are never held together.
  runPhase(kPost, out, events, clock);
  runPhase(kSmtp, out, events, clock);
}
