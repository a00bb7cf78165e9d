/*
 * Runs an HTTPS server on a thread of its own and answers sign-in requests from scripts or from
 * built-in defaults. A connection is accepted, read request by request and passed to `on_request`,
 * which records the request, takes a scripted answer for its path if one waits, and otherwise
 * works out the default. The test's thread and the server's thread meet in `State`, where one
 * mutex guards what both change. A browser sign-in spans two steps: the authorization stores a
 * nonce and a challenge under a new code, and the token endpoint later looks that code up.
 */
#include "quorvel/control/testing/oidc_provider.h"

#include "quorvel/crypto/base64url.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/sha256.h"
#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvel::control::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using nlohmann::json;

namespace {

// Decodes form text: '+' becomes a space and "%41" becomes "A". A '%' with fewer than two
// characters after it is kept as it stands.
std::string decode_component(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at '&' first and decodes afterwards, so an encoded "%26" inside a value does not cut it.
// Only the first '=' of a pair divides it: "a=b=c&d" gives a with "b=c" and d with an empty value.
std::vector<std::pair<std::string, std::string>> decode_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    std::size_t end = text.find('&');
    std::string_view pair = text.substr(0, end);
    std::size_t equals = pair.find('=');
    pairs.emplace_back(decode_component(pair.substr(0, equals)),
                       equals == std::string_view::npos
                           ? std::string()
                           : decode_component(pair.substr(equals + 1)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return pairs;
}

// The first pair of that name wins. A missing name and an empty value look the same to the caller.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

std::string without_query(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// OpenSSL allocates the number because `value` starts null, and `owned` frees it. The bytes are
// big-endian without leading zeros, the form a JWK wants: 65537 becomes 01 00 01, which is "AQAB"
// in base64url.
base::Bytes bignum_param(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  crypto::BigNumPtr owned(value);
  base::Bytes out(static_cast<std::size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  return out;
}

} // namespace

ScriptedAnswer provider_error(unsigned status, std::string_view error,
                              std::string_view description) {
  json body = {{"error", error}};
  if (!description.empty()) {
    body["error_description"] = description;
  }
  return ScriptedAnswer{status, body.dump(), {}};
}

std::vector<std::pair<std::string, std::string>> ReceivedRequest::form() const {
  return decode_pairs(body);
}

// Shared by the test's thread and the server's thread. Methods ending in `_locked` expect the
// caller to hold `mu`, which is not recursive, so they must not lock it again. `issuer`, `sign`,
// `discovery` and `key_set` need no lock, as they read only the port and the key, both set before
// the thread starts.
struct OidcProvider::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  std::filesystem::path ca_file;
  crypto::EvpPkeyPtr signing_key{EVP_RSA_gen(2048)};
  std::uint16_t port = 0;

  mutable std::mutex mu;
  // Mutable, like the mutex, so that the const `wait_for_requests` can wait on it.
  mutable std::condition_variable arrived;
  // Guarded by mu.
  std::map<std::string, std::deque<ScriptedAnswer>> scripts;
  // Each request beside its path without the query, in order of arrival. Nothing is removed, so
  // counts only grow over the provider's life.
  std::vector<std::pair<std::string, ReceivedRequest>> received;
  std::string email = "ada@example.com";
  std::string subject = "subject-1";
  std::optional<std::uint64_t> now;
  struct Approval {
    std::string nonce;
    std::string challenge;
  };
  // Sign-ins approved but not yet redeemed, by code.
  std::map<std::string, Approval> approvals;
  int next_code = 1;

  std::string issuer() const { return "https://localhost:" + std::to_string(port); }

  std::uint64_t now_locked() const {
    return now ? *now : static_cast<std::uint64_t>(std::time(nullptr));
  }

  // The expiry follows from `at` and not from the clock: at 1000 the token ends at 4600. A test
  // can thus make an expired token by passing an early time.
  json claims_locked(std::uint64_t at) const {
    return {
        {"iss", issuer()}, {"sub", subject}, {"aud", OIDC_CLIENT_ID},  {"exp", at + 3600},
        {"iat", at},       {"email", email}, {"email_verified", true}, {"name", "Ada Lovelace"}};
  }

  // Signs base64url(header) + "." + base64url(claims) and appends the signature as the third part.
  // The header carries `alg` as given, while any name other than RS384 and RS512 is signed with
  // SHA-256, so a test can make a token whose header names an algorithm that was not used.
  std::string sign(const json& claims, std::string_view alg) const {
    const json header = {{"alg", alg}, {"kid", OIDC_KEY_ID}, {"typ", "JWT"}};
    const std::string input = crypto::base64url(base::as_bytes(header.dump())) + "." +
                              crypto::base64url(base::as_bytes(claims.dump()));
    const EVP_MD* digest = alg == "RS512"   ? EVP_sha512()
                           : alg == "RS384" ? EVP_sha384()
                                            : EVP_sha256();
    crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, signing_key.get());
    // The first call, without a buffer, only asks for the largest signature size; the second signs
    // and sets the size really used.
    EVP_DigestSign(ctx.get(), nullptr, &size, base::as_bytes(input).data(), input.size());
    base::Bytes signature(size);
    EVP_DigestSign(ctx.get(), signature.data(), &size, base::as_bytes(input).data(), input.size());
    signature.resize(size);
    return input + "." + crypto::base64url(signature);
  }

  json discovery() const {
    return {{"issuer", issuer()},
            {"authorization_endpoint", issuer() + std::string(AUTHORIZE_PATH)},
            {"device_authorization_endpoint", issuer() + std::string(DEVICE_PATH)},
            {"token_endpoint", issuer() + std::string(TOKEN_PATH)},
            {"jwks_uri", issuer() + std::string(JWKS_PATH)},
            {"response_types_supported", {"code"}},
            {"id_token_signing_alg_values_supported", {"RS256"}}};
  }

  json key_set() const {
    return {{"keys",
             {{{"kty", "RSA"},
               {"use", "sig"},
               {"alg", "RS256"},
               {"kid", OIDC_KEY_ID},
               {"n", crypto::base64url(bignum_param(signing_key.get(), OSSL_PKEY_PARAM_RSA_N))},
               {"e", crypto::base64url(bignum_param(signing_key.get(), OSSL_PKEY_PARAM_RSA_E))}}}}};
  }

  // Takes the query without its '?'. Codes count up from "code-1", so two sign-ins never share an
  // entry. A nonce or challenge that the query lacks is stored as empty text.
  std::string approve_locked(std::string_view query) {
    const auto pairs = decode_pairs(query);
    const std::string code = "code-" + std::to_string(next_code++);
    approvals[code] = Approval{value_of(pairs, "nonce"), value_of(pairs, "code_challenge")};
    return code;
  }

  // The default answers, as a provider that works would give them.
  ScriptedAnswer answer_locked(const ReceivedRequest& request, const std::string& path) {
    auto json_answer = [](unsigned status, const json& body) {
      return ScriptedAnswer{status, body.dump(), {}};
    };
    if (path == "/.well-known/openid-configuration") {
      return json_answer(200, discovery());
    }
    if (path == JWKS_PATH) {
      return json_answer(200, key_set());
    }
    if (path == AUTHORIZE_PATH) {
      const std::string_view target = request.target;
      // With no '?' in the target, npos + 1 wraps to 0 and the whole path is read as one name
      // without a value, so every parameter comes out empty.
      const std::string query(target.substr(std::min(target.size(), target.find('?') + 1)));
      const auto pairs = decode_pairs(query);
      const std::string code = approve_locked(query);
      const std::string redirect = value_of(pairs, "redirect_uri");
      // Without an address to redirect to, the code goes back in a JSON body, so a test can still
      // read it.
      if (redirect.empty()) {
        return json_answer(200, {{"code", code}, {"state", value_of(pairs, "state")}});
      }
      return ScriptedAnswer{
          302,
          "",
          {{"location", redirect + "?code=" + code + "&state=" + value_of(pairs, "state")}}};
    }
    // Every path not handled above needs the client's id in its form, so an unknown path without
    // it gets 401 and not 404.
    const auto form = request.form();
    if (value_of(form, "client_id") != OIDC_CLIENT_ID) {
      return json_answer(401, {{"error", "invalid_client"}});
    }
    if (path == DEVICE_PATH) {
      return json_answer(200, {{"device_code", DEVICE_CODE},
                               {"user_code", USER_CODE},
                               {"verification_uri", issuer() + "/activate"},
                               {"expires_in", 600},
                               {"interval", 5}});
    }
    if (path == TOKEN_PATH) {
      const std::string grant = value_of(form, "grant_type");
      json claims = claims_locked(now_locked());
      if (grant == "authorization_code") {
        // Finds nothing for a code that was never given out or was already redeemed.
        auto approval = approvals.find(value_of(form, "code"));
        if (approval == approvals.end()) {
          return json_answer(400, {{"error", "invalid_grant"}});
        }
        const std::string verifier = value_of(form, "code_verifier");
        // The S256 check of PKCE: the hash of the verifier sent now must equal the challenge
        // stored at approval, which ties the token request to the client that began the sign-in.
        if (crypto::base64url(crypto::sha256(base::as_bytes(verifier))) !=
            approval->second.challenge) {
          return json_answer(400, {{"error", "invalid_grant"},
                                   {"error_description", "the code verifier does not match"}});
        }
        claims["nonce"] = approval->second.nonce;
        // A code works once. It is erased only after the verifier matched, so a mismatch leaves it
        // in place.
        approvals.erase(approval);
      } else if (grant != "urn:ietf:params:oauth:grant-type:device_code" ||
                 value_of(form, "device_code") != DEVICE_CODE) {
        return json_answer(400, {{"error", "invalid_grant"}});
      }
      return json_answer(200, {{"access_token", "access-1"},
                               {"token_type", "Bearer"},
                               {"id_token", sign(claims, "RS256")}});
    }
    return json_answer(404, {{"error", "not_found"}});
  }

  // Recording and choosing the answer happen under one lock, so requests take scripted answers in
  // the order they are recorded. A scripted answer replaces the default entirely: a scripted
  // authorization stores no code to redeem.
  ScriptedAnswer on_request(const ReceivedRequest& request) {
    const std::string path = without_query(request.target);
    std::lock_guard lock(mu);
    received.emplace_back(path, request);
    arrived.notify_all();
    auto script = scripts.find(path);
    // A used-up queue stays in the map, so an entry may exist with nothing in it.
    if (script != scripts.end() && !script->second.empty()) {
      ScriptedAnswer answer = std::move(script->second.front());
      script->second.pop_front();
      return answer;
    }
    return answer_locked(request, path);
  }

  // Serves one connection until it fails, the client closes it or a request does not ask to keep
  // it alive.
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls);
    error_code code;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, code));
    if (code) {
      co_return;
    }
    // Lives across the loop because a read may take in bytes of the next request, which must still
    // be there on the next turn.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request,
                                asio::redirect_error(asio::use_awaitable, code));
      if (code) {
        co_return;
      }
      ReceivedRequest received_request{
          std::string(request.method_string()), std::string(request.target()), request.body(), {}};
      for (const auto& field : request) {
        std::string name(field.name_string());
        // Header names ignore case in HTTP; lower case lets a test look up "authorization" however
        // the client wrote it. When a name is repeated, the last value stays.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        received_request.headers[name] = std::string(field.value());
      }
      ScriptedAnswer answer = on_request(received_request);
      http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
      response.set(http::field::content_type, "application/json");
      // `set` replaces a field, so a scripted "content-type" takes the place of the JSON default.
      for (const auto& [name, value] : answer.headers) {
        response.set(name, value);
      }
      response.body() = std::move(answer.body);
      response.keep_alive(request.keep_alive());
      // Sets the content length from the body, so it has to come after the body is in place.
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, code));
      if (code || !request.keep_alive()) {
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      error_code code;
      asio::ip::tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, code));
      if (code) {
        co_return;
      }
      // Each connection runs as its own coroutine, so an idle one does not hold up the next
      // accept. The handler drops an exception, which ends that connection alone.
      asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }
};

