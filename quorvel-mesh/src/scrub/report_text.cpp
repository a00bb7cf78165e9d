/*
 * Turns a crash record into the plain text of a problem report. Short fields pass through
 * clean_report_field, while the system version, graphics, message and log go through one shared
 * scrubber, so a value it labels in the message keeps that label in the log. The outer function
 * guards the rendering: if it throws, a second pass runs on a copy of the record without the
 * scrubbed texts.
 */
#include "quorvel/mesh/scrub/report_text.h"

#include "quorvel/mesh/scrub/log_line.h"

#include "quorvel/mesh/report/report_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace quorvel::mesh::scrub {
namespace {

constexpr std::string_view LEFT_OUT = "(left out: it could not be scrubbed)";

// Labels are padded to 15 columns, the width by which the lines of a long message are indented
// below.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<15}{}\n", label, value);
}

// Text with any character outside this small ASCII set is replaced as a whole by "other", not
// cleaned in part.
std::string doing_text(const std::optional<std::string>& doing) {
  if (!doing) {
    return "unknown";
  }
  const bool plain = std::all_of(doing->begin(), doing->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '_';
  });
  return plain ? *doing : "other";
}

// Minutes and seconds are dropped: 5400 gives "1970-01-01 01:00 UTC".
std::string hour_text(std::uint64_t at) {
  using namespace std::chrono;
  const sys_seconds when{seconds(static_cast<std::int64_t>(at))};
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const auto hour = duration_cast<hours>(when - day).count();
  return fmt::format("{:04}-{:02}-{:02} {:02}:00 UTC", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hour);
}

// A last line without a newline counts too, so "a\nb" and "a\nb\n" both give 2.
std::size_t line_count(std::string_view log) {
  if (log.empty()) {
    return 0;
  }
  std::size_t count = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  return log.ends_with('\n') ? count : count + 1;
}

} // namespace

std::string render_problem_report(const report::Crash& crash, Scrubber& scrubber) {
  using report::clean_report_field;
  const bool app = crash.program == "app";
  std::string out = "Quorvel problem report, format 1\n\n";
  line(out, "Program:", clean_report_field(crash.program));
  // The programs record their whole version text, which names the build already.
  std::string version = clean_report_field(crash.version);
  // The build is added only when the version text does not already end with it, or it would appear
  // twice.
  if (const std::string build = fmt::format(" (build {})", crash.build);
      !version.ends_with(build)) {
    version += build;
  }
  line(out, "Version:", version);
  line(out,
       "System:", clean_report_field(crash.os) + " " + scrub_log_line(scrubber, crash.os_version));
  line(out, "Architecture:", clean_report_field(crash.arch));
  if (app) {
    line(out, "Graphics:", crash.gpu ? scrub_log_line(scrubber, *crash.gpu) : "unknown");
  }
  line(out, app ? "Page:" : "Task:", doing_text(crash.doing));
  line(out, "Thread:", clean_report_field(crash.thread));
  line(out, "When:", hour_text(crash.at));
  line(out, "Where:", clean_report_field(crash.location));
  std::string message = scrub_log_text(scrubber, crash.message);
  // The step of 16 passes the newline and the 15 spaces just inserted, so the search goes on in
  // the message's own text.
  for (std::size_t at = 0; (at = message.find('\n', at)) != std::string::npos; at += 16) {
    message.insert(at + 1, 15, ' ');
  }
  line(out, "What failed:", message);
  out += "\nStack, in Quorvel's own code:\n";
  if (crash.stack.empty()) {
    out += "  (none)\n";
  }
  for (const std::string& frame : crash.stack) {
    out += "  " + clean_report_field(frame) + "\n";
  }
  out += fmt::format("\nThe last {} lines of the {} log, with names, addresses and keys taken "
                     "out:\n",
                     line_count(crash.log), clean_report_field(crash.program));
  out += scrub_log_text(scrubber, crash.log);
  out += '\n';
  return out;
}

std::string scrubbed_report_text(const report::Crash& crash, Scrubber& scrubber) {
  std::optional<std::string> text;
  {
    // Lives for the first rendering only; the block ends it before the fallback starts.
    const report::RenderingReport rendering;
    try {
      text = render_problem_report(crash, scrubber);
    } catch (...) {
      // A broken invariant inside the scrubber: the text goes out without what it scrubs.
    }
  }
  if (text) {
    return std::move(*text);
  }
  // The record is const, so the fallback edits a copy. An empty log is reported as 0 lines and a
  // reset gpu as "unknown".
  report::Crash plain = crash;
  plain.message = std::string(LEFT_OUT);
  plain.log.clear();
  plain.os_version.clear();
  plain.gpu.reset();
  // The first scrubber may have stopped halfway through a change, so the fallback does not use it
  // again.
  Scrubber fresh;
  return render_problem_report(plain, fresh);
}

} // namespace quorvel::mesh::scrub
