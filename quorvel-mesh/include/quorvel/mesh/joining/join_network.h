#pragma once
// Making a device a member once its control plane answered `Joined`, and reading what a
// person types to join.
//
// In order: check the answer, record the membership in `control.toml`, adopt the network in
// its rules keeper, bring the rules in step with the control plane, and give this device's
// record as the views show it. The membership is written before the rules are asked for, so
// that a device whose rules cannot be fetched yet is a member and checks them later. The join
// is taken back (the previous `control.toml` and rules put back) only when the kept rules
// belong to another network with signed rules, or the control plane gives versions that
// cannot be kept (`WrongRules`).

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view JOIN_LOG_TARGET = "quorvel_mesh::control_client";

// The limit of each question about the rules while joining.
inline constexpr std::chrono::seconds JOIN_RULES_LIMIT{20};

// "invalid control plane ID: <cause>".
inline constexpr std::string_view INVALID_CONTROL_PLANE_ID_TEXT = "invalid control plane ID";
inline constexpr std::string_view EXPECTED_JOIN_KEY_TEXT =
    "expected a join key (qvk-…) after the control plane ID";
// The held network, the new network, and the held network again.
inline constexpr std::string_view STILL_IN_SIGNED_NETWORK_FORMAT =
    "this device still belongs to the network {}, whose rules are signed, and the control plane "
    "says that it is {} now. If you mean to change networks, leave {} first";
// Logged when the rules cannot be brought in step now; "{}" is the error with its causes.
inline constexpr std::string_view CHECKS_RULES_LATER_FORMAT =
    "this device joined, and checks the network's rules later: {}";
// A device of kind Client whose name ends so is a network service.
inline constexpr std::string_view NETWORK_SERVICE_NAME_SUFFIX = "-network";

// What joining works with.
struct JoinDevice {
  // Where `control.toml` and the rules log live.
  std::filesystem::path state_folder;
  // This device's node; its endpoint id is the device's.
  MeshNode node;
  // This device's key, with which it says which post-quantum key is its own.
  std::shared_ptr<const DeviceKey> key;
  // The rules keeper's file work; it must live as long as the process.
  boost::asio::thread_pool* files = nullptr;
};

// Where a device of the record's kind stands in the rules: Machine for an agent, Service for a
// client named "<host>-network", App for any other client.
proto::Place place_of_device(const proto::Device& device);

// The claim this device shows with a ticket that carries the network's rules: signed by the
// ticket's key (the pass's key when the ticket carries a pass), which the rules check it
// against. None when the ticket carries no trust part or its secret is all zero.
base::Result<std::optional<OwnClaim>>
ticket_claim(const proto::JoinTicket& ticket, const proto::EndpointId& device, proto::Place place);

// How a join knows that the keeper's rules are those of the network it joins: with `trust`,
// the rules' document id is the ticket's network; without, the document name is the answer's
// network, or this device's membership already names that network of the same control plane
// (the control plane answers with its id for the network, while the rules carry its name).
struct JoinedNetwork {
  // The answer's `network`.
  std::string network;
  // Whether the membership from before names `network` of the same control plane.
  bool is_current_membership = false;
  std::optional<proto::TicketTrust> trust;
};

// Takes the joined network into `keeper`: refuses with STILL_IN_SIGNED_NETWORK_FORMAT when the
// keeper holds verified rules of another network; starts the keeper afresh (anchored on the
// ticket's version, with `claim`, which holds the device's place; its log removed) when it holds
// other rules that are not verified, or nothing; keeps it as it is otherwise. Gives the keeper's
// state from before. The keeper must outlive the call.
boost::asio::awaitable<base::Result<std::shared_ptr<const KeeperState>>>
adopt_joined_network(RulesKeeper& keeper, JoinedNetwork joined, std::optional<OwnClaim> claim);

// Makes this device a member of the network that `answer` names (see above) and gives its
// record: merged with the verified rules when they were brought in step, else as the control
// plane sent it. Fails with INVALID_CONTROL_PLANE_ID_TEXT around the key's failure, the
// `ControlRefused` of an `Error` answer, "unexpected response: <answer>" for any answer but
// `Joined`, the failure of writing `control.toml` (nothing else changed), the adoption's
// refusal, or `WrongRules` (both taken back); or with the failure of taking the join back,
// which then replaces the first failure.
boost::asio::awaitable<base::Result<proto::Device>>
join_network(JoinDevice device, proto::JoinTicket ticket, proto::ControlReply answer);

// What a person typed to join: one text is a join ticket (`decode_join_ticket`); with a
// second, the first is a control plane ID (`parse_endpoint_id`, its error as it is) and the
// second, trimmed, a join key starting "qvk-", else EXPECTED_JOIN_KEY_TEXT. The ticket of an
// ID and key has no addresses, no relays and no trust part.
base::Result<proto::JoinTicket> parse_join_key_text(std::string_view text,
                                                    std::optional<std::string_view> key);

} // namespace quorvel::mesh
