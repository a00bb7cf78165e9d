#include "hash_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::crypto::detail {
namespace {

struct Job {
  void (*work)(const void*, std::size_t);
  const void* context;
  std::size_t parts;
  std::atomic<std::size_t> next{0};

  void run_parts_left() {
    for (std::size_t part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) {
      work(context, part);
    }
  }
};

class HashHelpers {
public:
  explicit HashHelpers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break; // fewer helpers; the caller takes what they would have
      }
    }
  }
  HashHelpers(const HashHelpers&) = delete;
  HashHelpers& operator=(const HashHelpers&) = delete;
  ~HashHelpers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // Runs the job with the helpers; false, with nothing run, when another job has them now.
  bool run(Job& job) {
    if (threads_.empty() || busy_.exchange(true, std::memory_order_acquire)) {
      return false;
    }
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.run_parts_left();
    {
      std::lock_guard lock(mu_);
      job_ = nullptr;
    }
    // No helper takes the job from here on: wait for the ones that did, whose parts' results
    // the release of their count makes visible here.
    for (std::size_t left = active_.load(std::memory_order_acquire); left != 0;
         left = active_.load(std::memory_order_acquire)) {
      active_.wait(left, std::memory_order_acquire);
    }
    busy_.store(false, std::memory_order_release);
    return true;
  }

private:
  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
      if (stopping_) {
        return;
      }
      seen = generation_;
      Job* job = job_;
      // Counted under mu_, before run() can clear job_ and start waiting.
      active_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      job->run_parts_left();
      // The job may be gone once the count reaches zero; the count itself stays.
      if (active_.fetch_sub(1, std::memory_order_release) == 1) {
        active_.notify_all();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  // Guarded by mu_: the job being spread (null between jobs), a count of jobs handed out, and
  // whether the helpers are to end.
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  // Helpers working on the current job.
  std::atomic<std::size_t> active_{0};
  // Whether a caller is spreading a job now.
  std::atomic<bool> busy_{false};
  std::vector<std::thread> threads_;
};

HashHelpers& hash_helpers() {
  static HashHelpers helpers(std::min<std::size_t>(
      MAX_HASH_HELPERS, std::max(1U, std::thread::hardware_concurrency()) - 1));
  return helpers;
}

} // namespace

void run_parts(std::size_t parts, void (*work)(const void* context, std::size_t part),
               const void* context) {
  Job job{work, context, parts};
  if (parts < 2 || !hash_helpers().run(job)) {
    job.run_parts_left();
  }
}

} // namespace quorvel::crypto::detail
