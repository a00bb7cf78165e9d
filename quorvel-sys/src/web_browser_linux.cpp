#include "quorvel/sys/web_browser.h"

#include "handed_descriptors.h"

#include "quorvel/base/system_error.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ; // NOLINT(readability-redundant-declaration)

namespace quorvel::sys {

namespace {

base::Result<void> start_unwatched(std::string program, std::string_view target) {
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  detail::close_unhanded_on_spawn(actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int code = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) {
    return base::error_from_errno(code).context("starting {}", program);
  }
  // Nobody waits for the browser; the thread only keeps it from lingering as a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::ok();
}

} // namespace

base::Result<void> open_in_web_browser(std::string_view address) {
  const char* named = std::getenv(std::string(BROWSER_VARIABLE).c_str());
  return start_unwatched(named != nullptr && *named != '\0' ? named : std::string(DESKTOP_OPENER),
                         address);
}

base::Result<void> open_with_desktop_opener(std::string_view target) {
  return start_unwatched(std::string(DESKTOP_OPENER), target);
}

} // namespace quorvel::sys
