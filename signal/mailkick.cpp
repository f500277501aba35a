#include "mailkick.h"

#include "../common/options.h"
#include "../common/print.h"
#include "../contract/names.h"

namespace {

const unsigned kKickDelayMs = 5000;

const char kUsage[] =
    "usage: mailkick\n"
    "       mailkick --help | --version\n"
    "Tells the running POST service to start a run now, 5 seconds after it starts.\n"
    "  --help     print this text\n"
    "  --version  print the program's version\n";

}  // namespace

void runMailkick(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock) {
  if (answerInfoOption(argc, argv, out, "mailkick", kUsage))
    return;
  clock.sleep(kKickDelayMs);
  long error = 0;
  // The start event exists exactly while the POST service runs.
  const EventHandle event = events.openEvent(kPostSignalStart, &error);
  if (event == nullptr) {
    if (error == kErrorNoSuchEvent)
      print(out, "The POST service is not currently running\n");
    else
      print(out, "Failed to create event with %d\n", static_cast<int>(error));
    return;
  }
  // On POSIX a semaphore outlives a service that was killed: one whose
  // creator is known to be gone is no running service, and is left unset.
  if (events.creatorGone(kPostSignalStart)) {
    print(out, "The POST service is not currently running\n");
    events.close(event);
    return;
  }
  if (events.setEvent(event, &error))
    print(out, "Kicked post service\n");
  else
    print(out, "Failed to kick post with %d\n", static_cast<int>(error));
  events.close(event);
}
