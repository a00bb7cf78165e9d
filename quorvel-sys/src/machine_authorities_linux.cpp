#include "quorvel/sys/machine_authorities.h"

#include "handed_descriptors.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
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

// Where the link `link` points, from the links' folder.
std::optional<fs::path> link_target(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) {
    return std::nullopt;
  }
  return (target.is_absolute() ? target : link.parent_path() / target).lexically_normal();
}

bool dangles(const fs::path& link) {
  std::error_code error;
  return !fs::exists(link, error) && !error;
}

// The links of `where`'s files that went, and then the hash links to those links: nobody
// else's link is touched, and none that still leads to a file.
base::Result<void> remove_dangling_links(const AuthorityFolder& where) {
  if (where.links.empty()) {
    return base::ok();
  }
  const fs::path folder = where.folder.lexically_normal();
  std::vector<fs::path> removed;
  for (const bool to_files : {true, false}) {
    std::vector<fs::path> going;
    std::error_code error;
    for (fs::directory_iterator entry(where.links, error), end; !error && entry != end;
         entry.increment(error)) {
      std::error_code kind;
      if (!entry->is_symlink(kind) || !dangles(entry->path())) {
        continue;
      }
      const std::optional<fs::path> target = link_target(entry->path());
      if (!target) {
        continue;
      }
      const bool ours = to_files
                            ? target->parent_path() == folder
                            : std::find(removed.begin(), removed.end(), *target) != removed.end();
      if (ours) {
        going.push_back(entry->path().lexically_normal());
      }
    }
    for (const fs::path& link : going) {
      std::error_code failed;
      fs::remove(link, failed);
      if (failed) {
        return base::error_from_errno(failed.value()).context("removing {}", link.string());
      }
      removed.push_back(link);
    }
  }
  return base::ok();
}

} // namespace

AuthorityFolder AuthorityFolder::machine() {
  return {"/usr/local/share/ca-certificates", "update-ca-certificates", "/etc/ssl/certs"};
}

AuthorityFolder AuthorityFolder::network_server() {
  return {"/usr/local/share/ca-certificates/quorvel-net", "/usr/sbin/update-ca-certificates",
          "/etc/ssl/certs"};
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
  if (names.empty()) {
    return base::ok();
  }
  if (auto unlinked = remove_dangling_links(where); !unlinked) {
    return unlinked;
  }
  if (where.update_command.empty()) {
    return base::ok();
  }
  return run_update(where.update_command);
}

} // namespace quorvel::sys
