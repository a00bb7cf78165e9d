#include "quorvel/desktop/start/agent_change.h"

namespace quorvel::desktop {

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
  if (text == "offer" && network) {
    return AgentOffer{*network};
  }
  if (text == "withdraw" && network) {
    return AgentWithdraw{*network};
  }
  return base::Error(std::string(UNKNOWN_AGENT_CHANGE), base::ErrorKind::InvalidInput);
}

boost::asio::awaitable<base::Result<void>> apply_agent_change(std::string, AgentChange) {
  co_return base::Error(std::string(AGENT_CHANGE_NOT_BUILT), base::ErrorKind::Unsupported);
}

} // namespace quorvel::desktop
