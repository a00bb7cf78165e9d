#pragma once
// The control plane's helper threads for work that splits into independent parts, such as
// checking the signatures of a batch of activity records. One set serves the whole process:
// it is started on first use and kept, as starting threads for every batch costs about as
// much as a part's work.

#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>

namespace quorvel::control::detail {

// One thread per core, at most this many.
inline constexpr std::size_t MAX_CHECKING_THREADS = 16;

class CheckingThreads {
public:
  explicit CheckingThreads(std::size_t count);
  CheckingThreads(const CheckingThreads&) = delete;
  CheckingThreads& operator=(const CheckingThreads&) = delete;
  // Waits for the work handed in so far.
  ~CheckingThreads();

  std::size_t size() const { return count_; }
  // Runs `work` on one of the threads.
  void post(std::function<void()> work);

private:
  std::size_t count_;
  boost::asio::thread_pool pool_;
};

// The process's checking threads, started on the first call; null when they could not be, and
// in a child forked after they started.
CheckingThreads* checking_threads();

} // namespace quorvel::control::detail
