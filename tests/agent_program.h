#pragma once
// `quorveld` of this build as people run it beside the suite's control plane: a command that
// runs to its end, and `quorveld run` serving a state folder as a child process, its log read
// while it runs, stopped as a service manager stops it.

#include "control_plane_fixture.h"

#include "quorvel/agent/service/agent_service.h"
#include "quorvel/agent/serving/serve.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {

inline std::string agent_program() {
  return built("quorveld/quorveld");
}

struct AgentRan {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs `quorveld --state-dir STATE ARGS...` as the machine `name` until it ends.
inline AgentRan run_agent_command(const std::filesystem::path& state, std::vector<std::string> args,
                                  std::string_view name = "nas") {
  args.insert(args.begin(), {agent_program(), "--state-dir", state.string()});
  Program program(args, {fmt::format("QUORVEL_DEVICE_NAME={}", name)});
  AgentRan ran;
  ran.status = program.wait_at_most(PROGRAM_LIMIT);
  program.out().wait_for_end();
  program.err().wait_for_end();
  ran.out = program.out().text();
  ran.err = program.err().text();
  return ran;
}

// How often `text` occurs in `in`.
inline std::size_t occurrences(std::string_view in, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = in.find(text); at != std::string_view::npos;
       at = in.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// The runtime's line for tasks that a stop abandoned, which the running agents' logs show.
inline constexpr std::string_view ABANDONED_TASKS = "did not stop in time and are abandoned";
// The agent's own log filter, and the runtime's warnings beside it.
inline constexpr std::string_view AGENT_LOG_FILTER =
    "SPDLOG_LEVEL=error,quorveld=info,quorvel_mesh=warn,quorvel::runtime=warn";

// `quorveld run` of a state folder, with HOME at `home` and no service manager to tell. It
// prints its start-up lines on standard output and logs into its log file, with the runtime's
// warnings beside the agent's usual lines. With a `launcher`, that program runs first and is given
// the agent's program and arguments to run.
class RunningAgent {
public:
  RunningAgent(const std::filesystem::path& state, const std::filesystem::path& home,
               const std::vector<std::string>& launcher = {})
      : log_file_(agent::agent_log_file(state)),
        program_(launched(launcher, {agent_program(), "--state-dir", state.string(), "run"}),
                 {"NOTIFY_SOCKET=", "HOME=" + home.string(), std::string(AGENT_LOG_FILTER),
                  "QUORVEL_AGENT_DIR=" + state.string(), path_with_agent()}) {}

  // Waits until the pass's start-up lines were printed `passes` times in all; false when they
  // were not within a hung program's limit.
  bool serving(std::size_t passes = 1) {
    return eventually(
        [&] { return occurrences(printed(), agent::TRUSTED_PEERS_LINE.substr(0, 15)) >= passes; });
  }
  // Waits until the log holds `text` `count` times in all.
  bool logged(std::string_view text, std::size_t count = 1) {
    return eventually([&] { return occurrences(log(), text) >= count; });
  }
  // What it printed so far: its start-up lines, and its errors.
  std::string printed() { return program_.out().text() + program_.err().text(); }
  std::string log() const {
    std::ifstream in(log_file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Sends it `number`: SIGSTOP holds it as a machine that stops answering, SIGCONT lets it go on.
  void signal(int number) { program_.signal(number); }

  // Stops it as a service manager does: its exit status within the agent's bounded stop, none
  // when it still runs then.
  std::optional<int> stop() {
    program_.signal(SIGTERM);
    return program_.wait_at_most(agent::STOP_LIMIT + std::chrono::seconds(1));
  }

private:
  // The commands it runs find this build's `quorveld` first, as an installed one is found on a
  // machine, and with QUORVEL_AGENT_DIR they reach this agent's folder rather than the system's.
  static std::string path_with_agent() {
    const char* path = std::getenv("PATH");
    return fmt::format("PATH={}:{}", std::filesystem::path(agent_program()).parent_path().string(),
                       path == nullptr ? "/usr/bin:/bin" : path);
  }

  static std::vector<std::string> launched(std::vector<std::string> launcher,
                                           const std::vector<std::string>& command) {
    launcher.insert(launcher.end(), command.begin(), command.end());
    return launcher;
  }

  static bool eventually(const std::function<bool()>& holds) {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::filesystem::path log_file_;
  Program program_;
};

} // namespace quorvel::control::e2e
