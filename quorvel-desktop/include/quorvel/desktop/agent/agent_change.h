#pragma once
// The one change to this computer's agent that a copy of the app, started as root by the app
// itself (`--agent-change` with `--agent-reply`), makes and reports back, and how the change
// travels on that copy's command line.
//
// A join ticket never goes on the command line, where every account of the computer reads it
// in /proc: the copy is told `--agent-ticket -` and takes the ticket from its standard input.

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view UNKNOWN_AGENT_CHANGE =
    "expected on, off, exit-offer, exit-withdraw, or a network to offer or withdraw";

inline constexpr std::string_view AGENT_CHANGE_FLAG = "--agent-change";
inline constexpr std::string_view AGENT_REPLY_FLAG = "--agent-reply";
inline constexpr std::string_view AGENT_TICKET_FLAG = "--agent-ticket";
inline constexpr std::string_view AGENT_SUBNET_FLAG = "--agent-subnet";
// The value of `--agent-ticket` that has the ticket read from standard input.
inline constexpr std::string_view TICKET_FROM_INPUT = "-";

struct AgentOn {
  std::optional<std::string> ticket;
  friend bool operator==(const AgentOn&, const AgentOn&) = default;
};
struct AgentOff {
  friend bool operator==(const AgentOff&, const AgentOff&) = default;
};
struct AgentOffer {
  proto::Subnet network;
  friend bool operator==(const AgentOffer&, const AgentOffer&) = default;
};
struct AgentWithdraw {
  proto::Subnet network;
  friend bool operator==(const AgentWithdraw&, const AgentWithdraw&) = default;
};
struct AgentExit {
  // True for "exit-offer", false for "exit-withdraw".
  bool offer = false;
  friend bool operator==(const AgentExit&, const AgentExit&) = default;
};

using AgentChange = std::variant<AgentOn, AgentOff, AgentOffer, AgentWithdraw, AgentExit>;

// "on" (with the ticket, if any), "off", "offer" and "withdraw" (both need `network`),
// "exit-offer", "exit-withdraw", compared exactly. Anything else, and "offer" or "withdraw"
// without a network, fails with UNKNOWN_AGENT_CHANGE (kind InvalidInput).
base::Result<AgentChange> parse_agent_change(std::string_view text,
                                             const std::optional<std::string>& ticket,
                                             const std::optional<proto::Subnet>& network);

// The elevated copy's arguments for `change`, after its program: `--agent-change`, the word,
// `--agent-reply`, `reply`, then `--agent-ticket -` for a ticket or `--agent-subnet` and the
// network's text for an offer or a withdrawal.
std::vector<std::string> elevated_arguments(const AgentChange& change, std::string_view reply);

// What the elevated copy is handed on its standard input: the ticket of an `On`, else nothing.
std::string elevated_input(const AgentChange& change);

} // namespace quorvel::desktop
