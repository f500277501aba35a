#pragma once

// The events shared with the mail services, named exactly so in the
// system-wide name space. The POST service creates the start event while it
// runs; mailwait creates the done events, which the services set at the end
// of each run.
//
// Each platform's events layer makes the system's object name from these:
// on Windows "Global\" and the name, the global name space where a service
// in session 0 sees the bare name and a user's console, in a session of its
// own, reaches it only so; on POSIX the named semaphore "/" and the name.
// Messages show the names as they are here.
inline constexpr char kPostSignalStart[] = "PostSignalStart";
inline constexpr char kPostSignalDone[] = "PostSignalDone";
inline constexpr char kSmtpSignalDone[] = "SmtpSignalDone";
