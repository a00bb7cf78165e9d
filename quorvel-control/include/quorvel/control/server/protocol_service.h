#pragma once
// What the services of every protocol of the control plane share: a connection's slot and its
// streams in service, the waits for a request and for its answer, the refusal of a request from
// another version, and the sending of the one answer frame.

#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/rate_limits.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t STREAMS_PER_CONNECTION = 16;
// The streams a device may keep open at once from the admission of its connection on: what
// every endpoint offers by default. Until then a peer is offered STREAMS_PER_CONNECTION, as
// many as are served.
inline constexpr std::uint64_t DEVICE_PEER_STREAMS =
    transport::TransportSettings{}.max_bidi_streams;

// The receive buffer of the control plane's sockets. Ten thousand devices that ask at once send
// more packets than the platform's default holds while the endpoint's thread works through them:
// the lost ones were sent again only once their devices' loss timers ran out, so that those
// devices waited seconds while the others were answered at once, and every check-in cost more
// packets. The memory is taken only while packets wait.
inline constexpr std::size_t CONTROL_SOCKET_RECEIVE_BUFFER = 64 << 20;

// The QUIC settings of the control plane's endpoints.
inline transport::TransportSettings control_plane_transport() {
  transport::TransportSettings settings;
  settings.max_bidi_streams = STREAMS_PER_CONNECTION;
  settings.socket_receive_buffer = CONTROL_SOCKET_RECEIVE_BUFFER;
  return settings;
}
// How long a connection that ends waits for its streams to stop.
inline constexpr std::chrono::seconds CONNECTION_STREAMS_GRACE{5};
inline constexpr std::chrono::seconds STRANGER_IDLE{60};
inline constexpr std::chrono::seconds REQUEST_WAIT{30};
inline constexpr std::chrono::seconds ANSWER_WAIT{300};

// Close codes and reasons of refused and idle connections.
inline constexpr std::uint64_t TOO_MANY_CONNECTIONS_CODE = 429;
inline constexpr std::string_view TOO_MANY_CONNECTIONS = "too many connections";

// Runs `accept(streams)`, which takes a connection's streams into service as tasks of `streams`
// (spawn_stream_task), then stops those still running and waits up to CONNECTION_STREAMS_GRACE
// for them: a connection's streams end with its task, also when that task is stopped at
// shutdown. A stop of the task ends `accept` at its next wait, by the failure of that wait.
template <class Accept>
boost::asio::awaitable<void> serve_connection_streams(base::Clock& clock, Accept accept) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto streams = std::make_shared<base::StopSource>(co_await boost::asio::this_coro::executor);
  co_await accept(streams);
  (void)co_await streams->stop(clock, CONNECTION_STREAMS_GRACE);
}

// Spawns one stream's task into its connection's `streams`; the task keeps them to its end.
inline void spawn_stream_task(const std::shared_ptr<base::StopSource>& streams, std::string name,
                              boost::asio::awaitable<base::Result<void>> task) {
  streams->spawn(std::move(name), std::move(task), [streams](base::Result<void>) {});
}

// Admits `connection`'s peer as `caller`, a stranger for `use`: one that reaches the control
// plane directly first takes a token of its address's bucket (STRANGER_IP_RATE), then a slot,
// maybe one that an idle stranger gives up (ConnectionCounts). Without either the connection
// is closed with TOO_MANY_CONNECTIONS_CODE and nothing is returned; so is a stranger's whose
// slot goes to a newcomer later. A device admitted may open DEVICE_PEER_STREAMS streams.
boost::asio::awaitable<std::optional<ConnectionSlot>>
admit_connection(Limits& limits, base::Clock& clock, transport::Connection connection,
                 Caller caller, StrangerUse use = StrangerUse::Other);

inline constexpr std::uint64_t IDLE_CODE = 408;
inline constexpr std::string_view IDLE_REASON = "idle";

// Stream errors.
inline constexpr std::string_view REQUEST_TIMED_OUT = "timed out waiting for request";
inline constexpr std::string_view ANSWER_TIMED_OUT = "timed out sending the answer";

// Info event of an unreadable request; "{}" is the reading error. Fields `device`, `name`,
// `version`, `protocol`, `kind`.
inline constexpr std::string_view CANNOT_READ_OTHER_VERSION =
    "cannot read a request from another version of Quorvel: {}";

// The refusal of a request that cannot be read, after an info event naming the device, its
// version, the protocol and the kind (for a stranger a debug event that `noise` counts):
// `kind` is what `name_unreadable_request` gave, and `form` is SenderIsNewer when that is a
// kind number this version does not know. `caller` is as its connection was admitted; nothing
// is read from the store. Never fails.
proto::ControlError
refuse_request_from_other_version(StrangerNoise& noise, base::Clock& clock, crypto::EndpointId peer,
                                  const CallerFacts& caller, std::string_view protocol,
                                  std::string_view kind, proto::UnreadableRequestRefusal form,
                                  std::string_view reading_error);

// Writes `answer` as one frame within ANSWER_WAIT on `clock`, then finishes `send` whatever
// happened. Fails with the write's error, or ANSWER_TIMED_OUT.
boost::asio::awaitable<base::Result<void>>
send_answer_within_300s(transport::SendStream send, proto::ControlReply answer, base::Clock& clock);
// The same for a frame of any protocol: `body` as one frame within ANSWER_WAIT, then the
// finish.
boost::asio::awaitable<base::Result<void>>
send_frame_within_300s(transport::SendStream send, base::Bytes body, base::Clock& clock);

} // namespace quorvel::control
