#pragma once
// The networks behind machines that admins approved and that machines offer, as one list of
// rows: the approved ones sorted by network, then the offers not approved. The Machines page
// gives a card to each offer that still waits and whose machine it lists; a machine's panel
// shows its own rows with their state in words and the buttons for the next decision.
//
//     state      condition                               text                        dot
//     Offered    signed / not signed                     waits for an admin / needs  amber/grey
//     Refused                                            refused by an admin         grey
//     Approved   no longer offered · no rule covers it   does not offer / nobody can amber
//                covered, first / not first              approved / when others away green

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/network_messages.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view OFFERED_WAITS = "Offered, and waits for an admin.";
inline constexpr std::string_view OFFERED_NEEDS_SIGNED_RULES =
    "Offered. Approving it needs rules that admins sign.";
inline constexpr std::string_view REFUSED_BY_ADMIN = "Refused by an admin.";
inline constexpr std::string_view APPROVED_NOT_OFFERED =
    "Approved, but the machine does not offer it any more.";
inline constexpr std::string_view APPROVED_NO_RULE =
    "Approved. Nobody can use it until a rule allows something there.";
inline constexpr std::string_view APPROVED = "Approved.";
inline constexpr std::string_view APPROVED_FOR_WHEN_AWAY =
    "Approved, for when other machines with this network are away.";

// In this order, as the decisions are numbered.
enum class SubnetDecision : std::uint8_t { Approve = 0, Refuse = 1, TakeBack = 2, TryFirst = 3 };

enum class SubnetRowState : std::uint8_t { Offered = 0, Refused = 1, Approved = 2 };

struct SubnetRow {
  SubnetRowState state = SubnetRowState::Offered;
  // Approved only: the machine still offers the network.
  bool still_offered = false;
  // Approved only: the approval's number in the signed rules.
  std::uint64_t approval_number = 0;
  // Approved only: how many approvals before it name the same network (0: tried first).
  std::size_t earlier_approvals = 0;
  proto::EndpointId machine;
  proto::Subnet network{};
  friend bool operator==(const SubnetRow&, const SubnetRow&) = default;
};

// Every IPv4 network before every IPv6 one, then by address, then the shorter prefix first.
bool network_sorts_before(const proto::Subnet& a, const proto::Subnet& b);

// The approved entries in their list's order, sorted stably by network, then each offer that is
// not approved for the same machine, in the offers' order, offered or refused.
std::vector<SubnetRow> list_behind_networks(std::span<const mesh::Approval> approved,
                                            std::span<const proto::SubnetOffer> offered);

// The rows of `machine`, in the order given.
std::vector<SubnetRow> rows_of_machine(std::span<const SubnetRow> rows,
                                       const proto::EndpointId& machine);

// "{} offers {}" with the machine's name and the network as address/prefix.
std::string network_offer_title(std::string_view machine_name, const proto::Subnet& network);

// Whether `a` and `b` overlap: the same family, and the shorter prefix of the two holds the
// other's address.
bool networks_overlap(const proto::Subnet& a, const proto::Subnet& b);
// Whether a rule for a network behind machines names one that overlaps `network`.
bool rules_cover_network(std::span<const mesh::SubnetRule> rules, const proto::Subnet& network);

struct SubnetRowLook {
  std::string_view text;
  kit::Colour dot;
  friend bool operator==(const SubnetRowLook&, const SubnetRowLook&) = default;
};

// The row's state in words and the colour of its dot.
SubnetRowLook subnet_row_look(const SubnetRow& row, bool rules_signed, bool covered);

struct SubnetRowButton {
  std::string_view label;
  SubnetDecision decision = SubnetDecision::Approve;
  std::uint64_t approval_number = 0;
  friend bool operator==(const SubnetRowButton&, const SubnetRowButton&) = default;
};

// The buttons of the row, left to right: "Approve" and "Refuse" of an offer and "Approve" of a
// refusal only with signed rules; "Try it first" of an approval that others come before, and
// "Take back" of every approval.
std::vector<SubnetRowButton> subnet_row_buttons(const SubnetRow& row, bool rules_signed);

// The network to suggest for a machine with these addresses (as its list gives them): the /24
// of the first private or special address in address order that may be offered and does not
// begin with "172.", else the first such one that does; IPv4-mapped IPv6 addresses count as
// their IPv4 part, other IPv6 addresses and texts that are no address do not count.
std::optional<proto::Subnet> suggest_network_for_machine(std::span<const std::string> addresses);

} // namespace quorvel::desktop
