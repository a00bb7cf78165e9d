#pragma once
// The change to this computer's agent that a copy of the app, started as root by the app
// itself (`--agent-change` with `--agent-reply`), makes and reports back.

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view UNKNOWN_AGENT_CHANGE =
    "expected on, off, exit-offer, exit-withdraw, or a network to offer or withdraw";
inline constexpr std::string_view AGENT_CHANGE_NOT_BUILT =
    "changing this computer's agent is not in this build yet";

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

// Makes `change` and reports it over the starting copy's reply pipe `reply`. The agent's side
// of it is not part of this build: fails with AGENT_CHANGE_NOT_BUILT (kind Unsupported).
boost::asio::awaitable<base::Result<void>> apply_agent_change(std::string reply,
                                                              AgentChange change);

} // namespace quorvel::desktop
