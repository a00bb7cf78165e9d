/*
 * Decides where each program keeps its state and makes such a folder private to its owner.
 * find_state_folder tries the flag, then the program's environment variable, then a system or
 * per-user folder chosen by mode and program; it only builds a path and does not look at the disk.
 * create_private_folder is the part that changes the file system.
 */
#include "quorvel/sys/state_folder.h"

#include "quorvel/base/system_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::sys {
namespace {

using base::Error;
using base::error_from_code;
using base::error_from_errno;
using base::ErrorKind;
using base::ok;
using base::Result;

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, as the XDG base directory rules have it.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

} // namespace

std::optional<std::filesystem::path> user_data_folder() {
  if (auto data_home = env_path("XDG_DATA_HOME")) {
    return *data_home;
  }
  // The XDG default: HOME=/home/user gives /home/user/.local/share.
  if (auto home = env_path("HOME")) {
    return *home / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_folder() {
  if (auto config_home = env_path("XDG_CONFIG_HOME")) {
    return *config_home;
  }
  if (auto home = env_path("HOME")) {
    return *home / ".config";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> service_folder(Program program) {
  switch (program) {
  case Program::Agent:
    return "/var/lib/quorveld";
  case Program::Network:
    return "/var/lib/quorvel-network";
  case Program::Net:
    return "/var/lib/quorvel-net";
  case Program::Helper:
    return "/var/lib/quorvel-helper";
  // These have no system folder of their own. find_state_folder places them under /var/lib/Quorvel
  // when they run as a service, for example /var/lib/Quorvel/relay.
  case Program::Desktop:
  case Program::Control:
  case Program::Relay:
    return std::nullopt;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so the
  // compiler can warn when a new Program is not handled.
  return std::nullopt;
}

std::string_view state_folder_name(Program program) {
  switch (program) {
  case Program::Desktop:
    return "desktop";
  case Program::Agent:
    return "agent";
  case Program::Control:
    return "control";
  case Program::Relay:
    return "relay";
  case Program::Network:
    return "network";
  case Program::Net:
    return "net";
  case Program::Helper:
    return "helper";
  }
  return "unknown";
}

std::string_view state_folder_variable(Program program) {
  switch (program) {
  case Program::Desktop:
    return "QUORVEL_DESKTOP_DIR";
  case Program::Agent:
    return "QUORVEL_AGENT_DIR";
  case Program::Control:
    return "QUORVEL_CONTROL_DIR";
  case Program::Relay:
    return "QUORVEL_RELAY_DIR";
  // An empty name makes find_state_folder skip the environment, so for these programs only the
  // flag can move the folder.
  case Program::Network:
  case Program::Net:
  case Program::Helper:
    return {};
  }
  return {};
}

Result<std::filesystem::path> find_state_folder(Program program, RunMode mode,
                                                const std::optional<std::filesystem::path>& flag) {
  // An empty flag counts as not given. The flag and the variable name the whole folder: no program
  // name is added to them.
  if (flag && !flag->empty()) {
    return *flag;
  }
  if (std::string_view variable = state_folder_variable(program); !variable.empty()) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    if (auto overridden = env_path(std::string(variable).c_str())) {
      return *overridden;
    }
  }
  std::filesystem::path quorvel_part =
      std::filesystem::path("Quorvel") / state_folder_name(program);
  // Network, Net and Helper use a system folder in whatever mode they run.
  bool system_wide = mode == RunMode::Service || program == Program::Network ||
                     program == Program::Net || program == Program::Helper;
  if (system_wide) {
    if (auto own = service_folder(program)) {
      return *own;
    }
    return std::filesystem::path("/var/lib") / quorvel_part;
  }
  if (auto data = user_data_folder()) {
    return *data / quorvel_part;
  }
  return Error("neither XDG_DATA_HOME nor HOME is set", ErrorKind::NotFound)
      .context("finding the state folder of {}", state_folder_name(program));
}

Result<void> create_private_folder(const std::filesystem::path& folder) {
  std::error_code code;
  // Missing parents are made with the default rights; only the last folder is restricted to its
  // owner.
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), code);
    if (code) {
      return error_from_code(code).context("creating {}", folder.parent_path().string());
    }
  }
  // An entry that exists is accepted here and examined below, so calling this again for the same
  // folder succeeds.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return error_from_errno(errno).context("creating {}", folder.string());
  }
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) {
    return error_from_errno(errno).context("reading the rights of {}", folder.string());
  }
  // mkdir gives EEXIST for a plain file too, and this is where that case is caught.
  if (!S_ISDIR(info.st_mode)) {
    return Error("it is not a folder", ErrorKind::AlreadyExists)
        .context("creating {}", folder.string());
  }
  // An existing folder may have any rights, so the actual ones are compared. A folder at 0755 is
  // brought to 0700; one already at 0700 skips chmod, which would fail for a process that does not
  // own it.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return error_from_errno(errno).context("restricting {}", folder.string());
  }
  return ok();
}

} // namespace quorvel::sys
