#include "mailkick.h"

#include "../common/print.h"
#include "names.h"

namespace {

const unsigned kKickDelayMs = 5000;

}  // namespace

void runMailkick(int, const char* const[], std::ostream& out, Events& events, Clock& clock) {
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
  if (events.setEvent(event, &error))
    print(out, "Kicked post service\n");
  else
    print(out, "Failed to kick post with %d\n", static_cast<int>(error));
  events.close(event);
}
