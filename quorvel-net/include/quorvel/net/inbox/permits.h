#pragma once
// A counting limit on messages waiting in the owner's inbox: a sender takes a permit before
// each message and the owner drops it as soon as it takes the message, so that one caller has
// at most a fixed number of messages waiting and a fast sender waits for a slow owner. Any
// thread may drop a permit.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace quorvel::net {

// A caller's messages that may wait in the owner's inbox at once.
inline constexpr std::size_t CALLER_PERMITS = 4;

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
  boost::asio::awaitable<base::Result<Permit>> take();
  // A permit when one is free now.
  std::optional<Permit> try_take();

private:
  friend class Permit;
  Permits(boost::asio::any_io_executor executor, std::size_t count)
      : out_(std::move(executor), count) {}
  void give_back();

  // Each permit out is one item in the channel; a full channel makes takers wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> out_;
};

} // namespace quorvel::net
