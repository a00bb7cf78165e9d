#include "quorvel/sys/open_file_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace quorvel::sys {
namespace {

// The kernel's own ceiling, which an unlimited hard limit stands for.
rlim_t kernel_ceiling() {
  std::uint64_t most = 1 << 20;
  std::ifstream("/proc/sys/fs/nr_open") >> most;
  return static_cast<rlim_t>(most);
}

// The limit before it was raised; set once at start, read by children after a fork.
rlimit starting_limit{};
bool limit_raised = false;

} // namespace

std::uint64_t raise_open_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 0;
  }
  const rlim_t ceiling = files.rlim_max == RLIM_INFINITY ? kernel_ceiling() : files.rlim_max;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < ceiling) {
    rlimit raised = files;
    raised.rlim_cur = ceiling;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      starting_limit = files;
      limit_raised = true;
      files = raised;
    }
  }
  return files.rlim_cur;
}

void give_child_the_starting_open_file_limit() noexcept {
  if (limit_raised) {
    (void)::setrlimit(RLIMIT_NOFILE, &starting_limit);
  }
}

} // namespace quorvel::sys
