#pragma once
// What an admin's app asks of the connection map: the map of its network as the halves of its
// devices pair up, and a report-now that asks the two ends of one connection to report their
// halves at once over their watch streams.
//
//     ConnectionMap  admin   ConnectionMap (the caller's network as of now)
//     ReportNow      admin   ReportNow (one answer per device asked, the named device first)
//
// A report-now names a device of the caller's network and, optionally, the connection's other
// end: another device of the network (asked too, about its halves with the first), the control
// plane, or an end the control plane does not know (refused). Without another end the device
// is asked about all its halves. Each device is asked on those of its open watch streams that
// have reported a half; a stream keeps at most MAX_REPORT_TARGETS ends before one ask stands
// for everything (control_server.h).

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The info event of every report-now, with the asking device and the answers as fields.
inline constexpr std::string_view REPORT_NOW_LOG = "report now";

// `device`'s entry of the map, with its live state: online now, the relays it reported, and
// whether one of its direct addresses is public.
proto::MapDevice map_device_entry(const LiveNetwork& live, proto::Device device);

// The parts of the running control plane that the connection-map requests use.
struct ConnectionMapParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
};

// The network's connection map as of now: what its reports setting no longer allows is deleted
// first, then its map size, reports setting, devices (by name, byte order), connections and log
// are read in one piece of store work. Every store failure is Internal
// `proto::CONTROL_STORAGE_ERROR`.
boost::asio::awaitable<base::Result<proto::ConnectionMap>>
build_connection_map(ConnectionMapParts parts, std::string network);

// Whether `device` is a device of `network`; a store failure is Internal
// `proto::CONTROL_STORAGE_ERROR`.
boost::asio::awaitable<base::Result<bool>>
device_in_network(ConnectionMapParts parts, std::string network, crypto::EndpointId device);

// Asks each of `device`'s open watch streams that has reported a half to report its halves with
// `other` (none: all of them) now: Sent when one was asked, TooOld when none of its streams has
// ever reported a half, Offline without a stream.
proto::ReportNowResult ask_device_streams_to_report(WatchStreams& streams,
                                                    const crypto::EndpointId& device,
                                                    std::optional<proto::MapDeviceKind> other);

// The report-now of `asking` (an admin device's row). Refused NotFound `proto::NO_SUCH_DEVICE`
// when a named device is not of the caller's network, Invalid `proto::UNKNOWN_CONNECTION_END`
// for an end the control plane does not know, Internal on a store failure; nothing is asked
// then.
boost::asio::awaitable<base::Result<std::vector<proto::ReportNowAnswer>>>
ask_ends_to_report_now(ConnectionMapParts parts, DeviceRow asking,
                       proto::ControlRequest::ReportNow request);

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_connection_map(ConnectionMapParts parts, crypto::EndpointId peer,
                      proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_report_now(ConnectionMapParts parts, crypto::EndpointId peer, proto::ControlRequest request);

} // namespace quorvel::control
