#pragma once
// The DNS settings protocol's service (`quorvel/network/2`), one request per connection on the
// shared core of request_connection.h (word "DNS", frames of at most DNS_FRAME_LIMIT):
//
//     Get    an approved person's device; machines are refused MACHINES_CANNOT_READ_DNS
//     Set    an admin device; in one piece of store work: the stored state is read, the
//            revision, the older sender and the settings are judged (`proto::check_dns_set`),
//            the names against the network (`mesh::check_dns_names_for_draft`), the added
//            records against its devices (`check_added_dns_records`); settings that
//            `describe_dns_settings_change` finds no change in are answered with the stored
//            state, else they are stored with the revision moved on. Then the info event, one
//            activity record per change text, the announcement, and the state read again.
//     Watch  the state for the device on each pass: its refusal when it is not enrolled; an
//            empty state of revision 0 for a device that is not an active person's device;
//            else the network's state
//
// A refusal is the answer Refused; a request that does not decode is refused UnsupportedVersion.

#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/request_connection.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/proto/dns_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t DNS_FRAME_LIMIT = 65536;

inline constexpr std::string_view DNS_LOG_TARGET = "quorvel_control::dns";
const base::log::Logger& dns_logger();
inline constexpr std::string_view DNS_PROTOCOL_WORD = "DNS";
// "{}" is the failure's chain.
inline constexpr std::string_view DNS_STREAM_ENDED = "stream about DNS ended: {}";
// Info event of a stored change; fields `by` (the device's name) and `changes` (how many).
inline constexpr std::string_view DNS_SETTINGS_CHANGED_LOG = "DNS settings changed";

const RequestService& dns_service();

// The router's handler of the DNS settings protocol.
class DnsServer final : public RequestServer {
public:
  explicit DnsServer(ControlServer server);
};

// The parts of the running control plane that the DNS-settings service uses.
struct DnsServiceParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The parts of `server` that the DNS-settings service takes.
DnsServiceParts dns_service_parts(const ControlServer& server);

// The answer to Get or Set of device `id` (see above); a Watch is refused Invalid
// `proto::WATCH_IS_NOT_A_QUESTION`. The error's reason is the refusal.
boost::asio::awaitable<base::Result<proto::DnsState>>
handle_dns_request(DnsServiceParts parts, crypto::EndpointId id, proto::DnsRequest request);

// What a Watch sends for the lookup (see above).
boost::asio::awaitable<proto::DnsReply> load_dns_state_for_device(DnsServiceParts parts,
                                                                  base::Result<DeviceRow> lookup);

} // namespace quorvel::control
