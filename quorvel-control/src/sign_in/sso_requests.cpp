/*
 * Answers the admin requests that read, set or clear a network's sign-in settings. Both request
 * handlers first require an admin device and act on the network in that device's row, then end in
 * the same settings answer, which reads the store afresh and pairs the settings with a join
 * ticket. Setting goes in a fixed order: look up `allow_http` for the issuer, discover the
 * provider, then merge with the stored settings and write. Store work runs as closures given to
 * `on_store`, which own copies of what they need because the handlers are coroutines.
 */
#include "quorvel/control/sign_in/sso_requests.h"

#include "server/admin_support.h"

#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// The closures return this when there is no seal; like the store's own errors it then passes
// through `store_error_to_control_error` in the awaiting coroutine.
base::Error storage_failure() {
  return base::Error(std::string(proto::CONTROL_STORAGE_ERROR));
}

// The settings as a device sees them: never the secret.
proto::SsoSettings shown_settings(const SsoConfig& config) {
  proto::SsoSettings shown;
  shown.issuer = config.issuer;
  shown.client_id = config.client_id;
  // Tells the device that a secret is kept: sending settings back without one keeps it, as long as
  // issuer and client id are unchanged.
  shown.has_secret = config.client_secret.has_value();
  shown.domains = config.domains;
  shown.accept_username = config.accept_username;
  shown.redirect_port = config.redirect_port;
  shown.domain_hint = config.domain_hint;
  return shown;
}

proto::ControlReply sso_reply(std::optional<proto::SsoSettings> settings,
                              std::optional<std::string> ticket) {
  return proto::ControlReply{proto::ControlReply::Sso{std::move(settings), std::move(ticket)}};
}

// The new settings of `wanted` over `stored`, for the normalised `issuer`.
SsoConfig next_settings(const proto::SsoSettings& wanted, std::string issuer,
                        const std::optional<SsoConfig>& stored) {
  SsoConfig next;
  next.issuer = std::move(issuer);
  next.client_id = std::string(proto::trim_white_space(wanted.client_id));
  next.domains = wanted.domains;
  next.accept_username = wanted.accept_username;
  next.redirect_port = wanted.redirect_port;
  next.domain_hint = wanted.domain_hint;
  // An empty secret is none, as the store keeps it.
  if (wanted.client_secret && !wanted.client_secret->empty()) {
    next.client_secret = wanted.client_secret;
  }
  // What carries over depends on what changed. With the same issuer and client id, a missing
  // secret is taken from the store, and the unverified-email and tenant settings stay. With the
  // same issuer but a new client id, only `allow_http` stays and an absent secret stays absent.
  // With a new issuer nothing stays.
  const bool same_issuer = stored && stored->issuer == next.issuer;
  if (same_issuer && stored->client_id == next.client_id) {
    if (!next.client_secret) {
      next.client_secret = stored->client_secret;
    }
    next.allow_unverified_email = stored->allow_unverified_email;
    next.allowed_tenants = stored->allowed_tenants;
  }
  next.allow_http = same_issuer && stored->allow_http;
  return next;
}

} // namespace

// Trims before dropping slashes, since a space after the last slash would otherwise hide it.
// Issuers are compared with `==`, so a requested one must pass through here first.
std::string normalize_issuer(std::string_view issuer) {
  return std::string(without_trailing_slashes(proto::trim_white_space(issuer)));
}

asio::awaitable<Answer> answer_sign_in_settings(SsoRequestParts parts, std::string network) {
  auto read = [network,
               seal = parts.sign_in->seal](Store& store) -> base::Result<std::optional<SsoConfig>> {
    if (!seal) {
      return storage_failure();
    }
    return get_sso_settings(store, network, *seal);
  };
  base::Result<std::optional<SsoConfig>> config = co_await on_store(parts.store, std::move(read));
  if (!config) {
    co_return store_error_to_control_error(config.error()).to_error();
  }
  // Having no settings is an answer, not a failure: the reply then holds neither settings nor
  // ticket.
  if (!*config) {
    co_return sso_reply(std::nullopt, std::nullopt);
  }
  // Must be built before the next statement, which moves `network` away.
  std::string key = fmt::format("{}{}", mesh::NETWORK_SIGN_IN_KEY_PREFIX, network);
  asio::awaitable<base::Result<proto::JoinTicket>> building =
      relays_for_network(parts.store, parts.identity, std::move(network), std::move(key));
  base::Result<proto::JoinTicket> ticket = co_await std::move(building);
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  base::Result<std::string> text = mesh::encode_join_ticket(*ticket);
  if (!text) {
    co_return refusal(proto::ControlErrorCode::Internal,
                      fmt::format(fmt::runtime(READING_RELAYS), text.error().chain_text()));
  }
  co_return sso_reply(shown_settings(**config), std::move(*text));
}

