#pragma once
// An admin's device and the machines that offer to be exits: the offers that the control plane
// keeps (`quorvel/subnet/1`), and each press of the exits section as one `ExitChange`:
//
//     ApproveOffer    the machine listed among the offers? --> signed change: approve it
//     RefuseOffer     RefuseExit to the control plane, which records it (no rules change)
//     TakeBack        signed change: its approval goes, the others keep their order
//     TryFirst        signed change: its approval moves to the front
//     RemoveExitRule  signed change: the rule goes
//
// Exits exist only in signed rules. Every signed change goes through the one signed change of
// an admin's device (`run_signed_draft_change`): a draft that equals the current version hands
// nothing in and still succeeds. Nothing is kept between calls.

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/network_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds EXIT_CHANGE_LIMIT{20};

// Around every failure of the exit service's questions but its answers.
inline constexpr std::string_view CONTROL_DOES_NOT_KNOW_EXITS =
    "the control plane does not know about exits yet; it may need an update";
inline constexpr std::string_view MACHINE_DOES_NOT_OFFER_EXIT =
    "the machine does not offer to be an exit; its administrator runs `quorveld exit offer` there "
    "first";
inline constexpr std::string_view EXITS_NEED_SIGNED_RULES =
    "exits need signed rules, so that nobody but an admin can let traffic leave through a "
    "machine: turn them on with `qv network trust on` or in the app";

// The texts of the changes that succeeded; "{}" is the machine's name as the page shows it.
inline constexpr std::string_view EXIT_APPROVED_FORMAT = "{} is an exit now";
inline constexpr std::string_view EXIT_REFUSED_FORMAT = "{} is refused as an exit";
inline constexpr std::string_view EXIT_TAKEN_BACK_FORMAT = "{} is not an exit any more";
inline constexpr std::string_view EXIT_TRIED_FIRST_FORMAT = "{} is tried first";
inline constexpr std::string_view EXIT_RULE_REMOVED_TEXT = "Rule removed";

// One press of the exits section.
struct ExitChange {
  struct ApproveOffer {
    std::string name;
    crypto::EndpointId machine;
    friend bool operator==(const ApproveOffer&, const ApproveOffer&) = default;
  };
  struct RefuseOffer {
    std::string name;
    crypto::EndpointId machine;
    friend bool operator==(const RefuseOffer&, const RefuseOffer&) = default;
  };
  // `number` is the approved exit's.
  struct TakeBack {
    std::uint64_t number = 0;
    std::string name;
    friend bool operator==(const TakeBack&, const TakeBack&) = default;
  };
  struct TryFirst {
    std::uint64_t number = 0;
    std::string name;
    friend bool operator==(const TryFirst&, const TryFirst&) = default;
  };
  // `number` is the rule's.
  struct RemoveExitRule {
    std::uint64_t number = 0;
    friend bool operator==(const RemoveExitRule&, const RemoveExitRule&) = default;
  };

  std::variant<ApproveOffer, RefuseOffer, TakeBack, TryFirst, RemoveExitRule> value;

  friend bool operator==(const ExitChange&, const ExitChange&) = default;
};

// Runs `change` with EXIT_CHANGE_LIMIT and gives its text. Fails as its operation below does.
boost::asio::awaitable<base::Result<std::string>> run_exit_change(RulesAsker session,
                                                                  ExitChange change);

// The machines that offer to be exits now: the first answer of a watch of the exit offers, the
// watch dropped after it. Connects within `limit`, then waits `limit` again from the request on
// ("the control plane does not answer", TimedOut). A refusal fails as `ControlRefused`, another
// kind of answer with "unexpected answer: " and the answer; failing to connect or to open the
// watch, and a watch that ends first, fail under CONTROL_DOES_NOT_KNOW_EXITS.
boost::asio::awaitable<base::Result<std::vector<proto::ExitOffer>>>
ask_exit_offers(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit);

// One question about exits (`ask_control_plane` on `quorvel/subnet/1`): the answer, refusals
// included, or its failure under CONTROL_DOES_NOT_KNOW_EXITS.
boost::asio::awaitable<base::Result<proto::SubnetReply>>
ask_exit_service(MeshNode node, ControlPlaneAddress control, proto::SubnetRequest request,
                 base::Clock::duration limit);

// Approves `machine` as an exit in the signed rules (approved already: nothing changes). Fails
// as `ask_exit_offers` does, MACHINE_DOES_NOT_OFFER_EXIT when the offers lack it, and as the
// signed change does (`run_change_of_signed_part` with EXITS_NEED_SIGNED_RULES), with the
// refusals of `approve_exit_in_draft`.
boost::asio::awaitable<base::Result<void>>
approve_exit(RulesAsker asker, crypto::EndpointId machine, base::Clock::duration limit);

// Refuses `machine`'s offer at the control plane (`RefuseExit`, answered `Done`); the signed
// rules are not read. Fails as `ask_exit_service` does, as `ControlRefused` for a refusal, and
// with "unexpected answer: " for another kind of answer.
boost::asio::awaitable<base::Result<void>> refuse_exit(MeshNode node, ControlPlaneAddress control,
                                                       crypto::EndpointId machine,
                                                       base::Clock::duration limit);

// The signed changes of an approved exit by its number, and of a rule about exits by its
// number. Fail as the signed change does, with the refusals of `remove_approved_exit_by_number`,
// `move_exit_approval_first` and `remove_exit_in_draft`.
boost::asio::awaitable<base::Result<void>> take_back_exit(RulesAsker asker, std::uint64_t number,
                                                          base::Clock::duration limit);
boost::asio::awaitable<base::Result<void>> try_exit_first(RulesAsker asker, std::uint64_t number,
                                                          base::Clock::duration limit);
boost::asio::awaitable<base::Result<void>> remove_exit_rule(RulesAsker asker, std::uint64_t number,
                                                            base::Clock::duration limit);

// What an admin's exits views show: the approved exits in the order they are tried and the
// rules for exits of the signed rules (their `from` in its shown form; both empty without
// signed rules), the offers as the control plane keeps them, and whether the rules are signed.
struct ExitsView {
  std::vector<ExitApproval> exits;
  std::vector<ExitRule> rules;
  std::vector<proto::ExitOffer> offers;
  bool signed_rules = false;

  friend bool operator==(const ExitsView&, const ExitsView&) = default;
};

// The offers (`ask_exit_offers` with `limit`), then the rules brought current; with signed
// rules this device must sign them and hold the people directory (else
// `proto::ONLY_ADMIN_DEVICES`), and the exits and rules come from a draft that is dropped
// unsigned. Fails as the offers, bringing the rules current and beginning the draft do.
boost::asio::awaitable<base::Result<ExitsView>> load_exits_view(RulesAsker asker,
                                                                base::Clock::duration limit);

// Adds the rule for exits `spec` as a signed change. Fails with EXITS_NEED_SIGNED_RULES without
// signed rules, the refusals of `add_exit_rule_to_draft` and as the signed change does.
boost::asio::awaitable<base::Result<ExitRule>>
add_exit_rule_signed(RulesAsker asker, ExitRuleSpec spec, base::Clock::duration limit);

} // namespace quorvel::mesh
