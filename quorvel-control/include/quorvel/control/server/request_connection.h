#pragma once
// The one-request connections of the network, DNS settings and subnet protocols, and the loop
// behind each of their watches.
//
//     connection  enrolled? (the caller's facts, read once) -> stranger: address bucket
//                 -> slot (429 "too many connections", admit_connection)
//                 -> within REQUEST_WAIT the first stream and its one request frame, at most
//                 the service's limit (else 408 "idle"; a stream that cannot be accepted or a
//                 frame that cannot be read is logged "<word> request failed: ..." and gets no
//                 answer; what a stranger causes is logged at debug and counted, stranger_noise.h)
//                 -> a stranger's slot is in service from then on, idle before
//                 -> a body that does not decode: the UnsupportedVersion refusal naming the
//                 kind (its name, "#N (unknown to this version)", or "unreadable"), without a
//                 store read: the caller is as its connection was admitted
//                 -> the service's handler, which writes its answers itself; its failure is
//                 logged as the service's "stream ended" line
//                 -> the slot is given back; further streams of the connection are never read
//
//     watch       subscribed to `changes` first; then each pass looks the device up, asks the
//                 state function for the answer and writes it when it differs from the last
//                 one written (within ANSWER_WAIT); a device that is not enrolled gets that
//                 refusal once and the watch ends. It waits for a change of its network (or
//                 having fallen behind), or the timer: WATCH_PERIOD, sooner 1 ms after a
//                 person's device of the network reaches its age limit. The connection's close
//                 or the end of `changes` end it without failure.
//
//     round watch the same, with its answers made in rounds, one for all the watchers of a
//                 network kept in one `WatchRounds`: a round is one piece of store work that
//                 looks up each watcher it is for, makes the answer once per device from what
//                 the network's answers share (`RoundAnswers`, made once per round), and hands
//                 it only to the watchers whose answer differs from the one they were handed
//                 last: written to their streams in one pass through the endpoint, each stream
//                 taking what it has room for, and only the rest left to the watcher's own
//                 task, which writes it within ANSWER_WAIT before any newer answer. A round is
//                 for every watcher after a change of the network (or the rounds having fallen
//                 behind on `changes`) and at the timer, WATCH_PERIOD after the last such round
//                 or sooner as above; and for each watcher that joins. The
//                 rounds wait within the watch of one watcher, the first to join of those there
//                 (a leaver hands them on), and end with the network's last watcher.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/stranger_noise.h"
#include "quorvel/control/server/watch_rounds.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/control_error.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::control {

// How long a watch waits without a change before it looks again.
inline constexpr std::chrono::seconds WATCH_PERIOD{600};
// How long the end of an answered stream waits for the peer to take what was written.
inline constexpr std::chrono::seconds STREAM_FINISH_WAIT{5};

// "{}" is the service's word, then the failure's chain.
inline constexpr std::string_view REQUEST_FAILED = "{} request failed: {}";

// What one of the three protocols gives the shared core.
struct RequestService {
  // Names the protocol in logs and in the refusal of unreadable requests.
  std::string_view word;
  std::size_t frame_limit = 0;
  // The request kinds in index order.
  std::span<const std::string_view> kinds;
  // The info event of a failed handler; "{}" is the failure's chain.
  std::string_view stream_ended;
  const base::log::Logger* logger = nullptr;
};

// The admitted connection's request, with the stream it came on, who asks as the connection
// was admitted, and where what a stranger causes is counted.
struct RequestStream {
  const transport::Connection& connection;
  transport::SendStream& send;
  transport::RecvStream& recv;
  const CallerFacts& caller;
  StrangerNoise& noise;
};

// Gets the control service, the admitted device's endpoint id, the undecoded request body and
// the stream; decodes the body (refusing one that does not decode with
// `refuse_unreadable_body`) and writes its answers itself. The control service is read only by
// the call: each service's handler takes the parts of it that the service uses
// (`handle_with_parts`).
using RequestHandler = boost::asio::awaitable<base::Result<void>> (*)(const ControlServer& server,
                                                                      crypto::EndpointId,
                                                                      base::Bytes, RequestStream);

// The RequestHandler of `handler`, which takes the parts `parts_of(server)` where a
// RequestHandler takes the whole control service.
template <auto parts_of, auto handler>
boost::asio::awaitable<base::Result<void>>
handle_with_parts(const ControlServer& server, crypto::EndpointId peer, base::Bytes body,
                  RequestStream stream) {
  return handler(parts_of(server), peer, std::move(body), stream);
}

