#pragma once
// The background actions behind a machine's networks: an admin's decision about one network
// of one machine, and offering a network from a machine in one go.
//
//     decide_subnet      Approve    approve the offer in the signed rules
//                        Refuse     Refuse to the control plane (no rules change)
//                        TakeBack   signed change: the approval goes
//                        TryFirst   signed change: the approval before its network's others
//     offer_network      Exec the offer command on the machine (20 s)
//                        --> the control plane lists the offer (at most 40 s)
//                        --> approve it (20 s) --> the admins' rule for all of it (20 s), if asked
//
// Each step leaves what it made: an offer stays on the machine, an approval in the rules.
// Nothing is retried here; the signed changes make their own attempts.

#include "quorvel/desktop/subnets/subnet_rows.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds SUBNET_ACTION_LIMIT{20};
inline constexpr std::chrono::seconds OFFER_LISTED_LIMIT{40};
inline constexpr std::uint64_t OFFER_COMMAND_MS = 20000;

// Run by `sh -c` on a machine that is not Windows; the network arrives as "$1", never inside
// the script, so that no text of the network is read as shell words.
inline constexpr std::string_view OFFER_SCRIPT =
    "PATH=\"$PATH:/usr/local/bin:/usr/bin:$HOME/.local/bin:/Applications/Quorvel.app/Contents/"
    "MacOS\"\n"
    "if [ \"$(id -u)\" = 0 ] && [ -z \"$QUORVEL_AGENT_DIR\" ]; then exec quorveld --system subnet "
    "offer \"$1\"; fi\n"
    "exec quorveld subnet offer \"$1\"";
inline constexpr std::string_view WINDOWS_AGENT_PROGRAM =
    "C:\\Program Files\\Quorvel\\quorveld.exe";

inline constexpr std::string_view AGENT_TOO_OLD_FOR_SUBNETS =
    "Quorvel on that machine is too old for this: update it first";
inline constexpr std::string_view OFFER_NOT_LISTED_YET =
    "the machine has not offered it yet: try again in a moment";
// What went through; "{network}" is written as the address alone for a single address.
inline constexpr std::string_view SUBNET_APPROVED_FORMAT = "{network} behind {machine} is approved";
inline constexpr std::string_view SUBNET_REFUSED_FORMAT = "{network} behind {machine} is refused";
inline constexpr std::string_view SUBNET_TAKEN_BACK_FORMAT =
    "{network} behind {machine} cannot be used any more";
inline constexpr std::string_view SUBNET_TRIED_FIRST_FORMAT =
    "{machine} is tried first for {network}";
inline constexpr std::string_view NETWORK_OFFERED_FORMAT =
    "{network} can be reached through {machine}";
// A command that failed without a word of its own.
inline constexpr std::string_view COMMAND_ENDED_WITH_CODE = "the command ended with code {}";
inline constexpr std::string_view COMMAND_ENDED_WITHOUT_CODE =
    "the command ended without an exit code";

struct SubnetDecisionJob {
  SubnetDecision decision = SubnetDecision::Approve;
  // TakeBack and TryFirst only.
  std::uint64_t approval_number = 0;
  std::string machine_name;
  crypto::EndpointId machine;
  proto::Subnet network{};
};

// What a decision that went through says: "{network} behind {machine} is approved", "… is
// refused", "… cannot be used any more", or "{machine} is tried first for {network}".
std::string subnet_decision_sentence(const SubnetDecisionJob& job);

// Carries out `job` with SUBNET_ACTION_LIMIT for each question and gives its sentence. Fails as
// approving, refusing, taking back or trying first fails (mesh/subnets/subnet_changes.h).
boost::asio::awaitable<base::Result<std::string>> decide_subnet(mesh::RulesAsker asker,
                                                                SubnetDecisionJob job);

struct AddNetworkJob {
  std::string machine_name;
  crypto::EndpointId machine;
  // The machine's operating-system text is exactly "windows".
  bool runs_windows = false;
  proto::Subnet network{};
  bool admins_may_use_all = false;
};

// NETWORK_OFFERED_FORMAT for the job.
std::string network_offered_sentence(const AddNetworkJob& job);

// The offer command's argument list for `network_text`.
std::vector<std::string> offer_command_arguments(std::string_view network_text, bool runs_windows);

// What the agent's answer to the offer command means: done, or the failure to show. An agent
// error is its message; error output that names an "unrecognized subcommand" (or says "not
// expected") means an agent too old, whatever the exit code; another end than code 0 is the
// error output trimmed and without one leading "Error: ", or, with none, the code it ended
// with; any other answer is "unexpected answer: " and the answer.
base::Result<void> read_offer_answer(const proto::AgentReply& reply);

// The whole offer: the command on `target`'s machine, the wait for the control plane to list
// the offer, its approval and, when asked, the rule that lets admins use every port of it.
// Gives "{network} can be reached through {machine}".
boost::asio::awaitable<base::Result<std::string>>
offer_network_from_machine(mesh::AgentTarget target, mesh::RulesAsker asker, AddNetworkJob job);

} // namespace quorvel::desktop
