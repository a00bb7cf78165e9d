#pragma once
// One caller's connection, from its introduction to its end. After the introduction the
// session has two halves sharing the connection's task:
//
//     reading half   frames from the caller -> the session's rules -> the owner's inbox
//                    (each message to the owner takes one of the caller's permits first)
//     writing half   the caller's outbox -> batches of frames -> the connection
//
// The end of either half ends both. A refused plan ends the session through the writing
// half, once it has written the `Failure` and everything queued before it; meanwhile nothing
// more is read.
//
// A caller that sends nothing for CALLER_IDLE_LIMIT is closed, so that connections that were
// opened only to be held come back. A link that is alive is never closed so: after
// CALLER_IDLE_PING of silence it gets a `Ping`, which every link answers with `Alive`.

#include "quorvel/base/permits.h"
#include "quorvel/net/network/callers/caller_outbox.h"
#include "quorvel/net/network/owner/owner_message.h"
#include "quorvel/net/network/session/caller_session.h"
#include "quorvel/net/network/session/connection_setup.h"

#include "quorvel/ip/pipes/net_frame.h"
#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffered_read_stream.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::net {

// A caller's messages that may wait in the owner's inbox at once.
inline constexpr std::size_t CALLER_PERMITS = 4;

inline constexpr std::chrono::seconds CALLER_IDLE_LIMIT{10};
inline constexpr std::chrono::seconds CALLER_IDLE_PING{4};
inline constexpr std::string_view CALLER_IS_SILENT = "the caller has said nothing for too long";

// A batch of frames ends at the first that brings it to this many bytes or more.
inline constexpr std::size_t WRITE_BATCH_BYTES = 49152;
inline constexpr std::size_t WRITE_BUFFER_BYTES = 65536;
// The reading half takes what the caller sent in reads of up to this many bytes, so that a run
// of packet frames costs one read, not two per frame.
inline constexpr std::size_t READ_BUFFER_BYTES = 65536;

// The most packets the reading half gathers before it hands them on together.
inline constexpr std::size_t PACKETS_PER_DELIVERY = 64;

// Where the packets a caller sends go, in the order sent; the call returns once they are
// written or dropped, and the caller's next frame is read only then.
class CallerPackets {
public:
  virtual ~CallerPackets() = default;
  virtual boost::asio::awaitable<void> deliver(CallerNumber caller,
                                               std::vector<base::Bytes> packets) = 0;
};

// What the listener knows of one accepted connection.
struct CallerConnection {
  CallerNumber caller = 0;
  bool client_allowed = false; // the peer's account may take the role Client
};

// Where a caller's wish for the network's authorities goes; the reading half waits for it.
class CallerAuthorities {
public:
  virtual ~CallerAuthorities() = default;
  virtual boost::asio::awaitable<void> want(CallerNumber caller,
                                            std::vector<base::Bytes> certificates) = 0;
  // The caller's connection ended.
  virtual boost::asio::awaitable<void> forget(CallerNumber caller) = 0;
};

// What every connection shares; outlives them all.
struct CallerServices {
  OwnerInbox& inbox;
  CallerPackets& packets;
  base::Clock& clock;
  // None: the server keeps no authorities, and a caller's wish for them is dropped. Shared:
  // a connection that ends after the server's run still forgets its caller's wish.
  std::shared_ptr<CallerAuthorities> authorities;
  // The callers' plans, so that none takes another's addresses.
  std::shared_ptr<HeldAddresses> held = std::make_shared<HeldAddresses>();
};

// The session's way to the owner. The session's rules run without waiting, so what they
// send is held here until the reading half has taken a permit for it.
class PermittedInbox final : public CallerInbox {
public:
  void send_wishes(CallerNumber caller, const CallerWishes& wishes) override;
  void send_alive(CallerNumber caller) override;
  // The message of the last request, if it had one, made once its permit is there.
  using Held = std::function<OwnerMessage(base::Permit)>;
  Held take_held() { return std::exchange(held_, nullptr); }

private:
  Held held_;
};

