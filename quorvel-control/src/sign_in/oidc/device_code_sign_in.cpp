/*
 * Signs a user in with a code that is entered on another device. start_device_code_sign_in asks
 * the provider for the code and checks the addresses that come with it. The caller then hands the
 * resulting DeviceCode to poll_device_code_token, which asks the token endpoint again and again
 * until the provider grants, refuses or lets the code expire. A granted token is verified like
 * that of a browser sign-in, but without a nonce.
 */
#include "quorvel/control/sign_in/oidc/device_code_sign_in.h"

#include "sign_in/oidc/json_record.h"

#include "quorvel/control/sign_in/oidc/browser_sign_in.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace asio = boost::asio;

namespace {

// Stops at the first field that can't be read and returns that field's error. The complete address
// and the interval may be missing; the other fields are required.
base::Result<DeviceCode> read_device_code(std::string_view body) {
  auto record = detail::JsonRecord::parse(body);
  if (!record) {
    return std::move(record.error());
  }
  auto device_code = record->text(0, "device_code");
  if (!device_code) {
    return std::move(device_code.error());
  }
  auto user_code = record->text(1, "user_code");
  if (!user_code) {
    return std::move(user_code.error());
  }
  // Some providers spell the address "verification_url".
  auto uri = record->field(2, "verification_uri") != nullptr || record->is_array()
                 ? record->text(2, "verification_uri")
                 : record->text(2, "verification_url");
  if (!uri) {
    return std::move(uri.error());
  }
  auto complete = record->optional_text(3, "verification_uri_complete");
  if (!complete) {
    return std::move(complete.error());
  }
  auto expires_in = record->count(4, "expires_in");
  if (!expires_in) {
    return std::move(expires_in.error());
  }
  auto interval = record->optional_count(5, "interval");
  if (!interval) {
    return std::move(interval.error());
  }
  // Only a missing interval gets the default. An interval of 0 is passed on as it is, and
  // poll_device_code_token raises it to 1.
  return DeviceCode{std::move(*device_code),
                    std::move(*user_code),
                    std::move(*uri),
                    std::move(*complete),
                    *expires_in,
                    interval->value_or(DEFAULT_POLL_INTERVAL_SECONDS)};
}

// The provider's "error" text of a refusal, when it gave one.
std::optional<std::string> error_code_of(std::string_view json) {
  // A reply that isn't JSON, isn't an object or has no text under "error" gives nullopt, which
  // equals none of the codes the poll loop looks for and so ends as a plain refusal.
  auto value = detail::parse_json(json);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  auto error = value->find("error");
  if (error == value->end() || !error->is_string()) {
    return std::nullopt;
  }
  return error->get<std::string>();
}

} // namespace

asio::awaitable<base::Result<DeviceCode>>
start_device_code_sign_in(const OidcHttpClient& client, Provider provider, SsoConfig config) {
  if (!provider.device_authorization_endpoint) {
    co_return base::refusal(base::ErrorKind::InvalidData, NO_CODE_SIGN_IN, provider.issuer);
  }
  FormPairs form = add_client_credentials(config, {{"scope", std::string(SIGN_IN_SCOPE)}});
  base::Result<ProviderReply> reply = co_await post_form_to_provider(
      client, *provider.device_authorization_endpoint, std::move(form));
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (reply->status < 200 || reply->status > 299) {
    co_return base::refusal(base::ErrorKind::InvalidData, PROVIDER_REFUSED_START,
                            read_provider_error_reply(reply->json));
  }
  base::Result<DeviceCode> code = read_device_code(reply->json);
  if (!code) {
    co_return std::move(code.error()).context(fmt::runtime(PARSING_DEVICE_CODE));
  }
  // These addresses come from the reply, not from the configuration, so each has to pass the check
  // before the caller gets to see the code. One bad address refuses the whole start.
  if (auto allowed = require_https_provider_url(code->verification_uri, config); !allowed) {
    co_return std::move(allowed.error());
  }
  if (code->verification_uri_complete) {
    if (auto allowed = require_https_provider_url(*code->verification_uri_complete, config);
        !allowed) {
      co_return std::move(allowed.error());
    }
  }
  co_return std::move(*code);
}

// The coroutine holds client and clock by reference, so both must outlive the polling; the other
// arguments are copies in its own frame.
asio::awaitable<base::Result<SignInIdentity>>
poll_device_code_token(const OidcHttpClient& client, Provider provider, SsoConfig config,
                       DeviceCode code, base::Clock& clock) {
  // The deadline is fixed before the first wait, so waits and slow requests all count against the
  // code's lifetime.
  const base::Clock::time_point deadline =
      clock.now() +
      std::min<std::chrono::seconds>(std::chrono::seconds(code.expires_in), MAX_DEVICE_CODE_WAIT);
  // A 0 would make the loop ask without pause, so it becomes 1; a figure above
  // MAX_POLL_INTERVAL_SECONDS is cut to it.
  std::uint64_t interval =
      code.interval == 0 ? 1 : std::min(code.interval, MAX_POLL_INTERVAL_SECONDS);
  for (;;) {
    // The wait comes first, also before the first request, since the user needs time to enter the
    // code. A wait that fails ends the sign-in with its error.
    if (auto waited = co_await clock.wait_for(std::chrono::seconds(interval)); !waited) {
      co_return std::move(waited.error());
    }
    // Checked after the wait, so no request starts past the deadline. With an interval of 5 and a
    // lifetime of 12 seconds, requests go out at about 5 and 10, and the wake-up at 15 ends the
    // sign-in.
    if (clock.now() >= deadline) {
      co_return base::refusal(base::ErrorKind::InvalidData, CODE_EXPIRED_UNUSED);
    }
    // The form is built anew each round because the call below moves it away.
    FormPairs form = add_client_credentials(config, {{"grant_type", std::string(DEVICE_CODE_GRANT)},
                                                     {"device_code", code.device_code}});
    base::Result<ProviderReply> reply =
        co_await post_form_to_provider(client, provider.token_endpoint, std::move(form));
    // Only a provider's answer can keep the loop going; a call that fails outright isn't repeated.
    if (!reply) {
      co_return std::move(reply.error());
    }
    if (reply->status >= 200 && reply->status <= 299) {
      auto token = detail::id_token_of(reply->json);
      if (!token) {
        co_return base::refusal(base::ErrorKind::InvalidData, NO_ID_TOKEN);
      }
      base::Result<ProviderKeys> keys = co_await fetch_provider_keys(client, provider);
      if (!keys) {
        co_return std::move(keys.error());
      }
      // The time is read now, not at the start, because polling may have taken minutes and the
      // token was only just issued. No nonce was sent in this flow, so there is none to compare.
      co_return verify_id_token(*token, *keys, config.issuer, config, unix_now_seconds(clock),
                                std::nullopt);
    }
    const std::optional<std::string> error = error_code_of(reply->json);
    if (error == "authorization_pending") {
      continue;
    }
    if (error == "slow_down") {
      // The longer interval holds for all later rounds, not just the next one.
      interval += SLOW_DOWN_STEP_SECONDS;
      continue;
    }
    if (error == "access_denied") {
      co_return base::refusal(base::ErrorKind::InvalidData, SIGN_IN_DECLINED);
    }
    if (error == "expired_token") {
      co_return base::refusal(base::ErrorKind::InvalidData, SIGN_IN_CODE_EXPIRED);
    }
    co_return base::refusal(base::ErrorKind::InvalidData, PROVIDER_REFUSED_SIGN_IN,
                            read_provider_error_reply(reply->json));
  }
}

} // namespace quorvel::control
