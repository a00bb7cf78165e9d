#pragma once
// Whether this computer trusts the network's HTTPS authorities. The app never touches the
// computer's certificate store: it asks the network service, which adds the network's
// authorities to the trusted root authorities while the private network is on, and takes them
// out again. Runs on the runtime; the questions are handed in, so tests answer them.

#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/mesh/https/https_texts.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

using mesh::HTTPS_NEEDS_SIGNED_RULES;
inline constexpr std::string_view NO_NETWORK_SERVICE_FOR_HTTPS =
    "the network service does not run on this computer, or needs an update; it is what adds "
    "them here";
// How long bringing the rules current may take.
inline constexpr std::chrono::seconds HTTPS_RULES_LIMIT{20};

// This device's signed rules brought current; null when the network's rules are not signed.
using CurrentRules =
    std::function<boost::asio::awaitable<base::Result<std::shared_ptr<const mesh::Known>>>()>;

// `mesh::ensure_rules_current` with a copy of `asker` and HTTPS_RULES_LIMIT.
CurrentRules current_rules_of(mesh::RulesAsker asker);

// `request` (`Https` or `SetTrustHttps`) to the network service: whether it keeps the network's
// authorities trusted here; none when no service runs or its answer is of another kind; the
// service's or the pipe's failure as it is.
boost::asio::awaitable<base::Result<std::optional<bool>>>
ask_service_to_trust_https(const AskNetworkService& ask, ip::NetworkPipeRequest request);

// Brings the rules current, then asks the service to trust the network's authorities here
// (`on`) or no longer. Fails with the rules' failure, HTTPS_NEEDS_SIGNED_RULES for a network
// without signed rules (the service is not asked then), NO_NETWORK_SERVICE_FOR_HTTPS without a
// fitting answer, and the service's or the pipe's failure as it is. Asked whether or not HTTPS
// is on in the rules.
boost::asio::awaitable<base::Result<void>>
trust_network_authorities_here(CurrentRules current, AskNetworkService ask, bool on);

} // namespace quorvel::desktop
