/*
 * Installs, starts, stops, removes and describes systemd services through unit files in
 * host.unit_folder and calls to systemctl in the system scope. Whether a service is installed is
 * judged by its unit file, while its state comes from "systemctl show". All calls go through one
 * wrapper that turns a nonzero exit into an error. Stopping is a request followed by repeated
 * looks at the state, and removal stops every named service before it deletes the first file.
 */
#include "quorvel/net/install/services/system_units.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using base::Result;

std::string unit_name(std::string_view name) {
  std::string unit(name);
  unit += ".service";
  return unit;
}

fs::path unit_path(const UnitHost& host, std::string_view name) {
  return host.unit_folder / unit_name(name);
}

// Runs `systemctl` with `arguments`; a failed run says what systemctl said.
Result<std::string> systemctl(const UnitHost& host, const std::vector<std::string>& arguments) {
  auto outcome = host.control.systemctl(sys::ServiceScope::System, arguments);
  if (!outcome) {
    return outcome.error();
  }
  if (outcome->status != 0) {
    // The message is taken from the error output, then from the normal output, and last from the
    // exit status, so it is not left blank.
    std::string said(proto::trim_white_space(outcome->errors));
    if (said.empty()) {
      said = proto::trim_white_space(outcome->output);
    }
    if (said.empty()) {
      said = fmt::format("it ended with status {}", outcome->status);
    }
    return base::Error(fmt::format("systemctl {}: {}", fmt::join(arguments, " "), said));
  }
  return std::move(outcome->output);
}

struct UnitState {
  std::string load;
  std::string active;
};

// Reads the "Key=value" lines by name, so their order does not matter. With "LoadState=loaded" and
// "ActiveState=active" the fields are "loaded" and "active"; a property that is not printed leaves
// its field empty.
Result<UnitState> unit_state(const UnitHost& host, std::string_view name) {
  auto shown = systemctl(host, {"show", "-p", "LoadState", "-p", "ActiveState", unit_name(name)});
  if (!shown) {
    return shown.error();
  }
  UnitState state;
  std::string_view rest = *shown;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = proto::trim_white_space(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "LoadState") {
      state.load = value;
    } else if (key == "ActiveState") {
      state.active = value;
    }
  }
  return state;
}

Result<bool> has_stopped(const UnitHost& host, std::string_view name) {
  auto state = unit_state(host, name);
  if (!state) {
    return state.error();
  }
  const std::string_view shown = sys::service_state_name(state->load, state->active);
  // A service systemd does not know counts as stopped, so a unit file it has not loaded yet does
  // not hold up a stop.
  return shown == sys::SERVICE_STOPPED || shown == sys::SERVICE_NOT_INSTALLED;
}

Result<void> stop_one(const UnitHost& host, std::string_view name) {
  auto stopped = has_stopped(host, name);
  if (!stopped) {
    return stopped.error();
  }
  if (*stopped) {
    return {};
  }
  // A refused request (a service already stopping) is judged by the looks that follow.
  (void)systemctl(host, {"stop", unit_name(name)});
  // The state is looked at up to STOP_LOOKS times with a pause after each look that finds it still
  // up. A state that cannot be read ends the wait at once with that error.
  for (int look = 0; look < STOP_LOOKS; ++look) {
    stopped = has_stopped(host, name);
    if (!stopped) {
      return stopped.error();
    }
    if (*stopped) {
      return {};
    }
    host.sleep(STOP_LOOK_PAUSE);
  }
  return base::Error(std::string(SERVICE_DOES_NOT_STOP), base::ErrorKind::TimedOut);
}

} // namespace

bool is_service_installed(const UnitHost& host, std::string_view name) {
  std::error_code code;
  // The link itself is looked at, not its target, so a unit file that is a dangling link still
  // counts as installed.
  return fs::exists(fs::symlink_status(unit_path(host, name), code));
}

// The order matters: systemd reads the new file at daemon-reload, and enable then works on that
// definition. Enabling arranges the start at boot but does not start the service now.
Result<void> create_or_update_service(const UnitHost& host, const sys::ServiceDefinition& service) {
  auto written = sys::write_service_unit(host.unit_folder, service, sys::ServiceScope::System);
  if (!written) {
    return std::move(written).context("creating the service").error();
  }
  if (auto loaded = systemctl(host, {"daemon-reload"}); !loaded) {
    return std::move(loaded).context("creating the service").error();
  }
  if (auto enabled = systemctl(host, {"enable", unit_name(service.name)}); !enabled) {
    return std::move(enabled).context("creating the service").error();
  }
  return {};
}

Result<void> start_service(const UnitHost& host, std::string_view name) {
  if (auto started = systemctl(host, {"start", unit_name(name)}); !started) {
    return started.error();
  }
  return {};
}

// Services are stopped in the order given, and names without a unit file are passed over. The
// first failure ends the run, leaving the earlier ones stopped.
Result<void> stop_services(const UnitHost& host, const std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    if (!is_service_installed(host, name)) {
      continue;
    }
    if (auto stopped = stop_one(host, name); !stopped) {
      return std::move(stopped).context(STOPPING_SERVICE, name);
    }
  }
  return {};
}

Result<void> remove_services(const UnitHost& host, const std::vector<std::string_view>& names) {
  // If one service does not stop, nothing is disabled or deleted.
  if (auto stopped = stop_services(host, names); !stopped) {
    return stopped;
  }
  bool removed = false;
  for (std::string_view name : names) {
    if (!is_service_installed(host, name)) {
      continue;
    }
    // Disabling comes before the deletion because systemctl reads the unit file's install section
    // to find the links to take away.
    if (auto disabled = systemctl(host, {"disable", unit_name(name)}); !disabled) {
      return disabled.error();
    }
    std::error_code code;
    // remove also returns false when the file is already gone; only a set code is a failure.
    if (!fs::remove(unit_path(host, name), code) && code) {
      return base::error_from_code(code).context("removing {}", unit_path(host, name).string());
    }
    removed = true;
  }
  // One reload after the loop makes systemd forget all the deleted units, and none is needed when
  // no file was deleted.
  if (removed) {
    if (auto loaded = systemctl(host, {"daemon-reload"}); !loaded) {
      return loaded.error();
    }
  }
  return {};
}

std::string service_state_text(const UnitHost& host, std::string_view name) {
  if (!is_service_installed(host, name)) {
    return std::string(sys::SERVICE_NOT_INSTALLED);
  }
  auto state = unit_state(host, name);
  if (!state) {
    // A failed query comes back as its error text in place of a state name, so callers that
    // compare the result must expect other strings.
    return state.error().chain_text();
  }
  return std::string(sys::service_state_name(state->load, state->active));
}

} // namespace quorvel::net