// Makes an authority and a "localhost" certificate signed by it, then listens before the thread
// starts. A client may therefore connect as soon as the constructor returns.
OidcProvider::OidcProvider(const std::filesystem::path& folder)
    : state_(std::make_unique<State>()) {
  crypto::testing::CertificateSpec authority_spec;
  authority_spec.organisation = "Quorvel test identity provider authority";
  authority_spec.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                                crypto::testing::basic_constraints(true, std::nullopt)}};
  const auto authority = crypto::testing::TestAuthority::make(authority_spec);
  auto server_key = crypto::P256Key::generate();
  EXPECT_TRUE(server_key);
  crypto::testing::CertificateSpec server_spec;
  server_spec.organisation = "identity provider";
  server_spec.serial = base::Bytes(16, 0x44);
  server_spec.dns_names = {"localhost"};
  auto server = crypto::testing::make_x509(server_spec, server_key->native_handle(),
                                           authority.key.get(), authority.cert.get());
  state_->ca_file = folder / "provider-ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // test reads it.
  std::ofstream(state_->ca_file, std::ios::binary) << crypto::testing::to_pem(authority.der);
  const std::string cert_pem = crypto::testing::to_pem(crypto::testing::to_der(server.get()));
  const std::string key_pem = server_key->private_pem();
  state_->tls.use_certificate_chain(asio::buffer(cert_pem));
  state_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);

  // Port 0 lets the system pick a free port, so several providers can run side by side.
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  // Must be read after the bind and before the thread starts: the port is part of the issuer,
  // which both threads read without a lock.
  state_->port = state_->acceptor.local_endpoint().port();
  // Queued before `run`, which would return at once if it had no work.
  asio::co_spawn(state_->io, state_->accept(), [](std::exception_ptr) {});
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// `stop` makes `run` return even with connections open; the join then keeps `State` alive until
// the thread has left it.
OidcProvider::~OidcProvider() {
  state_->io.stop();
  state_->thread.join();
}

