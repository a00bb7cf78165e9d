#pragma once
// A counting limit that tasks wait on: at most a fixed number of permits are out at once, and a
// task that wants one while all are out waits, first come first served, until one comes back.
// A permit goes back when it is dropped. Any thread may take and drop permits.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>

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

private:
  friend class Permit;
  Permits(boost::asio::any_io_executor executor, std::size_t count)
      : count_(count), out_(std::move(executor), count) {}
  void give_back();

  const std::size_t count_;
  // Each permit out is one item in the channel; a full channel makes takers wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> out_;
};

} // namespace quorvel::base
