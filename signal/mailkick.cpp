#include "signal/mailkick.h"

#include "common/options.h"
#include "common/print.h"
#include "contract/names.h"

namespace {

const unsigned kKickDelayMs = 5000;

const char kUsage[] =
    "usage: mailkick\n"
    "       mailkick -h | --help | --version\n"
    "Tells the running POST service to start a run now, 5 seconds after it starts.\n"
    "  -h, --help  print this text\n"
    "  --version   print the program's version\n";

}  // namespace

void runMailkick(int argc, const char* const argv[], std::ostream& out, Events& events,
                 Clock& clock, std::ostream* diagnostics, HelpStyle style) {
  if (answerInfoOption(argc, argv, out, "mailkick", kUsage, style))
    return;
  // Every other argument is ignored; one that looks like an option is named,
  // since a mistyped option would otherwise go unnoticed.
  ArgReader reader(argc, argv);
  for (Arg arg = reader.next(); arg.kind != ArgKind::End && diagnostics != nullptr;
       arg = reader.next()) {
    if (arg.kind == ArgKind::Unknown && !isInfoOption(arg.name, style))
      print(*diagnostics, "mailkick: unknown option \"%s\" ignored\n", arg.name);
  }
  clock.sleep(kKickDelayMs);
  // The start event exists exactly while the POST service runs; a POSIX
  // semaphore outlives a service that was killed, and no one holds it then.
  const Opened start = events.openEvent(kPostSignalStart, EventRole::Setter);
  // A message callers match byte for byte, typos included: never reword it.
  if (start.found == Found::Missing || start.found == Found::Unheld) {
    print(out, "The POST service is not currently running\n");
  } else if (start.handle == nullptr) {
    print(out, "Failed to create event with %d\n", static_cast<int>(start.error));
  } else {
    long error = 0;
    if (events.setEvent(start.handle, &error))
      print(out, "Kicked post service\n");
    else
      print(out, "Failed to kick post with %d\n", static_cast<int>(error));
  }
  if (start.handle != nullptr)
    events.close(start.handle);
}
