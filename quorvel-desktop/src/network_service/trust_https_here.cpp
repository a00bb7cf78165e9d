#include "quorvel/desktop/network_service/trust_https_here.h"

#include "quorvel/mesh/rules/client/rules_current.h"

#include <string>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

CurrentRules current_rules_of(mesh::RulesAsker asker) {
  return [asker = std::move(asker)]() {
    return mesh::ensure_rules_current(asker, HTTPS_RULES_LIMIT);
  };
}

asio::awaitable<base::Result<std::optional<bool>>>
ask_service_to_trust_https(const AskNetworkService& ask, ip::NetworkPipeRequest request) {
  base::Result<std::optional<ip::NetworkPipeReply>> answered = co_await ask(std::move(request));
  if (!answered) {
    co_return std::move(answered.error());
  }
  if (!*answered) {
    co_return std::nullopt;
  }
  const auto* https = std::get_if<ip::NetworkPipeReply::Https>(&(*answered)->value);
  if (https == nullptr) {
    co_return std::nullopt;
  }
  co_return std::optional<bool>(https->trusted);
}

asio::awaitable<base::Result<void>> trust_network_authorities_here(CurrentRules current,
                                                                   AskNetworkService ask, bool on) {
  base::Result<std::shared_ptr<const mesh::Known>> rules = co_await current();
  if (!rules) {
    co_return std::move(rules.error());
  }
  if (*rules == nullptr) {
    co_return base::Error(std::string(HTTPS_NEEDS_SIGNED_RULES), base::ErrorKind::Unsupported);
  }
  base::Result<std::optional<bool>> answered = co_await ask_service_to_trust_https(
      ask, ip::NetworkPipeRequest{ip::NetworkPipeRequest::SetTrustHttps{on}});
  if (!answered) {
    co_return std::move(answered.error());
  }
  if (!*answered) {
    co_return base::Error(std::string(NO_NETWORK_SERVICE_FOR_HTTPS), base::ErrorKind::NotFound);
  }
  co_return base::ok();
}

} // namespace quorvel::desktop
