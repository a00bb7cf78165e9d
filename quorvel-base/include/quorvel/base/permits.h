#pragma once
// A counting limit that tasks wait on: at most a fixed number of permits are out at once, and a
// task that wants one while all are out waits, first come first served, until one comes back.
// A permit goes back when it is dropped. Any thread may take and drop permits.
//
// Where the permits guard shared state, a short look at it that never waits may skip the queue
// while no permit is out (`read_when_free`): such looks run side by side on any threads, and a
// taker has its permit only once the looks under way have ended.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>

namespace quorvel::base {

class Permits;

// One permit out of a `Permits`; dropping it gives it back.
class Permit {
public:
  Permit() = default;
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { give_back(); }

  bool is_held() const { return limit_ != nullptr; }
  void give_back();

private:
  friend class Permits;
  explicit Permit(std::shared_ptr<Permits> limit) : limit_(std::move(limit)) {}
  std::shared_ptr<Permits> limit_;
};

class Permits : public std::enable_shared_from_this<Permits> {
public:
  static std::shared_ptr<Permits> create(boost::asio::any_io_executor executor, std::size_t count) {
    return std::shared_ptr<Permits>(new Permits(std::move(executor), count));
  }

  // A permit, waiting while all are out. Fails with kind Cancelled when cancelled first.
  boost::asio::awaitable<Result<Permit>> take();
  // A permit when one is free now.
  std::optional<Permit> try_take();
  std::size_t count() const { return count_; }

  // Runs `read()` at once on the calling thread while no permit is out, and gives what it
  // returned; none, without running it, while one is. No permit is had while it runs, so it
  // sees nothing a holder changes; it must not wait, as every taker waits for it.
  template <class Read>
  auto read_when_free(Read read) -> std::optional<std::invoke_result_t<Read&>> {
    std::shared_lock looking(readers_);
    if (out_count_.load(std::memory_order_acquire) != 0) {
      return std::nullopt;
    }
    return read();
  }

private:
  friend class Permit;
  Permits(boost::asio::any_io_executor executor, std::size_t count)
      : count_(count), out_(std::move(executor), count) {}
  void give_back();
  // Counts the permit just had, and waits for the looks under way.
  Permit had();

  const std::size_t count_;
  // Each permit out is one item in the channel; a full channel makes takers wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> out_;
  // The permits out, counted up once a taker has its item in the channel and down before an
  // item leaves it: never more than the channel holds, so a look that finds none out comes
  // before every holder's change and after every earlier holder's.
  std::atomic<std::size_t> out_count_{0};
  // Held shared by each look, and for a moment alone by each taker once counted.
  std::shared_mutex readers_;
};

} // namespace quorvel::base
