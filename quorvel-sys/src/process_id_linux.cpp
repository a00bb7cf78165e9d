#include "quorvel/sys/process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace quorvel::sys {
namespace {

std::atomic<std::uint64_t> forks_seen{0};

} // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t current_user_id() {
  return static_cast<std::uint32_t>(::getuid());
}

bool runs_as_root() {
  return ::geteuid() == 0;
}

std::uint64_t fork_generation() {
  // Registered once, before the first answer: every fork after it is counted in the child,
  // where only the forking thread goes on, so the relaxed counter needs no more order.
  static const bool registered = [] {
    (void)::pthread_atfork(nullptr, nullptr,
                           [] { forks_seen.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return forks_seen.load(std::memory_order_relaxed);
}

} // namespace quorvel::sys
