/*
 * Finds a provider's endpoints from its issuer address and carries the form exchanges with it.
 * Discovery checks the configured address before any request, fetches the description, requires it
 * to name the same issuer, and then puts each endpoint it lists through the same address rule.
 * Callers build a form with `add_client_credentials`, send it with `post_form_to_provider`, and
 * can turn an error body into text with `read_provider_error_reply`.
 */
#include "quorvel/control/sign_in/oidc/oidc_provider.h"

#include "sign_in/oidc/json_record.h"

#include "quorvel/base/ip_address.h"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace quorvel::control {
namespace asio = boost::asio;

namespace {

// Judges the parsed host, not the start of the text, so a longer name that merely begins with
// `localhost` does not count. Names are not looked up: only the exact name `localhost` and literal
// loopback addresses pass, and a URL that does not parse is not local.
bool is_loopback_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return false;
  }
  switch (parsed->host_type()) {
  case boost::urls::host_type::ipv4:
  case boost::urls::host_type::ipv6: {
    auto address = base::IpAddress::parse(parsed->host_address());
    return address && address->is_loopback();
  }
  case boost::urls::host_type::name:
    return parsed->host_address() == "localhost";
  default:
    return false;
  }
}

// The numbers are the places in the array form. The device and browser endpoints may be missing,
// as a provider need not offer both.
base::Result<Provider> read_provider(std::string_view body) {
  auto record = detail::JsonRecord::parse(body);
  if (!record) {
    return std::move(record.error());
  }
  auto issuer = record->text(0, "issuer");
  if (!issuer) {
    return std::move(issuer.error());
  }
  auto device = record->optional_text(1, "device_authorization_endpoint");
  if (!device) {
    return std::move(device.error());
  }
  auto authorization = record->optional_text(2, "authorization_endpoint");
  if (!authorization) {
    return std::move(authorization.error());
  }
  auto token = record->text(3, "token_endpoint");
  if (!token) {
    return std::move(token.error());
  }
  auto keys = record->text(4, "jwks_uri");
  if (!keys) {
    return std::move(keys.error());
  }
  return Provider{std::move(*issuer), std::move(*device), std::move(*authorization),
                  std::move(*token), std::move(*keys)};
}

} // namespace

// The result is a view into `text`; text made only of slashes becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

// An https address passes on its scheme alone. Plain http needs both `allow_http` and a loopback
// host, and the two errors tell a host that is not local from a scheme that is not allowed.
base::Result<void> require_https_provider_url(std::string_view url, const SsoConfig& config) {
  if (url.starts_with("https://")) {
    return base::ok();
  }
  if (config.allow_http && url.starts_with("http://")) {
    if (is_loopback_host(url)) {
      return base::ok();
    }
    return base::Error::of_kind(base::ErrorKind::InvalidInput, fmt::runtime(PLAIN_HTTP_NOT_LOCAL),
                                url);
  }
  return base::Error::of_kind(base::ErrorKind::InvalidInput, fmt::runtime(NON_HTTPS_PROVIDER_URL),
                              url);
}

asio::awaitable<base::Result<Provider>> discover_oidc_provider(const OidcHttpClient& client,
                                                               SsoConfig config) {
  // An owned copy without trailing slashes, so the path can be appended as it stands and the
  // issuer comparison below has a fixed form.
  const std::string base(without_trailing_slashes(config.issuer));
  if (auto allowed = require_https_provider_url(base, config); !allowed) {
    co_return std::move(allowed.error());
  }
  const std::string address = base + std::string(DISCOVERY_PATH);
  base::Result<ProviderAnswer> answer = co_await client.get(address);
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (answer->status < 200 || answer->status > 299) {
    const std::string status = answer->reason.empty()
                                   ? fmt::format("{}", answer->status)
                                   : fmt::format("{} {}", answer->status, answer->reason);
    co_return base::Error::of_kind(base::ErrorKind::Other, fmt::runtime(ADDRESS_ANSWERED), address,
                                   status);
  }
  base::Result<Provider> provider = read_provider(answer->body);
  if (!provider) {
    co_return std::move(provider.error()).context(fmt::runtime(PARSING_ADDRESS), address);
  }
  const std::string_view named = without_trailing_slashes(provider->issuer);
  // A description that names another issuer is refused before its endpoints are looked at. Only
  // the comparison ignores trailing slashes; the returned provider keeps its issuer as sent.
  if (named != base) {
    co_return base::Error::of_kind(base::ErrorKind::InvalidData, fmt::runtime(ISSUER_DIFFERS),
                                   named, base);
  }
  // Checked in this order, so the first bad address is the one named.
  for (const std::optional<std::string>* endpoint :
       {&provider->device_authorization_endpoint, &provider->authorization_endpoint}) {
    if (*endpoint) {
      if (auto allowed = require_https_provider_url(**endpoint, config); !allowed) {
        co_return std::move(allowed.error());
      }
    }
  }
  for (const std::string* endpoint : {&provider->token_endpoint, &provider->jwks_uri}) {
    if (auto allowed = require_https_provider_url(*endpoint, config); !allowed) {
      co_return std::move(allowed.error());
    }
  }
  co_return std::move(*provider);
}

// A client without a secret sends only its id. `extra` follows in its own order, and repeated
// names are not merged.
FormPairs add_client_credentials(const SsoConfig& config, FormPairs extra) {
  FormPairs form{{"client_id", config.client_id}};
  if (config.client_secret) {
    form.emplace_back("client_secret", *config.client_secret);
  }
  form.insert(form.end(), std::make_move_iterator(extra.begin()),
              std::make_move_iterator(extra.end()));
  return form;
}

// A status such as 400 is not an error here, because OAuth providers explain a refusal in a JSON
// body; the caller gets the status and decides. The parse only proves that the body is JSON, and
// its text is handed on unparsed.
asio::awaitable<base::Result<ProviderReply>>
post_form_to_provider(const OidcHttpClient& client, std::string url, FormPairs form) {
  base::Result<ProviderAnswer> answer = co_await client.post_form(url, std::move(form));
  if (!answer) {
    co_return std::move(answer.error());
  }
  if (!detail::parse_json(answer->body)) {
    co_return base::Error::of_kind(base::ErrorKind::InvalidData, fmt::runtime(NOT_JSON_ANSWER),
                                   url);
  }
  co_return ProviderReply{answer->status, std::move(answer->body)};
}

std::string read_provider_error_reply(std::string_view json) {
  auto value = detail::parse_json(json);
  if (!value || !value->is_object()) {
    return std::string(UNKNOWN_PROVIDER_ERROR);
  }
  auto error = value->find("error");
  if (error == value->end() || !error->is_string()) {
    return std::string(UNKNOWN_PROVIDER_ERROR);
  }
  auto description = value->find("error_description");
  if (description != value->end() && description->is_string()) {
    // Gives, for example, `invalid_grant (code expired)`. A description that is not text is left
    // out.
    return fmt::format("{} ({})", error->get<std::string>(), description->get<std::string>());
  }
  return error->get<std::string>();
}

} // namespace quorvel::control