namespace detail {

// How one half ended.
struct HalfEnd {
  std::optional<base::Error> error; // none: the outbox was closed
  bool writing_failed = false;
};

// Logs the error that ended a connection.
void note_connection_end(CallerNumber caller, const base::Error& error);

// When the caller last sent a frame; touched only on the connection's strand.
struct LastHeard {
  base::Clock::time_point at;
};

// Ends with CALLER_IS_SILENT once the caller has sent nothing for CALLER_IDLE_LIMIT, after a
// `Ping` into `outbox` at CALLER_IDLE_PING of each silence.
inline boost::asio::awaitable<HalfEnd> idle_watch(const LastHeard& heard,
                                                  const OutboxSender& outbox, base::Clock& clock) {
  std::optional<base::Clock::time_point> asked; // the silence the last Ping was for
  for (;;) {
    const base::Clock::time_point since = heard.at;
    const base::Clock::time_point next =
        asked == since ? since + CALLER_IDLE_LIMIT : since + CALLER_IDLE_PING;
    if (auto waited = co_await clock.wait_until(next); !waited) {
      co_return HalfEnd{std::move(waited.error())};
    }
    if (heard.at != since) {
      continue;
    }
    if (clock.now() >= since + CALLER_IDLE_LIMIT) {
      co_return HalfEnd{base::Error(std::string(CALLER_IS_SILENT), base::ErrorKind::TimedOut)};
    }
    if (asked != since) {
      (void)outbox.try_send(ip::NetReply{ip::NetReply::Ping{}});
      asked = since;
    }
  }
}
// Frames one item into `buffer`.
base::Result<void> frame_into(const ip::NetOutboxItem& item, base::Bytes& buffer);

// `ending` is the reading half's error once it has queued its last reply: the writing half
// ends with it when the outbox is empty.
template <class Stream>
boost::asio::awaitable<HalfEnd> writing_half(Stream& stream, OutboxChannel& outbox,
                                             const std::optional<base::Error>& ending) {
  namespace asio = boost::asio;
  base::Bytes buffer;
  buffer.reserve(WRITE_BUFFER_BYTES);
  std::optional<ip::NetOutboxItem> next;
  for (;;) {
    if (!next) {
      if (ending) {
        co_return HalfEnd{*ending};
      }
      next = co_await next_outbox_item(outbox);
      if (!next) {
        co_return HalfEnd{};
      }
    }
    buffer.clear();
    while (next) {
      if (auto framed = frame_into(*next, buffer); !framed) {
        co_return HalfEnd{std::move(framed.error()), true};
      }
      next = queued_outbox_item(outbox);
      if (buffer.size() >= WRITE_BATCH_BYTES) {
        break;
      }
    }
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return HalfEnd{base::error_from_code(error), true};
    }
  }
}

template <class Stream>
boost::asio::awaitable<HalfEnd>
reading_half(Stream& stream, CallerSession& session, PermittedInbox& inbox, OwnerInbox& owner,
             base::Permits& permits, const OutboxSender& outbox, CallerPackets& packets,
             CallerAuthorities* authorities, base::Clock& clock, std::optional<base::Error>& ending,
             LastHeard& heard) {
  std::vector<base::Bytes> gathered;
  for (;;) {
    base::Result<ip::NetInboundItem> item = co_await ip::read_net_frame(stream);
    heard.at = clock.now();
    if (!item) {
      if (!gathered.empty()) {
        co_await packets.deliver(session.caller(), std::move(gathered));
      }
      co_return HalfEnd{std::move(item.error())};
    }
    if (auto* packet = std::get_if<ip::Packet>(&*item)) {
      gathered.push_back(std::move(packet->bytes));
      // Packets already read in go on together, so that the adapter can merge a flow's
      // segments; the last one read never waits for more to come.
      if (stream.in_avail() > 0 && gathered.size() < PACKETS_PER_DELIVERY) {
        continue;
      }
      std::vector<base::Bytes> batch = std::exchange(gathered, {});
      co_await packets.deliver(session.caller(), std::move(batch));
      continue;
    }
    if (!gathered.empty()) {
      std::vector<base::Bytes> batch = std::exchange(gathered, {});
      co_await packets.deliver(session.caller(), std::move(batch));
    }
    RequestOutcome outcome = session.on_request(std::get<ip::NetRequest>(*item));
    if (PermittedInbox::Held message = inbox.take_held()) {
      base::Result<base::Permit> permit = co_await permits.take();
      if (!permit) {
        co_return HalfEnd{std::move(permit.error())};
      }
      owner.send(message(std::move(*permit))); // an owner that is gone is no matter here
    }
    if (outcome.authorities && authorities != nullptr) {
      co_await authorities->want(session.caller(), std::move(*outcome.authorities));
    }
    if (outcome.end && outcome.reply) {
      // Set before the reply is queued, so the writing half ends only after it.
      ending = std::move(outcome.end);
      co_await outbox.send(std::move(*outcome.reply));
      [[maybe_unused]] auto waited = co_await clock.wait_until(base::Clock::time_point::max());
      co_return HalfEnd{std::move(*ending)};
    }
    if (outcome.end) {
      co_return HalfEnd{std::move(outcome.end)};
    }
  }
}

} // namespace detail

