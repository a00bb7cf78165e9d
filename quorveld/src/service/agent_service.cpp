#include "quorvel/agent/service/agent_service.h"

#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/sys/program_run.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Result;

std::string unit_file_name() {
  // Appended rather than `+`: g++ 12 warns wrongly about `string + literal` here (-O1).
  std::string name(AGENT_SERVICE_NAME);
  name += ".service";
  return name;
}

// A failed call, as the step that made it and what systemctl said.
Result<sys::CommandOutcome> call(const ServiceHost& host, sys::ServiceScope scope,
                                 const std::vector<std::string>& arguments, std::string_view step) {
  auto outcome = host.control.systemctl(scope, arguments);
  if (!outcome) {
    return std::move(outcome).context("{}", step);
  }
  if (outcome->status != 0) {
    std::string said(proto::trim_white_space(outcome->errors));
    if (said.empty()) {
      said = fmt::format("systemctl ended with status {}", outcome->status);
    }
    return base::Error(said).context("{}", step);
  }
  return outcome;
}

} // namespace

fs::path agent_log_file(const fs::path& state_folder) {
  return state_folder / "logs" / "agent.log";
}

sys::ServiceDefinition agent_service_definition(const fs::path& program,
                                                const fs::path& state_folder,
                                                std::uint64_t detach_grace) {
  return {.name = std::string(AGENT_SERVICE_NAME),
          .description = std::string(AGENT_SERVICE_DESCRIPTION),
          .program = program,
          .arguments = {"--state-dir", state_folder.string(), "service-run", "--detach-grace",
                        std::to_string(detach_grace)},
          // Each command's own cgroup, which ends its whole tree.
          .delegates_cgroups = true};
}

Result<std::string> create_agent_service(const fs::path& program, const fs::path& state_folder,
                                         std::uint64_t detach_grace, sys::ServiceScope scope,
                                         const ServiceHost& host) {
  auto unit = sys::write_service_unit(
      host.unit_folder, agent_service_definition(program, state_folder, detach_grace), scope);
  if (!unit) {
    return std::move(unit).context("creating the service").error();
  }
  if (auto loaded = call(host, scope, {"daemon-reload"}, "creating the service"); !loaded) {
    return loaded.error();
  }
  if (auto started =
          call(host, scope, {"enable", "--now", unit_file_name()}, "starting the service");
      !started) {
    return started.error();
  }
  return fmt::format("installed and started {}\nlog: {}", AGENT_SERVICE_NAME,
                     agent_log_file(state_folder).string());
}

Result<std::string> uninstall_agent_service(sys::ServiceScope scope, const ServiceHost& host) {
  const fs::path unit = host.unit_folder / unit_file_name();
  std::error_code code;
  if (!fs::exists(fs::symlink_status(unit, code))) {
    return base::Error(fmt::format("{} is not installed or not accessible: {} does not exist",
                                   AGENT_SERVICE_NAME, unit.string()),
                       base::ErrorKind::NotFound);
  }
  // Stopping waits for the service to end, within systemd's own stop time.
  if (auto stopped =
          call(host, scope, {"disable", "--now", unit_file_name()}, "stopping the service");
      !stopped) {
    return stopped.error();
  }
  if (!fs::remove(unit, code) && code) {
    return base::error_from_code(code).context("removing {}", unit.string());
  }
  if (auto loaded = call(host, scope, {"daemon-reload"}, "removing the service"); !loaded) {
    return loaded.error();
  }
  return fmt::format("stopped and removed {}", AGENT_SERVICE_NAME);
}

Result<std::string> query_agent_service(sys::ServiceScope scope, const ServiceHost& host) {
  std::error_code code;
  if (!fs::exists(fs::symlink_status(host.unit_folder / unit_file_name(), code))) {
    return fmt::format("{}: not installed", AGENT_SERVICE_NAME);
  }
  auto outcome = host.control.systemctl(scope, {"is-active", unit_file_name()});
  if (!outcome) {
    return outcome.error();
  }
  // `is-active` ends with a non-zero status for every state but active, and says which; the
  // unit file is there, so systemd knows it.
  const std::string_view name =
      sys::service_state_name("loaded", proto::trim_white_space(outcome->output));
  return fmt::format("{}: {}", AGENT_SERVICE_NAME, name);
}

std::optional<std::string> ensure_network_helper(const std::filesystem::path& own_program) {
  const std::filesystem::path helper = own_program.parent_path() / NETWORK_HELPER_PROGRAM;
  std::error_code code;
  if (!std::filesystem::is_regular_file(helper, code)) {
    return std::nullopt;
  }
  auto ran = sys::run_program(helper, {"update", "--or-install"});
  if (!ran) {
    return fmt::format(NETWORK_HELPER_NOTE, ran.error().chain_text());
  }
  if (ran->status == 0) {
    return std::nullopt;
  }
  const std::string reason = replace_invalid_utf8(std::move(ran->errors));
  return fmt::format(NETWORK_HELPER_NOTE, proto::trim_white_space(reason));
}

} // namespace quorvel::agent
