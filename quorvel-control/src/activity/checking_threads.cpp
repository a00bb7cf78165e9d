#include "activity/checking_threads.h"

#include <boost/asio/post.hpp>

#include <algorithm>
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
  static const std::unique_ptr<CheckingThreads> threads = []() -> std::unique_ptr<CheckingThreads> {
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
    try {
      return std::make_unique<CheckingThreads>(std::min(cores, MAX_CHECKING_THREADS));
    } catch (const std::system_error&) {
      return nullptr;
    }
  }();
  return threads.get();
}

} // namespace quorvel::control::detail
