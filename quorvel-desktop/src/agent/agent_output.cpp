/*
 * Reads the text the agent's program prints: a service state from the first line of its output,
 * and a reason joined into one line from its error output. When the text says nothing usable, both
 * fall back to a fixed message.
 */
#include "quorvel/desktop/agent/agent_output.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <charconv>
#include <optional>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr std::string_view ERROR_PREFIX = "Error:";
constexpr std::string_view CAUSES_HEADING = "Caused by:";

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The `<=` lets the piece after the last newline through even when it is empty: "a\n" gives "a"
  // and "", and an empty text gives one empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.push_back(base::trim_white_space(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The text of a numbered cause ("0: access denied"): a 32-bit unsigned decimal, an optional
// "+" before it, then ": " and the text. None for any other line.
std::optional<std::string_view> numbered_cause(std::string_view line) {
  std::string_view digits = line;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  const std::size_t colon = digits.find(": ");
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  const char* end = digits.data() + colon;
  const auto [stopped, failed] = std::from_chars(digits.data(), end, number);
  // Everything before the colon has to be the number: "disk full: retry" and "12a: retry" are
  // turned down, and so is 4294967296, which does not fit 32 bits.
  if (failed != std::errc{} || stopped != end) {
    return std::nullopt;
  }
  return digits.substr(colon + 2);
}

} // namespace

base::Result<ServiceState> parse_service_status(std::string_view output) {
  const auto no_status = [] {
    return base::Error(std::string(AGENT_GAVE_NO_STATUS));
  };
  if (output.empty()) {
    return no_status();
  }
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const std::size_t separator = line.find(": ");
  if (separator == std::string_view::npos) {
    return no_status();
  }
  const std::string state = base::lower_case(base::trim_white_space(line.substr(separator + 2)));
  if (state.empty()) {
    return no_status();
  }
  // This has to come before the cut below, which would leave only "not" and so end as Installed.
  if (state.starts_with("not installed")) {
    return ServiceState::NotInstalled;
  }
  // "Agent: Running (pid 12)" has become "running (pid 12)" by now and is cut to "running". A word
  // that is neither of the two below, such as "stopped", gives Installed.
  const std::string_view word = std::string_view(state).substr(0, state.find_first_of(", ("));
  if (word == "running" || word == "active") {
    return ServiceState::Running;
  }
  return ServiceState::Installed;
}

std::string agent_failure_reason(std::string_view errors) {
  const std::vector<std::string_view> lines = trimmed_lines(errors);
  std::size_t at = 0;
  while (at < lines.size() && !lines[at].starts_with(ERROR_PREFIX)) {
    ++at;
  }
  if (at == lines.size()) {
    // No line starts with the prefix, so the last line that is not empty serves as the reason.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (!line->empty()) {
        return std::string(*line);
      }
    }
    return std::string(AGENT_GAVE_NO_REASON);
  }
  std::string_view first = lines[at];
  while (first.starts_with(ERROR_PREFIX)) {
    first = base::trim_white_space(first.substr(ERROR_PREFIX.size()));
  }
  std::string reason(first);
  // The lines "Error: cannot start", "Caused by:" and "0: access denied" become "cannot start:
  // access denied"; a line without a number is joined whole.
  for (++at; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    if (line.empty() || line == CAUSES_HEADING) {
      continue;
    }
    reason += ": ";
    reason += numbered_cause(line).value_or(line);
  }
  return reason;
}

} // namespace quorvel::desktop