std::string OidcProvider::issuer() const {
  return state_->issuer();
}
std::uint16_t OidcProvider::port() const {
  return state_->port;
}
const std::filesystem::path& OidcProvider::ca_file() const {
  return state_->ca_file;
}

// The path is compared without its query, so `path` must not carry one.
void OidcProvider::script(std::string_view path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->scripts[std::string(path)].push_back(std::move(answer));
}

json OidcProvider::discovery() const {
  return state_->discovery();
}
json OidcProvider::key_set() const {
  return state_->key_set();
}

void OidcProvider::set_person(std::string email, std::string subject) {
  std::lock_guard lock(state_->mu);
  state_->email = std::move(email);
  state_->subject = std::move(subject);
}

json OidcProvider::claims(std::uint64_t now) const {
  std::lock_guard lock(state_->mu);
  return state_->claims_locked(now);
}

std::string OidcProvider::sign(const json& claims, std::string_view alg) const {
  return state_->sign(claims, alg);
}

void OidcProvider::set_now(std::uint64_t unix_seconds) {
  std::lock_guard lock(state_->mu);
  state_->now = unix_seconds;
}

// Works on the state directly and sends no request: the call is not recorded and uses up no
// scripted answer.
std::string OidcProvider::approve(std::string_view authorization_url) {
  const std::size_t query = authorization_url.find('?');
  std::lock_guard lock(state_->mu);
  return state_->approve_locked(
      query == std::string_view::npos ? std::string_view() : authorization_url.substr(query + 1));
}

