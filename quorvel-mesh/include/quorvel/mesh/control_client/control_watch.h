#pragma once
// Opening a device's control watch for a network session, and what the session sends on it:
//
//     connect within T --> Watch(DeviceInfo) --> first event within T --> reader and reports
//                                                                          tasks started
//
// The open watch owns its connection, the reader that queues later events (watch_stream.h),
// the task that reports this node's connection halves, and the views' state; releasing it
// closes the connection and stops both tasks.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/watch_stream.h"
#include "quorvel/mesh/network_view/network_view.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view OPENING_WATCH_STREAM_TEXT = "opening watch stream";
inline constexpr std::string_view TIMED_OUT_WAITING_FOR_CONTROL_TEXT =
    "timed out waiting for the control plane";
inline constexpr std::string_view READING_FIRST_WATCH_EVENT_TEXT = "reading the first watch event";
inline constexpr std::string_view SENDING_ADDRESSES_TEXT = "sending addresses";

// An open watch whose first event has arrived.
class ControlWatch {
public:
  struct Parts;
  explicit ControlWatch(std::unique_ptr<Parts> parts);
  ControlWatch(ControlWatch&&) noexcept;
  ControlWatch& operator=(ControlWatch&&) = delete;
  ControlWatch(const ControlWatch&) = delete;
  ControlWatch& operator=(const ControlWatch&) = delete;
  // Closes the connection with 0 "done" and stops the watch's tasks. Release it on the
  // executor that runs it.
  ~ControlWatch();

  // The first event, merged with the signed rules for the views.
  const proto::ControlWatchEvent& first() const;
  proto::ControlWatchEvent take_first();
  const transport::Connection& connection() const;

  // The next event for the views before `deadline` (`next_watch_event`); nullopt when it
  // passed first.
  boost::asio::awaitable<base::Result<std::optional<proto::ControlWatchEvent>>>
  next_event(base::Clock::time_point deadline);

  // Writes this device's addresses as one frame, under the lock every writer of the stream
  // takes. Fails with "sending addresses" around the stream's failure.
  boost::asio::awaitable<base::Result<void>> send_device_addrs(proto::DeviceAddrs addrs);

private:
  std::unique_ptr<Parts> parts_;
};

// Opens the watch of `node` on the control plane `control`: connects within `limit`
// ("timed out connecting to the control plane <id>"), opens a stream ("opening watch stream"
// around its failure), sends `Watch` with `info`, and reads the first event within `limit` from
// then ("timed out waiting for the control plane"; "reading the first watch event" around a
// failure to read it). A first `Refused` fails as `ControlRefused` with its error, and nothing
// is started. Otherwise the watch records its own connection among the node's halves (the far
// end the control plane), starts its reader and its reports on `keeper`'s rules, and merges
// the first event with them. Whatever fails releases what was opened.
boost::asio::awaitable<base::Result<ControlWatch>>
open_control_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
                   proto::DeviceInfo info, std::shared_ptr<RulesKeeper> keeper);

// The node's own addresses as the control plane is told them: each relay as its URL's text,
// each socket address in its usual text; other kinds are left out. In the set's order.
proto::DeviceAddrs own_address_texts(const transport::TransportAddresses& addresses);

} // namespace quorvel::mesh
