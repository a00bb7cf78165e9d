#pragma once
// The start of every connection to the network helper's pipe: the caller introduces itself
// within 10 seconds with its version and role, and learns the version both will speak.
//
//     caller                         helper
//     Introduction {version, role} ->
//                                  <- Version {the caller's own, or 3 when it speaks another}
//
// A caller of another version is told 3 and then disconnected, so that a newer one can come
// back with it. Nothing is written to a caller that does not introduce itself or takes a role
// it may not have.

#include "quorvel/ip/pipes/net_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::net {

inline constexpr std::chrono::seconds INTRODUCTION_TIME_LIMIT{10};

inline constexpr std::string_view CALLER_SAYS_NOTHING = "the caller says nothing";
inline constexpr std::string_view CALLER_DOES_NOT_SAY_WHO = "the caller does not say who it is";
inline constexpr std::string_view ONLY_SERVICE_IS_CLIENT =
    "only the network service may connect as the client";
inline constexpr std::string_view CALLER_HAS_ANOTHER_VERSION = "the caller has another version";
// The session's writing failed; the writing error is its cause.
inline constexpr std::string_view CALLER_DOES_NOT_READ = "the caller does not read";

inline constexpr std::uint32_t ROOT_USER = 0;

// Whether a caller of this account may take the role Client, which exchanges packets and sets
// the exit: root, or the network service's own account. Other accounts that may connect get
// only the role Machine.
bool may_take_client(std::uint32_t uid, std::optional<std::uint32_t> service_user);

struct IntroductionOutcome {
  // Written and flushed at once, before anything else reaches the caller.
  std::optional<ip::NetReply> answer;
  // The caller's introduction, or the error that ends the connection (after the answer).
  base::Result<ip::NetHello> hello;
};

// Judges the first frame a caller sent, or the failure of reading it.
IntroductionOutcome accept_introduction(base::Result<ip::NetInboundItem> first,
                                        bool client_allowed);

// Reads the caller's first frame within `INTRODUCTION_TIME_LIMIT` and writes the answer.
// Fails with kind TimedOut "the caller says nothing", with the texts above, with the frame
// reader's errors, or with the write's error.
template <class Stream>
boost::asio::awaitable<base::Result<ip::NetHello>>
await_introduction(Stream& stream, base::Clock& clock, bool client_allowed) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (ip::read_net_frame(stream) || clock.wait_for(INTRODUCTION_TIME_LIMIT));
  if (first.index() == 1) {
    if (auto waited = std::get<1>(std::move(first)); !waited) {
      co_return std::move(waited.error());
    }
    co_return base::Error(std::string(CALLER_SAYS_NOTHING), base::ErrorKind::TimedOut);
  }
  IntroductionOutcome outcome = accept_introduction(std::get<0>(std::move(first)), client_allowed);
  if (outcome.answer) {
    base::Bytes out;
    if (auto framed = ip::write_net_frame(*outcome.answer, out); !framed) {
      co_return std::move(framed.error());
    }
    auto [error, written] =
        co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return base::error_from_code(error);
    }
  }
  co_return std::move(outcome.hello);
}

} // namespace quorvel::net