// Gives copies, so the server may go on recording while the test looks at them.
std::vector<ReceivedRequest> OidcProvider::requests(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<ReceivedRequest> out;
  for (const auto& [at, request] : state_->received) {
    if (at == path) {
      out.push_back(request);
    }
  }
  return out;
}

// The wait releases the lock, so the server's thread can record meanwhile. It counts earlier
// requests too and accepts more than `count`; after 10 s without enough it gives false.
bool OidcProvider::wait_for_requests(std::string_view path, std::size_t count) const {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, std::chrono::seconds(10), [&] {
    return static_cast<std::size_t>(
               std::count_if(state_->received.begin(), state_->received.end(),
                             [&](const auto& entry) { return entry.first == path; })) >= count;
  });
}

// The '?' or '&' before the name keeps "id" from matching inside "grid=". For "a?x=1&id=ab&y=2"
// and "id", the match is at 5, the value starts at 5 + 1 + 3 = 9 and ends before the '&' at 11,
// giving "ab".
std::string query_value(std::string_view url, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t at = url.find("?" + key);
  if (at == std::string_view::npos) {
    at = url.find("&" + key);
  }
  if (at == std::string_view::npos) {
    return {};
  }
  const std::size_t start = at + 1 + key.size();
  // For the last parameter `find` gives npos; the length is then still far past the end, and
  // `substr` stops at the end of the text.
  return std::string(url.substr(start, url.find('&', start) - start));
}

} // namespace quorvel::control::testing
