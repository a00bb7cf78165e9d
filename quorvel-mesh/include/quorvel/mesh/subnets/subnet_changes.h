#pragma once
// An admin's device and the networks behind machines: the offers that the control plane keeps
// (`quorvel/subnet/1`), waiting until a machine's offer has reached it, approving an offered
// subnet and adding rules for subnets in the signed rules, and the overview that the subnets
// page shows.
//
//     ask_subnet_offers        connect (limit) --> Watch --> first answer (limit) --> dropped
//     wait_for_subnet_offer    ask_subnet_offers, 20 s each; not listed: 1 s pause, again
//     add_subnet_signed        the offer listed? --> signed change: approve in the draft
//     add_subnet_rule_signed   signed change: add the rule in the draft
//     refuse_subnet            Refuse to the control plane, which records it (no rules change)
//     take_back_subnet         signed change: the approval goes, the others keep their order
//     try_subnet_first         signed change: the approval moves before its network's others
//     load_subnets_overview    offers, then the rules brought current, then an admin's draft
//
// Approvals and rules exist only in signed rules. Every change goes through the one signed
// change of an admin's device (`run_signed_draft_change`): a draft that equals the current
// version hands nothing in and still succeeds. Nothing is kept between calls.

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// "{}" is the subnet's text form.
inline constexpr std::string_view MACHINE_DOES_NOT_OFFER_SUBNET = "the machine does not offer {}";
inline constexpr std::string_view SUBNETS_NEED_SIGNED_RULES =
    "subnets need signed rules, so that nobody but an admin can open a network: turn them on "
    "with `qv network trust on` or in the app";

// What each attempt of `wait_for_subnet_offer` gives its question, and the pause after a miss.
inline constexpr std::chrono::seconds SUBNET_OFFER_QUESTION_LIMIT{20};
inline constexpr std::chrono::seconds SUBNET_OFFER_PAUSE{1};

// What the subnets page shows: the approvals and the rules of the signed rules in their order,
// each rule's `from` in its shown form (both empty without signed rules), the offers as the
// control plane lists them, and whether the network's rules are signed.
struct SubnetsOverview {
  std::vector<Approval> approved;
  std::vector<SubnetRule> rules;
  std::vector<proto::SubnetOffer> offers;
  bool signed_rules = false;

  friend bool operator==(const SubnetsOverview&, const SubnetsOverview&) = default;
};

// Whether `offer` is `machine`'s offer of `subnet`: the same machine, address family, address
// and prefix length; when it was made and whether it was refused do not count.
bool offer_is(const proto::SubnetOffer& offer, const crypto::EndpointId& machine,
              const proto::Subnet& subnet);

// The subnets that the machines of the network offer now: the first answer of a watch of the
// offers, the watch dropped after it. Connects within `limit` (the failures of
// `connect_for_question`, the topic "subnets"), then waits `limit` again from the request on
// ("the control plane does not answer", TimedOut). A refusal fails as `ControlRefused`, another
// kind of answer with "unexpected answer: " and the answer, a watch that ends first with "the
// control plane ended the watch" and its cause.
boost::asio::awaitable<base::Result<std::vector<proto::SubnetOffer>>>
ask_subnet_offers(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit);

// Waits until the control plane lists `machine`'s offer of `subnet`: asks `ask_subnet_offers`
// with SUBNET_OFFER_QUESTION_LIMIT, each time on a new connection, and pauses
// SUBNET_OFFER_PAUSE on the node's clock after every answer without the offer. The first failure
// ends the wait. It has no end of its own while the offer is missing: the caller bounds it.
boost::asio::awaitable<base::Result<void>> wait_for_subnet_offer(MeshNode node,
                                                                 ControlPlaneAddress control,
                                                                 crypto::EndpointId machine,
                                                                 proto::Subnet subnet);

// Approves `machine`'s offer of `subnet` in the signed rules and gives the approval as they
// hold it (new, or the one already there). Fails as `ask_subnet_offers` does,
// MACHINE_DOES_NOT_OFFER_SUBNET when the offers lack it, and as the signed change does
// (`run_change_of_signed_part` with SUBNETS_NEED_SIGNED_RULES), with the refusals of
// `approve_machine_subnet_in_draft`.
boost::asio::awaitable<base::Result<Approval>> add_subnet_signed(RulesAsker asker,
                                                                 crypto::EndpointId machine,
                                                                 proto::Subnet subnet,
                                                                 base::Clock::duration limit);

// Adds a rule for a subnet in the signed rules and gives it with its number; no offer is looked
// at. Fails as the signed change does, with the refusals of `add_subnet_rule_to_draft`.
boost::asio::awaitable<base::Result<SubnetRule>>
add_subnet_rule_signed(RulesAsker asker, SubnetRuleSpec spec, base::Clock::duration limit);

// Refuses `machine`'s offer of `subnet` at the control plane (`Refuse` on `quorvel/subnet/1`,
// answered `Done`); the signed rules are not read. Fails as `ask_control_plane` does, as
// `ControlRefused` for a refusal, and with "unexpected answer: " for another kind of answer.
boost::asio::awaitable<base::Result<void>> refuse_subnet(MeshNode node, ControlPlaneAddress control,
                                                         crypto::EndpointId machine,
                                                         proto::Subnet subnet,
                                                         base::Clock::duration limit);

// The signed changes of an approved subnet by its number: taken back, or tried before the other
// machines that have its network. Fail as the signed change does (`run_change_of_signed_part`
// with SUBNETS_NEED_SIGNED_RULES), with the refusal `NO_APPROVED_SUBNET`.
boost::asio::awaitable<base::Result<Approval>>
take_back_subnet(RulesAsker asker, std::uint64_t number, base::Clock::duration limit);
boost::asio::awaitable<base::Result<Approval>>
try_subnet_first(RulesAsker asker, std::uint64_t number, base::Clock::duration limit);

// The overview: the offers first, then the rules brought current; with signed rules, this
// device must sign them and hold the people directory (else `proto::ONLY_ADMIN_DEVICES`), and
// the approvals and rules come from a draft that is dropped unsigned. Fails as
// `ask_subnet_offers`, bringing the rules current and beginning the draft do.
boost::asio::awaitable<base::Result<SubnetsOverview>>
load_subnets_overview(RulesAsker asker, base::Clock::duration limit);

} // namespace quorvel::mesh
