#pragma once
// The relay's ACME client (RFC 8555): it registers an account with the certificate authority,
// orders a certificate for the relay's host name, proves control of the name with an HTTP-01
// challenge that the relay's HTTP listener answers, and keeps the certificate renewed.
//
//     directory -> new nonce -> new account -> new order -> authorization (http-01)
//       -> answer the challenge at /.well-known/acme-challenge/<token>
//       -> finalize with a CSR -> poll the order -> download the chain
//
// The cache folder holds the account key (`account.key`) and the current certificate
// (`<domain>.crt`, chain PEM) with its key (`<domain>.key`), all readable by the owner only,
// so a restart reuses them instead of asking again.

#include "acme_http.h"

#include "quorvel/relay/relay_config.h"

#include "quorvel/transport/relay/relay_tls.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::relay::acme {

// Renew this long before the certificate expires.
inline constexpr std::chrono::hours RENEW_BEFORE{24 * 30};
// After a failed attempt, try again this much later.
inline constexpr std::chrono::hours RETRY_AFTER{1};
// Between two looks at an authorization or order still in progress.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{500};
// Looks before giving up on one that stays in progress.
inline constexpr int MAX_POLLS = 120;

inline constexpr std::string_view CHALLENGE_PATH = "/.well-known/acme-challenge/";
// How long the self-signed stand-in certificate is valid.
inline constexpr std::chrono::hours PLACEHOLDER_VALIDITY{24};

// The answers to the authority's HTTP-01 challenges, by token: written by the client, read by
// the relay's HTTP listener from any thread.
class Challenges {
public:
  void put(std::string token, std::string key_authorization);
  void remove(const std::string& token);
  // The answer for a request path, if it is a challenge this client is answering.
  std::optional<std::string> answer(std::string_view path) const;

private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> answers_; // guarded by mu_
};

// The relay's HTTP handler in the TLS modes: challenge answers, and 404 for the rest.
transport::RelayHttpHandler challenge_handler(std::shared_ptr<const Challenges> challenges);

struct CertificatePem {
  std::string chain;
  std::string key;
};

class Client {
public:
  Client(AcmeConfig config, std::shared_ptr<Challenges> challenges, boost::asio::thread_pool& pool,
         base::Clock& clock);

  // One full order. Fails naming the step and the authority's problem, if it sent one.
  boost::asio::awaitable<base::Result<CertificatePem>> obtain();

  // The cached certificate and key, if both are there. Blocks: call on the pool.
  std::optional<CertificatePem> cached() const;
  // Blocks: call on the pool.
  base::Result<void> save(const CertificatePem& certificate) const;

  // Where the client's blocking work runs.
  boost::asio::thread_pool& pool() const { return pool_; }

private:
  struct Directory {
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
  };

  base::Result<void> load_or_make_account_key();
  // The arguments of these coroutines are views or named objects of the caller: g++ 12
  // destroys a temporary of a co_await expression twice.
  boost::asio::awaitable<base::Result<HttpAnswer>> send(const HttpRequest& request);
  // A signed POST: with the JWK until the account is known, then with its URL; retries once
  // per refused nonce.
  boost::asio::awaitable<base::Result<HttpAnswer>>
  post(std::string_view url, std::string_view payload, std::string_view accept = {});
  boost::asio::awaitable<base::Result<void>> fetch_nonce();
  // POST-as-GET `url` until its status leaves "pending" and "processing".
  boost::asio::awaitable<base::Result<std::string>> poll(std::string_view url,
                                                         std::string_view what);
  boost::asio::awaitable<base::Result<void>> authorize(std::string_view url);

  AcmeConfig config_;
  std::shared_ptr<Challenges> challenges_;
  boost::asio::thread_pool& pool_;
  base::Clock& clock_;

  std::optional<crypto::P256Key> account_key_;
  Directory directory_;
  std::string account_url_;
  std::string nonce_;
};

// Keeps the relay's certificate: the cached one while it has more than RENEW_BEFORE left,
// else a new one from the authority, installed into `tls` as soon as it arrives. Runs until
// cancelled; failures are logged and retried after RETRY_AFTER.
boost::asio::awaitable<base::Result<void>>
keep_certificate(std::shared_ptr<Client> client, std::shared_ptr<transport::RelayServerTls> tls,
                 std::string domain, base::Clock& clock);

// A self-signed certificate for `domain` for the server to start with: the relay's HTTP
// listener must be up to answer the first challenge.
base::Result<std::shared_ptr<transport::RelayServerTls>> placeholder_tls(const std::string& domain);

} // namespace quorvel::relay::acme
