#pragma once
// A small OpenID Connect identity provider for the tests of sign-in: HTTPS on 127.0.0.1 with a
// certificate for "localhost" from a test authority of its own, whose PEM file the test trusts
// (nothing turns the client's verification off). It serves the discovery document, its key set,
// the browser authorization, the device authorization and the token endpoint, and signs its ID
// tokens with an RSA key of its own.
//
// Each endpoint answers from a queue of scripted answers while it has one (slow_down,
// authorization_pending, access_denied, broken documents ...), else by default: the document
// and keys as they should be, a device code, and at the token endpoint an ID token for the
// person of `set_person`, with the nonce of the browser sign-in whose code came back. Every
// request is recorded.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::control::testing {

inline constexpr std::string_view OIDC_CLIENT_ID = "quorvel-test-client";
inline constexpr std::string_view OIDC_KEY_ID = "provider-key-1";
inline constexpr std::string_view AUTHORIZE_PATH = "/authorize";
inline constexpr std::string_view DEVICE_PATH = "/device";
inline constexpr std::string_view TOKEN_PATH = "/token";
inline constexpr std::string_view JWKS_PATH = "/jwks";
inline constexpr std::string_view DEVICE_CODE = "device-code-1";
inline constexpr std::string_view USER_CODE = "WDJB-MJHT";

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  // Extra header fields, such as "location".
  std::vector<std::pair<std::string, std::string>> headers;
};

// An answer of `status` with {"error": error} (and its description when given).
ScriptedAnswer provider_error(unsigned status, std::string_view error,
                              std::string_view description = {});

struct ReceivedRequest {
  std::string method;
  // Path and query.
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;
  // The body's pairs in order, decoded.
  std::vector<std::pair<std::string, std::string>> form() const;
};

class OidcProvider {
public:
  // Starts the provider; the authority's PEM goes to `folder`/"provider-ca.pem".
  explicit OidcProvider(const std::filesystem::path& folder);
  ~OidcProvider();
  OidcProvider(const OidcProvider&) = delete;
  OidcProvider& operator=(const OidcProvider&) = delete;

  // "https://localhost:PORT".
  std::string issuer() const;
  std::uint16_t port() const;
  const std::filesystem::path& ca_file() const;

  // The next request to `path` gets `answer`; answers queue up in order.
  void script(std::string_view path, ScriptedAnswer answer);
  // The discovery document and the key set that the default answers carry.
  nlohmann::json discovery() const;
  nlohmann::json key_set() const;

  // Who the default token answers are for.
  void set_person(std::string email, std::string subject = "subject-1");
  // The claims of a good token for the person, expiring an hour after `now` (Unix seconds).
  nlohmann::json claims(std::uint64_t now) const;
  // `claims` as a token signed with the provider's key, under `alg` and OIDC_KEY_ID.
  std::string sign(const nlohmann::json& claims, std::string_view alg = "RS256") const;
  // The time that default tokens are made at; the system's clock when never set.
  void set_now(std::uint64_t unix_seconds);

  // What a browser does with an authorization address: the provider reads its query as the
  // authorization endpoint does and hands back the code that the redirect would carry.
  std::string approve(std::string_view authorization_url);

  // The requests to `path` (without query) so far.
  std::vector<ReceivedRequest> requests(std::string_view path) const;
  // Waits, at most 10 s of real time, until `count` requests to `path` have arrived.
  bool wait_for_requests(std::string_view path, std::size_t count) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The value of the query parameter `name` in `url`, as it stands there (not decoded); empty
// when the address has none.
std::string query_value(std::string_view url, std::string_view name);

} // namespace quorvel::control::testing
