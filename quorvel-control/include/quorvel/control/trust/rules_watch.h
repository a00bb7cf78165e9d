#pragma once
// The watch of a network's signed rules: a device that asked Watch keeps its stream, and the
// control plane sends it the answer that Versions gives, at once and again whenever that answer
// changes. Up the same stream the device reports the versions it has checked.
//
//     check    the device is still enrolled; else Refused NotEnrolled is written and the
//              watch ends
//     answer   the page after the newest version the device holds, written only when it
//              differs from the last one written (the number of its newest header stands in
//              for its headers, document, directory and seals); a page with `more` is
//              followed at once by the next
//     wait     for a change of the device's network on `changes` (or having fallen behind
//              them), or the timer: RULES_WATCH_PERIOD, sooner 1 ms after a person's device of
//              the network reaches its age limit, at most SIGNER_WATCH_PERIOD for a signer of
//              the newest version; then check again. A checked number that arrives meanwhile
//              is stored (at most the newest version) and the timer keeps its moment
//
// Checked numbers come as frames of at most CHECKED_FRAME_LIMIT bytes, each one u64, read by a
// task beside the watch and taken one at a time, at most one every CHECKED_PAUSE. A frame that
// cannot be read, or the end of the device's side, ends that task only.

#include "quorvel/control/server/control_server.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvel::control {

inline constexpr std::chrono::seconds RULES_WATCH_PERIOD{600};
inline constexpr std::chrono::seconds SIGNER_WATCH_PERIOD{5};
inline constexpr std::size_t CHECKED_FRAME_LIMIT = 64;
inline constexpr std::chrono::milliseconds CHECKED_PAUSE{200};

// The parts of the running control plane that a device's rules watch uses.
struct RulesWatchParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
};

// Serves the watch of device `id`, which holds the versions up to `after`, on the stream of its
// Watch request (see above) until the connection closes or `changes` closes, both ordinary
// ends, or the device turns out not to be enrolled (after the refusal). Fails with the error
// of a write (ANSWER_TIMED_OUT after ANSWER_WAIT), with the refusal's text when the device
// cannot be checked, or with a store failure while waiting. A stop of the task ends it (ok), also
// one asked for before the call or while the store checks the device. The streams and the
// connection must outlive the call; the send half is left open.
boost::asio::awaitable<base::Result<void>>
run_device_check(RulesWatchParts parts, crypto::EndpointId id, std::optional<std::uint64_t> after,
                 transport::SendStream& send, transport::RecvStream& recv,
                 const transport::Connection& connection);

} // namespace quorvel::control
