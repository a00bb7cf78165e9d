/*
 * Translates an agent change between its command word and its typed form, and prepares what an
 * elevated copy of the program is started with. parse_agent_change reads the words that
 * change_word writes, so the two have to stay in step. elevated_arguments and elevated_input
 * belong together: one gives the command line, the other the text for standard input.
 */
#include "quorvel/desktop/agent/agent_change.h"

namespace quorvel::desktop {

namespace {

std::string_view change_word(const AgentChange& change) {
  struct Word {
    std::string_view operator()(const AgentOn&) const { return "on"; }
    std::string_view operator()(const AgentOff&) const { return "off"; }
    std::string_view operator()(const AgentOffer&) const { return "offer"; }
    std::string_view operator()(const AgentWithdraw&) const { return "withdraw"; }
    std::string_view operator()(const AgentExit& exit) const {
      return exit.offer ? "exit-offer" : "exit-withdraw";
    }
  };
  // Word has no catch-all, so a new kind of change does not compile until it gets a word here;
  // parse_agent_change gives no such warning.
  return std::visit(Word{}, change);
}

} // namespace

base::Result<AgentChange> parse_agent_change(std::string_view text,
                                             const std::optional<std::string>& ticket,
                                             const std::optional<proto::Subnet>& network) {
  if (text == "on") {
    return AgentOn{ticket};
  }
  if (text == "off") {
    return AgentOff{};
  }
  if (text == "exit-offer") {
    return AgentExit{true};
  }
  if (text == "exit-withdraw") {
    return AgentExit{false};
  }
  // Without a network, "offer" and "withdraw" fall through to the error at the end.
  if (text == "offer" && network) {
    return AgentOffer{*network};
  }
  if (text == "withdraw" && network) {
    return AgentWithdraw{*network};
  }
  return base::Error(std::string(UNKNOWN_AGENT_CHANGE), base::ErrorKind::InvalidInput);
}

std::vector<std::string> elevated_arguments(const AgentChange& change, std::string_view reply) {
  std::vector<std::string> arguments{std::string(AGENT_CHANGE_FLAG),
                                     std::string(change_word(change)),
                                     std::string(AGENT_REPLY_FLAG), std::string(reply)};
  // The ticket itself stays off the command line, which other processes can often read:
  // TICKET_FROM_INPUT takes its place, and elevated_input returns the text under the same
  // condition.
  if (const auto* on = std::get_if<AgentOn>(&change); on != nullptr && on->ticket) {
    arguments.emplace_back(AGENT_TICKET_FLAG);
    arguments.emplace_back(TICKET_FROM_INPUT);
  } else if (const auto* offer = std::get_if<AgentOffer>(&change)) {
    arguments.emplace_back(AGENT_SUBNET_FLAG);
    arguments.push_back(proto::to_string(offer->network));
  } else if (const auto* withdraw = std::get_if<AgentWithdraw>(&change)) {
    arguments.emplace_back(AGENT_SUBNET_FLAG);
    arguments.push_back(proto::to_string(withdraw->network));
  }
  return arguments;
}

std::string elevated_input(const AgentChange& change) {
  if (const auto* on = std::get_if<AgentOn>(&change); on != nullptr && on->ticket) {
    return *on->ticket;
  }
  return {};
}

} // namespace quorvel::desktop