// Serves one accepted connection until it ends: the introduction (answered before the owner
// hears of the caller), `Connected` to the owner, then the session. Returns nothing when the
// outbox was closed, "the caller does not read" over the writing error, or the error that the
// introduction or the reading half ended with. The connection's task then tells the owner
// `Gone`.
template <class Stream>
boost::asio::awaitable<base::Result<void>> serve_caller(Stream& stream, CallerConnection connection,
                                                        CallerServices services) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::Result<ip::NetHello> hello =
      co_await await_introduction(stream, services.clock, connection.client_allowed);
  if (!hello) {
    co_return std::move(hello.error());
  }
  auto executor = co_await boost::asio::this_coro::executor;
  CallerOutbox outbox = make_caller_outbox(executor);
  services.inbox.send(OwnerMessage{OwnerMessage::Connected{
      outbox.sender, connection.caller, hello->role, connection.client_allowed}});
  auto permits = base::Permits::create(executor, CALLER_PERMITS);
  PermittedInbox inbox;
  CallerSession session(connection.caller, *hello, inbox, *services.held);

  std::optional<base::Error> ending;
  detail::LastHeard heard{services.clock.now()};
  boost::asio::buffered_read_stream<Stream&> reading(stream, READ_BUFFER_BYTES);
  auto ended =
      co_await (detail::reading_half(reading, session, inbox, services.inbox, *permits,
                                     outbox.sender, services.packets, services.authorities.get(),
                                     services.clock, ending, heard) ||
                detail::writing_half(stream, *outbox.channel, ending) ||
                detail::idle_watch(heard, outbox.sender, services.clock));
  detail::HalfEnd end = std::visit([](auto& half) { return std::move(half); }, ended);
  if (!end.error) {
    co_return base::Result<void>{};
  }
  if (end.writing_failed) {
    co_return std::move(*end.error).context("{}", CALLER_DOES_NOT_READ);
  }
  co_return std::move(*end.error);
}

// The task of one accepted connection, which owns it: serves it, logs at INFO how it ended
// (with the field `caller`; an orderly end is not logged), then tells the owner `Gone` with
// the connection's place at the listener, which comes back when the owner takes the message.
template <class Stream>
boost::asio::awaitable<base::Result<void>>
serve_connection(Stream stream, CallerConnection connection, CallerServices services,
                 base::Permit slot) {
  base::Result<void> served = co_await serve_caller(stream, connection, services);
  if (!served) {
    detail::note_connection_end(connection.caller, served.error());
  }
  if (services.authorities != nullptr) {
    co_await services.authorities->forget(connection.caller);
  }
  services.inbox.send(OwnerMessage{OwnerMessage::Gone{std::move(slot), connection.caller}});
  // Only now: a later caller's plan reaches the owner after this caller's `Gone`.
  services.held->release(connection.caller);
  co_return base::Result<void>{};
}

} // namespace quorvel::net
