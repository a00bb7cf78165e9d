#pragma once
// A device session: the task that carries one serial port of a machine to a local side of this
// computer, over `quorvel/device/1`, for as long as the local side exists.
//
// Each attempt makes a new connection to the machine (within DEVICE_CONNECT_LIMIT), sends this
// device's post-quantum proof on a task of its own and, when the signed rules of any network in
// the process record a key for the machine, checks the machine's proof; then it asks the machine
// to open the port and waits DEVICE_ANSWER_TIME_LIMIT for the answer. After `Opened` the link
// carries serial data both ways, the local port's speed as new settings and, with a local
// serial port, the line levels: the machine's first two input lines become the local port's
// output lines the other way round, and the local port's output lines go to the machine swapped.
//
// After a failure the session waits (see `retry_delay`), reporting why through its status, and
// tries again; it ends when its local side closes or breaks, or when its task is stopped.
// While it waits it takes the local side's speed for the next attempt and drops its data.

#include "quorvel/mesh/agent_client/serial/link_status.h"
#include "quorvel/mesh/agent_client/serial/local_side.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view MACHINE_NOT_ANSWERING_TEXT =
    "the machine does not answer; it may be offline, or too old for serial ports";
inline constexpr std::string_view MACHINE_DID_NOT_ANSWER_TEXT = "the machine did not answer";
inline constexpr std::string_view MACHINE_REFUSES_DEVICE_TEXT =
    "this device may not use the machine";
inline constexpr std::string_view READING_MACHINE_ANSWER_TEXT = "reading the machine's answer";
// Why a link ended: the machine's stream ended, or ended with an empty reason.
inline constexpr std::string_view LINK_CLOSED_TEXT = "closed";
// "{}" is the error with its causes.
inline constexpr std::string_view CONNECTION_LOST_FORMAT = "connection lost: {}";
inline constexpr std::string_view PORT_STOPPED_TEXT = "the port stopped";
// "{}" is the local side's text.
inline constexpr std::string_view LOCAL_SIDE_BROKE_FORMAT = "the local side broke: {}";

inline constexpr std::chrono::seconds DEVICE_CONNECT_LIMIT{20};
inline constexpr std::chrono::seconds DEVICE_ANSWER_TIME_LIMIT{20};
// The wait after the machine declined or refused this device.
inline constexpr std::chrono::seconds DECLINED_RETRY_DELAY{10};
// The wait after an open link ended, and the unit of the back-off after failures.
inline constexpr std::chrono::milliseconds LINK_ENDED_RETRY_DELAY{500};
inline constexpr std::chrono::milliseconds FAILURE_RETRY_UNIT{500};
inline constexpr std::uint32_t FAILURE_RETRY_MAX_SHIFT = 4;

// What a session is given; it owns all of it.
struct DeviceSessionParams {
  MeshNode node;
  DeviceKey key;
  crypto::EndpointId machine;
  // The machine's name of the port.
  std::string port;
  // Sent with each attempt; the session keeps its speed up to date with the local side's.
  proto::SerialSettings settings;
  LocalSide local;
  // A local serial port, as opposed to a TCP listener: only then are line levels exchanged.
  bool is_serial = false;
  std::shared_ptr<LinkStatusWatch> status;
  std::shared_ptr<LinkCounters> counters;
};

// The wait after `failures` failed attempts in a row (at least 1): 500 ms shifted left by
// min(failures, 4), so 1, 2, 4, 8, 8, ... seconds.
base::Clock::duration retry_delay(std::uint32_t failures);

// Runs the session until its local side closes or breaks, or its task is cancelled; its timers
// run on the node's clock. Runs its helper tasks on its own executor, which must not run them
// in parallel with it (a strand, or a one-threaded context), and has ended them all when it
// returns.
boost::asio::awaitable<void> run_device_session(DeviceSessionParams params);

} // namespace quorvel::mesh
