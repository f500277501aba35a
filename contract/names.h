#pragma once

// The events shared with the mail services, named exactly so in the
// system-wide name space. The POST service creates the start event while it
// runs; mailwait creates the done events, which the services set at the end
// of each run.
inline constexpr char kPostSignalStart[] = "PostSignalStart";
inline constexpr char kPostSignalDone[] = "PostSignalDone";
inline constexpr char kSmtpSignalDone[] = "SmtpSignalDone";