// Yields not the settings but whether those stored for exactly this issuer have `allow_http` set.
// No settings or another issuer give false, so a new issuer is probed without that permission.
asio::awaitable<base::Result<bool>> load_sso_settings(SsoRequestParts parts, std::string network,
                                                      std::string issuer) {
  auto read = [network = std::move(network), issuer = std::move(issuer),
               seal = parts.sign_in->seal](Store& store) -> base::Result<bool> {
    if (!seal) {
      return storage_failure();
    }
    base::Result<std::optional<SsoConfig>> stored = get_sso_settings(store, network, *seal);
    if (!stored) {
      return std::move(stored.error());
    }
    return *stored && (*stored)->issuer == issuer && (*stored)->allow_http;
  };
  base::Result<bool> allowed = co_await on_store(parts.store, std::move(read));
  if (!allowed) {
    co_return store_error_to_control_error(allowed.error()).to_error();
  }
  co_return *allowed;
}

asio::awaitable<Answer> answer_sso(SsoRequestParts parts, crypto::EndpointId peer,
                                   proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::move(caller.error());
  }
  co_return co_await answer_sign_in_settings(parts, std::move(caller->network));
}

asio::awaitable<Answer> answer_set_sso(SsoRequestParts parts, crypto::EndpointId peer,
                                       proto::ControlRequest request) {
  // Throws `std::bad_variant_access` if the request holds another kind, so call this for `SetSso`
  // only.
  auto set = std::get<proto::ControlRequest::SetSso>(std::move(request.value));
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::move(caller.error());
  }
  const std::string network = caller->network;
  // A request without settings clears them. This path never contacts the provider, so one that is
  // down cannot block it.
  if (!set.settings) {
    auto clear = [network, acting = caller->device, now = now_ms(parts.clock),
                  signer = control_signer(parts.identity)](Store& store) {
      return clear_sso_settings(store, network, &acting, now, signer.get());
    };
    base::Result<void> cleared = co_await on_store(parts.store, std::move(clear));
    if (!cleared) {
      co_return store_error_to_control_error(cleared.error()).to_error();
    }
    announce_network_change(*parts.live, network);
    co_return co_await answer_sign_in_settings(parts, network);
  }

  // The provider must answer before anything is stored.
  std::string issuer = normalize_issuer(set.settings->issuer);
  base::Result<bool> allow_http = co_await load_sso_settings(parts, network, issuer);
  if (!allow_http) {
    co_return std::move(allow_http.error());
  }
  base::Result<std::shared_ptr<const OidcHttpClient>> client =
      parts.sign_in->provider_client(parts.store.strand.get_inner_executor());
  if (!client) {
    co_return refusal(proto::ControlErrorCode::Internal, client.error().chain_text());
  }
  // The probe carries just the issuer and `allow_http`, so a wrong client id or secret does not
  // show here. Only whether discovery succeeds counts; the provider it returns is not used
  // further.
  SsoConfig probe;
  probe.issuer = issuer;
  probe.allow_http = *allow_http;
  asio::awaitable<base::Result<Provider>> discovering =
      discover_oidc_provider(**client, std::move(probe));
  base::Result<Provider> provider = co_await std::move(discovering);
  if (!provider) {
    co_return refusal(
        proto::ControlErrorCode::Invalid,
        fmt::format(fmt::runtime(PROVIDER_DOES_NOT_ANSWER), provider.error().chain_text()));
  }

  // The closure owns `acting` and `signer`, so the pointers it hands to the store call stay valid
  // while it runs.
  auto store = [network, wanted = std::move(*set.settings), issuer = std::move(issuer),
                acting = caller->device, now = now_ms(parts.clock),
                signer = control_signer(parts.identity),
                seal = parts.sign_in->seal](Store& store) -> base::Result<void> {
    if (!seal) {
      return storage_failure();
    }
    // Read here rather than before discovery, as the stored settings may have changed during that
    // wait and the merge must start from the current ones.
    base::Result<std::optional<SsoConfig>> stored = get_sso_settings(store, network, *seal);
    if (!stored) {
      return std::move(stored.error());
    }
    const SsoConfig next = next_settings(wanted, issuer, *stored);
    return set_sso_settings(store, network, next, &acting, now, signer.get(), *seal);
  };
  base::Result<void> stored = co_await on_store(parts.store, std::move(store));
  if (!stored) {
    co_return store_error_to_control_error(stored.error()).to_error();
  }
  co_return co_await answer_sign_in_settings(parts, network);
}

} // namespace quorvel::control
