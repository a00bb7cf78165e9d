/*
 * Runs the command line tool's ssh subcommand and makes sense of what it prints. run_ssh_command
 * starts the tool in its own process group, reads both outputs under a time limit and returns the
 * standard output as valid UTF-8; when the tool reports failure, reason_from_error_output draws
 * the error's text from its error output. parse_ssh_status turns the text of a status run into
 * names with their state.
 */
#include "quorvel/desktop/ssh/ssh_command.h"

#include "quorvel/desktop/actions/program_output.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <tuple>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

std::string with_invalid_utf8_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // next_code_point moves the position forward, which is what ends the loop.
    base::append_code_point(out, base::next_code_point(text, at));
  }
  return out;
}

// Ends the tool's whole process group unless the tool ran to its end: after the limit, and
// when the run is stopped (its coroutine is then destroyed at the wait it was in).
class GroupEnder {
public:
  explicit GroupEnder(sys::ChildProcess& child) : child_(child) {}
  ~GroupEnder() {
    if (!finished_) {
      child_.kill_group();
    }
  }
  // A copy would end the group a second time, or while the original still guards it.
  GroupEnder(const GroupEnder&) = delete;
  GroupEnder& operator=(const GroupEnder&) = delete;
  void finished() { finished_ = true; }

private:
  sys::ChildProcess& child_;
  bool finished_ = false;
};

} // namespace

// Joins a report into one line: "Error: no access", "Caused by:" and "file missing" on three lines
// become "no access: file missing". Lines before the first "Error:" are dropped, and when no text
// is found from there on the result is NO_REASON_GIVEN.
std::string reason_from_error_output(std::string_view errors) {
  std::vector<std::string_view> parts;
  bool in_report = false;
  std::size_t start = 0;
  while (start <= errors.size()) {
    std::size_t end = errors.find('\n', start);
    if (end == std::string_view::npos) {
      end = errors.size();
    }
    const std::string_view line = base::trim_white_space(errors.substr(start, end - start));
    start = end + 1;
    if (!in_report) {
      if (line.starts_with("Error:")) {
        in_report = true;
        const std::string_view message = base::trim_white_space(line.substr(6));
        if (!message.empty()) {
          parts.push_back(message);
        }
      }
      continue;
    }
    if (!line.empty() && line != "Caused by:") {
      parts.push_back(line);
    }
  }
  if (parts.empty()) {
    return std::string(NO_REASON_GIVEN);
  }
  std::string reason;
  for (const std::string_view part : parts) {
    if (!reason.empty()) {
      reason += ": ";
    }
    reason += part;
  }
  return reason;
}

asio::awaitable<base::Result<std::string>> run_ssh_command(std::filesystem::path cli,
                                                           std::string word, base::Clock& clock,
                                                           base::Clock::duration limit) {
  using namespace base::awaitable_operators;
  base::Result<sys::ChildProcess> child = sys::ChildProcess::spawn({
      .program = cli.string(),
      .arguments = {"ssh", word},
      .input = sys::StandardInput::Null,
      .grouping = sys::ProcessGrouping::OwnGroup,
  });
  if (!child) {
    co_return std::move(child.error()).context("starting {}", cli.string());
  }
  // Declared after child, so it is destroyed first and can still reach the process on each return
  // below.
  GroupEnder ender(*child);
  std::optional<sys::FileDescriptor> output = child->take_stdout();
  std::optional<sys::FileDescriptor> errors = child->take_stderr();
  if (!output || !errors) {
    co_return base::Error("the command line has no output to read");
  }
  // Both pipes are drained while waiting for the exit, since a tool that fills an unread pipe
  // would stall. The result holds the two texts and the status at index 0, or the clock's end at
  // index 1.
  auto ran = co_await ((read_whole_pipe(std::move(*output)) &&
                        read_whole_pipe(std::move(*errors)) && child->wait()) ||
                       clock.wait_for(limit));
  if (ran.index() == 1) {
    co_return base::Error(std::string(CLI_GAVE_NO_ANSWER), base::ErrorKind::TimedOut);
  }
  auto& [out_text, error_text, status] = std::get<0>(ran);
  if (!status) {
    co_return std::move(status.error());
  }
  // Only a known exit status disarms the ender; the returns above leave it to kill the group.
  ender.finished();
  if (status->code_or_signal() != 0) {
    co_return base::Error(reason_from_error_output(error_text));
  }
  co_return with_invalid_utf8_replaced(out_text);
}

// Takes lines made of two spaces, a name, at least two spaces and a status: "  alpha  allowed"
// gives alpha as Allowed. Lines of another shape or with an unknown status are skipped, so
// unexpected wording yields fewer names rather than an error.
std::vector<SshName> parse_ssh_status(std::string_view output) {
  std::vector<SshName> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      end = output.size();
    }
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (line.size() < 2 || !line.starts_with("  ")) {
      continue;
    }
    const std::string_view rest = line.substr(2);
    const std::size_t gap = rest.find("  ");
    if (gap == std::string_view::npos) {
      continue;
    }
    const std::string_view name = base::trim_white_space(rest.substr(0, gap));
    const std::string_view status = base::trim_white_space(rest.substr(gap + 2));
    std::optional<SshNameStatus> kind;
    if (status == "allowed") {
      kind = SshNameStatus::Allowed;
    } else if (status.starts_with("new")) {
      // Only the start is compared, so words that follow it do not matter.
      kind = SshNameStatus::New;
    } else if (status.starts_with("no rule")) {
      kind = SshNameStatus::NoRule;
    }
    if (kind) {
      names.push_back({std::string(name), *kind});
    }
  }
  return names;
}

} // namespace quorvel::desktop
