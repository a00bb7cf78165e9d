#pragma once
// The watch stream that every device of a network keeps open to the control plane.
//
// Down the stream the device learns what its network looks like from where it stands (`Fleet`,
// sent first and again only when it differs from the one sent before), where a machine's
// activity log continues (`AuditCursor`, once, after the first `Fleet`), that it should report
// connection halves now (`ReportNow`), and that it was removed (`Removed`). A watch that cannot
// start is answered `Refused` with the code that says why, so that only `NotEnrolled` reads as
// a removal. Up the stream the device reports its addresses, a machine's activity records and
// the halves of its connections (watch_intake.h reads them).
//
// A watch re-reads what it sends when its network is announced on `changes` (and once after it
// fell behind that channel), at the next moment a person's device of the network passes its
// age limit, and at least every WATCH_REFRESH_PERIOD. While it runs the device is online.

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel::control {

inline constexpr std::chrono::seconds WATCH_REFRESH_PERIOD{600};
// How long a closing watch waits for the device to end its side.
inline constexpr std::chrono::seconds WATCH_CLOSE_WAIT{5};
// Reports that wait for the watch before the device's stream is read no further.
inline constexpr std::size_t WATCH_REPORT_SLOTS = 8;
// The largest report frame of a machine, and of any other device.
inline constexpr std::size_t MACHINE_REPORT_FRAME = 16 * 1024 * 1024;
inline constexpr std::size_t DEVICE_REPORT_FRAME = 64 * 1024;
// The most activity records of one shipment.
inline constexpr std::size_t MAX_AUDIT_SHIPMENT = 256;
// Of a device's reported addresses the first this many that pass are kept.
inline constexpr std::size_t MAX_REPORTED_RELAYS = 4;
inline constexpr std::size_t MAX_REPORTED_DIRECT = 32;
inline constexpr std::size_t MAX_REPORTED_RELAY_BYTES = 256;

// "{}" is the error.
inline constexpr std::string_view UPDATING_DEVICE_INFO_FAILED = "updating device info: {}";
inline constexpr std::string_view STORING_AUDIT_FAILED = "storing audit records: {}";
// "{}" is the device's name.
inline constexpr std::string_view UNEXPECTED_AUDIT_SHIPMENT = "unexpected audit shipment from {}";
inline constexpr std::string_view BAD_SIGNATURES_REFUSED =
    "refused audit records with bad signatures";
inline constexpr std::string_view OVERSIZED_REFUSED = "refused oversized audit records";
inline constexpr std::string_view RECORDS_DIFFER = "audit records differ from the stored copies";
inline constexpr std::string_view HALF_RECEIVED = "a half of a connection";
// Activity texts: the count, then the device's name.
inline constexpr std::string_view BAD_SIGNATURES_ACTIVITY =
    "refused {} audit record(s) from {} that are not signed with its key";
inline constexpr std::string_view OVERSIZED_ACTIVITY =
    "refused {} oversized audit record(s) from {}";
// The device's name, then the sequence numbers as a list.
inline constexpr std::string_view RECORDS_DIFFER_ACTIVITY =
    "{} sent audit record(s) {} again with different content; the copies stored first are kept";

// The parts of the running control plane that a device's watch stream uses.
struct WatchParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// Serves the watch of device `id` until the stream ends. The error's text is the reason the
// control stream ends with.
boost::asio::awaitable<base::Result<void>>
serve_device_watch(WatchParts parts, crypto::EndpointId id, proto::DeviceInfo info,
                   transport::SendStream send, transport::RecvStream recv);

// The route of the request `Watch`.
boost::asio::awaitable<base::Result<void>> converse_watch(WatchParts parts, crypto::EndpointId peer,
                                                          proto::ControlRequest request,
                                                          ControlStream stream);

// What is kept of a device's reported addresses: the first MAX_REPORTED_RELAYS relay texts of
// at most MAX_REPORTED_RELAY_BYTES bytes without a control character, and the first
// MAX_REPORTED_DIRECT direct texts that read as a socket address with a port.
proto::DeviceAddrs keep_reported_addrs(const proto::DeviceAddrs& reported);

} // namespace quorvel::control
