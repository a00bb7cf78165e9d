#pragma once
// The subnet protocol's service (`quorvel/subnet/1`), one request per connection on the shared
// core of request_connection.h (word "subnet", frames of at most SUBNET_FRAME_LIMIT):
//
//     Offer       an approved machine sets the complete list of the networks behind it: one
//                 token of the `offers` limiter, at most MAX_OFFERED_SUBNETS distinct networks,
//                 none longer than its address, none reserved and none holding the network's
//                 own ranges; answered with its networks that an admin refused
//     OfferExit   an approved machine offers itself as an exit, or withdraws; the same limiter;
//                 answered with whether the offer stands refused
//     Refuse      an admin device refuses one offered network of a machine of its network
//     RefuseExit  an admin device refuses a machine's exit offer
//     Watch       admins' watch of the offered networks
//     WatchExits  admins' watch of the exit offers
//
// A change is stored first, then logged, recorded as activity in the asking device's name and
// announced; a request that changes nothing writes nothing. Refusals are the answer Refused.

#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/request_connection.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t SUBNET_FRAME_LIMIT = 16384;
inline constexpr std::size_t MAX_OFFERED_SUBNETS = 32;

inline constexpr std::string_view SUBNET_LOG_TARGET = "quorvel_control::subnet";
const base::log::Logger& subnet_logger();
// "{}" is the failure's chain.
inline constexpr std::string_view SUBNET_STREAM_ENDED = "stream about subnets ended: {}";

// Refusals: Forbidden for the first two, Invalid for the others.
inline constexpr std::string_view ONLY_MACHINES_OFFER_NETWORKS = "only machines offer networks";
inline constexpr std::string_view ONLY_MACHINES_OFFER_EXITS = "only machines offer to be exits";
// "{}" is MAX_OFFERED_SUBNETS.
inline constexpr std::string_view TOO_MANY_OFFERED = "a machine can offer at most {} networks";
// "{}" are the network, "IPv4" or "IPv6", and the family's bit length.
inline constexpr std::string_view OFFER_LONGER_THAN_ADDRESS =
    "{} cannot be offered: an {} network is at most /{}";
// "{}" is the network.
inline constexpr std::string_view OWN_RANGE_OFFERED =
    "{} cannot be offered: this network's own addresses are in it";

// Activity texts. The networks are joined with ", ".
inline constexpr std::string_view OFFERS_NETWORKS = "offers {}";
inline constexpr std::string_view NO_LONGER_OFFERS_NETWORKS = "does not offer {} any more";
// The network, then the machine's name.
inline constexpr std::string_view REFUSED_NETWORK = "refused {}, which {} offers";
inline constexpr std::string_view OFFERS_EXIT = "offers to be an exit";
inline constexpr std::string_view NO_LONGER_OFFERS_EXIT = "does not offer to be an exit any more";
// The machine's name.
inline constexpr std::string_view REFUSED_EXIT = "refused {} as an exit";

// Info events, with the fields named.
inline constexpr std::string_view OFFERS_CHANGED_LOG = "offers changed"; // machine, new, gone
inline constexpr std::string_view OFFER_REFUSED_LOG = "offer refused";   // by, machine, subnet
inline constexpr std::string_view EXIT_OFFER_CHANGED_LOG = "exit offer changed"; // machine, offered
inline constexpr std::string_view EXIT_REFUSED_LOG = "exit refused";             // by, machine

const RequestService& subnet_service();

// The router's handler of the subnet protocol.
class SubnetServer final : public RequestServer {
public:
  explicit SubnetServer(ControlServer server);
};

// Whether a list holds a network of the same family, address and length.
bool ip_net_list_contains(const proto::Subnet& subnet, std::span<const proto::Subnet> list);

// Whether `subnet` holds addresses of the network's own IPv4 /20 or IPv6 /48.
bool overlaps_own_ranges(const proto::Subnet& subnet, const mesh::Ranges& ranges);

// The networks as activity texts write them: each one's text, joined with ", ".
std::string join_subnet_items_text(std::span<const proto::Subnet> subnets);

// The parts of the running control plane that the subnet service uses.
struct SubnetServiceParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// The parts of `server` that the subnet service takes.
SubnetServiceParts subnet_service_parts(const ControlServer& server);

// The answer to Offer, Refuse, OfferExit or RefuseExit of device `id`; a watch is refused
// Invalid `proto::WATCH_IS_NOT_A_QUESTION`.
boost::asio::awaitable<proto::SubnetReply> handle_subnet_request(SubnetServiceParts parts,
                                                                 crypto::EndpointId id,
                                                                 proto::SubnetRequest request);

// What the watches send for the lookup: its refusal; Forbidden `proto::ONLY_ADMIN_DEVICES`
// unless the device is an active admin; else the network's offers.
boost::asio::awaitable<proto::SubnetReply> subnet_watch_state(SubnetServiceParts parts,
                                                              base::Result<DeviceRow> lookup);
boost::asio::awaitable<proto::SubnetReply> exit_watch_state(SubnetServiceParts parts,
                                                            base::Result<DeviceRow> lookup);

} // namespace quorvel::control