// Serves one connection's one request (see above). Never fails.
boost::asio::awaitable<void> serve_request_connection(ControlServer server,
                                                      transport::Connection connection,
                                                      const RequestService& service,
                                                      RequestHandler handler);

// The router's handler of one of these protocols: each connection is served as above.
class RequestServer : public transport::ProtocolHandler {
public:
  RequestServer(ControlServer server, const RequestService& service, RequestHandler handler)
      : server_(std::move(server)), service_(service), handler_(handler) {}
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

private:
  ControlServer server_;
  const RequestService& service_;
  RequestHandler handler_;
};

// The refusal of a request body that does not decode, after the event of
// `refuse_request_from_other_version` for the caller as `stream` was admitted (nothing is read
// from the store): its kind is named from the body.
proto::ControlError refuse_unreadable_body(base::Clock& clock, const RequestService& service,
                                           const RequestStream& stream, base::ByteView body,
                                           const base::Error& reading_error);

// The kind index that a body starts with, when it can be read and is below 2^32.
std::optional<std::uint64_t> leading_kind_index(base::ByteView body);

// Writes `body` as one frame within ANSWER_WAIT on `clock`, then finishes the send half and
// waits until the connection closes or STREAM_FINISH_WAIT passed. Fails with the write's or the
// finish's error.
boost::asio::awaitable<base::Result<void>>
send_answer_and_finish(base::Clock& clock, RequestStream stream, base::Bytes body);

// The same for a message of any type.
template <class Answer>
boost::asio::awaitable<base::Result<void>>
send_answer_message(base::Clock& clock, RequestStream stream, const Answer& answer) {
  base::Result<base::Bytes> body = proto::encode(answer);
  if (!body) {
    co_return std::move(body.error());
  }
  co_return co_await send_answer_and_finish(clock, stream, std::move(*body));
}

// The device as a watch pass sees it: its row, or the failure of the lookup.
using WatchLookup = base::Result<DeviceRow>;

// Gives the encoded answer for the lookup's result.
using WatchState = std::function<boost::asio::awaitable<base::Result<base::Bytes>>(WatchLookup)>;

// Runs the watch of `device` (see above) until it ends; the device is looked up in `store` with
// its live state from `live`, and each pass hears of changes there. Fails with the lookup's
// failure other than NotEnrolled, a failed state, or a failed or timed-out write.
boost::asio::awaitable<base::Result<void>>
run_watch_loop(ServedStore store, base::Clock& clock, std::shared_ptr<LiveNetwork> live,
               RequestStream stream, crypto::EndpointId device, WatchState state);

// What the watchers of one network are answered from in a round (`run_round_watch`): made once
// per round, on the store's strand, from what the network's answers share; it gives the answer
// to one watcher's lookup encoded as one whole frame (`proto::encode_frame`).
using WatchAnswer = std::function<base::Result<base::Bytes>(const WatchLookup&)>;
// A watcher's device among the devices that a round's answers were read from, without its live
// state; none when it is not one of them, and the round reads it on its own.
using RoundDevices = std::function<std::optional<DeviceRow>(const crypto::EndpointId&)>;
struct RoundAnswering {
  WatchAnswer answer;
  // Null when the answers read no devices.
  RoundDevices devices;
};
using RoundAnswers = std::function<RoundAnswering(
    Store&, StoreJobState&, const LiveNetwork&, const std::string& network, std::uint64_t now_ms)>;

// The parts of the running control plane that watches answered in rounds use.
struct RoundWatchParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  std::shared_ptr<LiveNetwork> live;
};

// Runs the watch of the device `device`, enrolled in `network`, in the rounds of that network
// kept in `StoreJobState::*rounds` (see above) until it ends, or until the stream's connection
// closes (an ordinary end). Every watch of one `rounds` gives the same `answers`: the network's
// first watcher's are kept. Fails with a lookup's failure other than NotEnrolled, a failed
// answer, a failed read of when the next round is due, or a failed or timed-out write.
//
// It takes the device's id and network, not its row: the watch's frame lives as long as the
// device watches, one for each of ten thousand devices.
boost::asio::awaitable<base::Result<void>>
run_round_watch(RoundWatchParts parts, RequestStream stream, crypto::EndpointId device,
                std::string network, WatchRounds StoreJobState::* rounds, RoundAnswers answers);

// Makes a typed state function (lookup -> Answer) into a `WatchState`.
template <class StateFn> WatchState encoded_watch_state(StateFn state) {
  return [state = std::move(state)](
             WatchLookup lookup) -> boost::asio::awaitable<base::Result<base::Bytes>> {
    auto answer = co_await state(std::move(lookup));
    co_return proto::encode(answer);
  };
}

} // namespace quorvel::control
