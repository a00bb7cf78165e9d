/*
 * Runs the agent's program and turns the outcome into a result. Every run goes through
 * run_agent_program, which collects the exit status and both outputs; its callers differ in how
 * they judge them. run_agent_command goes by the exit code, query_agent_service by whether the
 * printed status can be read. read_local_agent adds whether the state folder exists.
 */
#include "quorvel/desktop/agent/agent_command.h"

#include "quorvel/desktop/actions/program_output.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/utf8_text.h"

#include <system_error>
#include <tuple>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::string_view SERVICE_WORD = "service";
constexpr std::string_view STATUS_WORD = "status";

struct AgentProgramRun {
  sys::ExitStatus status;
  std::string output;
  std::string errors;
};

// Runs `program --system <arguments…>` to its end. The child handle kills the program's group
// when this coroutine is destroyed before the program was reaped.
asio::awaitable<base::Result<AgentProgramRun>>
run_agent_program(const std::filesystem::path& program, std::vector<std::string> arguments,
                  std::string input = {}) {
  using namespace base::awaitable_operators;
  arguments.insert(arguments.begin(), std::string(AGENT_SYSTEM_FLAG));
  base::Result<sys::ChildProcess> child = sys::ChildProcess::spawn({
      .program = program.string(),
      .arguments = std::move(arguments),
      .input = input.empty() ? sys::StandardInput::Null : sys::StandardInput::Pipe,
      .grouping = sys::ProcessGrouping::OwnGroup,
  });
  if (!child) {
    co_return std::move(child.error()).context("running {}", program.string());
  }
  std::optional<sys::FileDescriptor> output = child->take_stdout();
  std::optional<sys::FileDescriptor> errors = child->take_stderr();
  if (!output || !errors) {
    co_return base::Error("its outputs were not captured").context("running {}", program.string());
  }
  if (!input.empty()) {
    std::optional<sys::FileDescriptor> given = child->take_stdin();
    if (!given) {
      co_return base::Error("its input was not given").context("running {}", program.string());
    }
    // A program that ends without reading its input is judged by its exit code alone.
    (void)write_whole_pipe(std::move(*given), std::move(input));
  }
  // Both outputs are read while the program is waited for: a program that fills a pipe nobody
  // reads blocks and never ends, so waiting first could hang.
  auto [out_text, error_text, status] = co_await (
      read_whole_pipe(std::move(*output)) && read_whole_pipe(std::move(*errors)) && child->wait());
  if (!status) {
    co_return std::move(status.error()).context("running {}", program.string());
  }
  // Invalid UTF-8 is replaced here, so the status parser and the error texts get valid text
  // whatever the program prints.
  co_return AgentProgramRun{*status, base::replace_invalid_utf8(std::move(out_text)),
                            base::replace_invalid_utf8(std::move(error_text))};
}

} // namespace

asio::awaitable<base::Result<std::string>> run_agent_command(std::filesystem::path program,
                                                             std::vector<std::string> arguments,
                                                             std::string input) {
  base::Result<AgentProgramRun> run =
      co_await run_agent_program(program, std::move(arguments), std::move(input));
  if (!run) {
    co_return std::move(run.error());
  }
  // An end by signal is a failure just as a non-zero exit code is. What was printed to the output
  // until then is dropped, and the reason comes from the error output alone.
  if (run->status.code_or_signal() != 0) {
    co_return base::Error(agent_failure_reason(run->errors));
  }
  co_return std::move(run->output);
}

asio::awaitable<base::Result<ServiceState>> query_agent_service(std::filesystem::path program) {
  std::vector<std::string> arguments{std::string(SERVICE_WORD), std::string(STATUS_WORD)};
  base::Result<AgentProgramRun> run = co_await run_agent_program(program, std::move(arguments));
  if (!run) {
    co_return std::move(run.error());
  }
  // The exit status is not consulted: a readable status line wins even when the program ended with
  // an error code or also printed errors.
  base::Result<ServiceState> state = parse_service_status(run->output);
  if (state) {
    co_return *state;
  }
  if (!run->errors.empty()) {
    co_return base::Error(agent_failure_reason(run->errors));
  }
  // The errors are empty at this point, so this yields the AGENT_GAVE_NO_REASON text, which
  // becomes the context of the missing status.
  const std::string no_reason = agent_failure_reason(run->errors);
  co_return base::Error(std::string(AGENT_GAVE_NO_STATUS)).context("{}", no_reason);
}

asio::awaitable<base::Result<LocalAgent>> read_local_agent(std::filesystem::path program,
                                                           std::filesystem::path state_folder) {
  base::Result<ServiceState> service = co_await query_agent_service(std::move(program));
  if (!service) {
    co_return std::move(service.error());
  }
  std::error_code failed;
  // The overload with an error code does not throw: a folder that is missing or cannot be examined
  // counts as absent, and the service state is still returned.
  const bool is_folder = std::filesystem::is_directory(state_folder, failed);
  co_return LocalAgent{*service, is_folder && !failed};
}

} // namespace quorvel::desktop
