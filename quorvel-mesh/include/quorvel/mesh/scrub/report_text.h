#pragma once
// A problem report as the text a person sees and saves, "Quorvel problem report, format 1":
// its short fields cut down to a safe set of characters, everything else scrubbed.

#include "quorvel/mesh/scrub/scrubber.h"

#include "quorvel/mesh/report/crash.h"

#include <string>

namespace quorvel::mesh::scrub {

// The text of `crash`, scrubbed with `scrubber`. Never fails: when the scrubber fails, the text
// leaves the message, log, system version and graphics out. A failure meanwhile on this thread
// records no report.
std::string scrubbed_report_text(const report::Crash& crash, Scrubber& scrubber);

// The text, unguarded: a broken invariant in the scrubber unwinds out of it.
std::string render_problem_report(const report::Crash& crash, Scrubber& scrubber);

} // namespace quorvel::mesh::scrub
