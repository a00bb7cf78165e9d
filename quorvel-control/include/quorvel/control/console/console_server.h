#pragma once
// The console service (`quorvel/console/1`): the console website and admins' apps ask it, one
// request and one answer per stream, any number of streams per connection.
//
//     connection  the website (its endpoint id in the Website settings) or an enrolled device
//                 counts as known -> slot (429 "too many connections")
//                 -> streams, CONSOLE_WEBSITE_STREAMS at once for the website and
//                 STREAMS_PER_CONNECTION for others; others' connections close 408 "idle" when
//                 no stream comes for STRANGER_IDLE after a permit was free
//     stream      one frame of at most CONSOLE_FRAME_LIMIT bytes within REQUEST_WAIT (else the
//                 stream ends unanswered) -> who may ask (`proto::console_sender`, the
//                 website checked again for every request) -> the answer within ANSWER_WAIT
//
// Consoles live in memory only (console.h), owned by the service under one mutex that is never
// held across a wait, a store access or an activity write; a restart ends them all without a
// record. Every session has a watchdog that looks at it every CONSOLE_CHECK_INTERVAL and holds
// only a weak reference to the service's state.

#include "quorvel/control/console/console.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/updates/release_store.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t CONSOLE_FRAME_LIMIT = 16384;
inline constexpr std::size_t CONSOLE_WEBSITE_STREAMS = 64;

inline constexpr std::string_view CONSOLE_LOG_TARGET = "quorvel_control::console";
const base::log::Logger& console_logger();

// Info and warning events; "{}" is the failure's chain.
inline constexpr std::string_view CONSOLE_STREAM_ENDED = "stream about a console ended: {}";
inline constexpr std::string_view READING_WEBSITE_FAILED = "reading the website: {}";
inline constexpr std::string_view LINK_NOT_GOOD_LOG =
    "somebody came to the website with a link that is not good";
inline constexpr std::string_view CONSOLE_OPENED_LOG = "console opened on the website";
inline constexpr std::string_view CONSOLE_ENDED_LOG = "console on the website ended";
inline constexpr std::string_view OPENING_CONSOLE_FAILED = "opening a console: {}";
inline constexpr std::string_view NO_CONSOLE_OPENED = "no console could be opened";
// Activity texts.
inline constexpr std::string_view CONSOLE_OPENED_TEXT = "opened the console on the website from {}";
inline constexpr std::string_view CONSOLE_CLOSED_TEXT = "closed the console on the website";
inline constexpr std::string_view LINK_TRIED_AGAIN_TEXT =
    "{}'s link to the console was tried again from {}";
inline constexpr std::string_view WISH_UNANSWERED_TEXT =
    "nobody answered wish {} from {}'s console on the website: the console ended";

// The parts of the running control plane that the console service uses.
struct ConsoleParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  std::shared_ptr<LiveNetwork> live;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// The parts of `server` that the console service takes.
ConsoleParts console_parts(const ControlServer& server);

// What every connection of the service shares.
struct ConsoleState {
  ConsoleState(ConsoleParts parts, ReleaseStore releases, Consoles consoles,
               boost::asio::any_io_executor executor)
      : parts(std::move(parts)), releases(std::move(releases)),
        watchdogs(std::make_shared<base::StopSource>(std::move(executor))),
        consoles(std::move(consoles)) {}

  ConsoleParts parts;
  // For the Releases question.
  ReleaseStore releases;
  // The sessions' watchdogs, stopped when the service shuts down. Shared: one that does not stop
  // within the grace reports its end to them after this state may be gone.
  std::shared_ptr<base::StopSource> watchdogs;

  std::mutex mu;
  // Guarded by mu.
  Consoles consoles;
};

// The router's handler of the console protocol.
class ConsoleServer final : public transport::ProtocolHandler {
public:
  explicit ConsoleServer(std::shared_ptr<ConsoleState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;
  boost::asio::awaitable<void> shutdown() override;

private:
  std::shared_ptr<ConsoleState> state_;
};

// Whether `id` is the endpoint the Website settings name; a settings read that fails is
// logged and counts as no website.
boost::asio::awaitable<bool> is_console_website(ConsoleParts parts, crypto::EndpointId id);

// The answer to one request of `peer` (see above).
boost::asio::awaitable<proto::ConsoleReply>
answer_console_request(std::shared_ptr<ConsoleState> state, crypto::EndpointId peer,
                       proto::ConsoleRequest request);

// Reads one request frame and decodes it; no time limit of its own.
template <class Stream>
boost::asio::awaitable<base::Result<proto::ConsoleRequest>> read_console_request(Stream& recv) {
  base::Result<base::Bytes> body = co_await proto::read_frame(recv, CONSOLE_FRAME_LIMIT);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return proto::decode<proto::ConsoleRequest>(*body);
}

} // namespace quorvel::control
