#pragma once
// Sign-in with a code shown on the joining device and typed in elsewhere (the device
// authorization grant): the control plane asks the provider for a device code, the device shows
// the address and the user code, and the control plane polls the token endpoint at the
// provider's interval until the person signed in, declined, or the code ran out. The waits run
// on the control plane's clock.

#include "quorvel/control/sign_in/oidc/id_token.h"
#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view DEVICE_CODE_GRANT =
    "urn:ietf:params:oauth:grant-type:device_code";
// A sign-in never polls longer than this, whatever the provider says.
inline constexpr std::chrono::seconds MAX_DEVICE_CODE_WAIT{900};
inline constexpr std::uint64_t DEFAULT_POLL_INTERVAL_SECONDS = 5;
inline constexpr std::uint64_t MAX_POLL_INTERVAL_SECONDS = 60;
inline constexpr std::uint64_t SLOW_DOWN_STEP_SECONDS = 5;

// "{}" as each says.
inline constexpr std::string_view NO_CODE_SIGN_IN =
    "{} does not offer signing in with a code; sign in through the browser instead (the "
    "Quorvel app, or `qv login --browser`)";
inline constexpr std::string_view PROVIDER_REFUSED_START =
    "the identity provider refused to start sign-in: {}";
inline constexpr std::string_view PARSING_DEVICE_CODE = "parsing the device code";
inline constexpr std::string_view CODE_EXPIRED_UNUSED =
    "the sign-in code expired before anyone used it";
inline constexpr std::string_view SIGN_IN_DECLINED = "sign-in was declined";
inline constexpr std::string_view SIGN_IN_CODE_EXPIRED = "the sign-in code expired";

// The provider's answer to the device authorization request: an object (the address also
// under "verification_url") or an array of the six values in this order.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  // Seconds; DEFAULT_POLL_INTERVAL_SECONDS when the provider gives none.
  std::uint64_t interval = DEFAULT_POLL_INTERVAL_SECONDS;

  friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
};

// Asks the provider for a device code. Fails with NO_CODE_SIGN_IN, PROVIDER_REFUSED_START,
// PARSING_DEVICE_CODE over the reader's error, the address checks of
// `require_https_provider_url`, or the request's failures.
boost::asio::awaitable<base::Result<DeviceCode>>
start_device_code_sign_in(const OidcHttpClient& client, Provider provider, SsoConfig config);

// Polls until the person signed in, and checks the ID token (without a nonce) at the clock's
// wall time. The first request goes after the first wait; the interval is the provider's, 1 s
// for 0, at most MAX_POLL_INTERVAL_SECONDS, and SLOW_DOWN_STEP_SECONDS longer after each
// "slow_down". Fails with CODE_EXPIRED_UNUSED once the smaller of the code's lifetime and
// MAX_DEVICE_CODE_WAIT is over, SIGN_IN_DECLINED, SIGN_IN_CODE_EXPIRED,
// PROVIDER_REFUSED_SIGN_IN, NO_ID_TOKEN, the token's refusals or the requests' failures; on
// cancellation, at its next wait, with kind Cancelled.
boost::asio::awaitable<base::Result<SignInIdentity>>
poll_device_code_token(const OidcHttpClient& client, Provider provider, SsoConfig config,
                       DeviceCode code, base::Clock& clock);

} // namespace quorvel::control
