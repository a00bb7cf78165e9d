#include "activity/checking_threads.h"

#include "quorvel/sys/process_id.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

namespace quorvel::control::detail {

CheckingThreads::CheckingThreads(std::size_t count) : count_(count), pool_(count) {}

CheckingThreads::~CheckingThreads() {
  pool_.join();
}

void CheckingThreads::post(std::function<void()> work) {
  boost::asio::post(pool_, std::move(work));
}

CheckingThreads* checking_threads() {
  // A child forked after the threads started has none of them: work posted there would never
  // run, and whoever waits for it would wait for ever.
  static const std::uint32_t owner = sys::current_process_id();
  static const std::unique_ptr<CheckingThreads> threads = []() -> std::unique_ptr<CheckingThreads> {
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    try {
      return std::make_unique<CheckingThreads>(std::min(cores, MAX_CHECKING_THREADS));
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  return sys::current_process_id() == owner ? threads.get() : nullptr;
}

} // namespace quorvel::control::detail
