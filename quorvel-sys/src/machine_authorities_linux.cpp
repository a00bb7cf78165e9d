#include "quorvel/sys/machine_authorities.h"

#include "handed_descriptors.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

// A name recorded in a state file names one file directly in the folder, nothing else.
bool is_plain_file_name(const std::string& name) {
  const fs::path path(name);
  return !name.empty() && path.filename() == path && name != "." && name != "..";
}

base::Result<void> run_update(const std::string& command) {
  std::string program = command;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  detail::close_unhanded_on_spawn(actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int code = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) {
    return base::error_from_errno(code).context(fmt::runtime(STORE_UPDATE_FAILED), command);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return base::error_from_errno(errno).context(fmt::runtime(STORE_UPDATE_FAILED), command);
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return base::ok();
  }
  const std::string how = WIFEXITED(status)
                              ? fmt::format("{} (exit status {})", command, WEXITSTATUS(status))
                              : fmt::format("{} (signal {})", command, WTERMSIG(status));
  return base::Error(fmt::format(fmt::runtime(STORE_UPDATE_FAILED), how), base::ErrorKind::Other);
}

} // namespace

AuthorityFolder AuthorityFolder::machine() {
  return {"/usr/local/share/ca-certificates", "update-ca-certificates"};
}

AuthorityFolder AuthorityFolder::network_server() {
  return {"/usr/local/share/ca-certificates/quorvel-net", "/usr/sbin/update-ca-certificates"};
}

std::optional<std::string> network_authority_file(std::string_view thumbprint) {
  if (thumbprint.size() != 40) {
    return std::nullopt;
  }
  std::string name = "quorvel-";
  for (char c : thumbprint) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    name += base::ascii_lower(c);
  }
  return name + ".crt";
}

base::Result<std::size_t> remove_every_authority_in(const AuthorityFolder& where) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(where.folder, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    return base::error_from_errno(error.value()).context("reading {}", where.folder.string());
  }
  if (auto removed = remove_machine_authorities(where, names); !removed) {
    return std::move(removed.error());
  }
  return names.size();
}

base::Result<void> remove_machine_authorities(const AuthorityFolder& where,
                                              std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (!is_plain_file_name(name)) {
      return base::Error(fmt::format(fmt::runtime(NOT_AN_AUTHORITY_FILE), name),
                         base::ErrorKind::InvalidData);
    }
  }
  for (const std::string& name : names) {
    const fs::path path = where.folder / name;
    std::error_code error;
    fs::remove(path, error);
    if (error) {
      return base::error_from_errno(error.value()).context("removing {}", path.string());
    }
  }
  if (names.empty() || where.update_command.empty()) {
    return base::ok();
  }
  return run_update(where.update_command);
}

} // namespace quorvel::sys
