/*
 * Obtains a certificate over ACME and renews it while the relay runs. keep_certificate is the
 * long-running loop: it installs a cached certificate if there is one, waits until renewal is due,
 * then calls Client::obtain, which goes through directory, account, order, proof of the name,
 * finalization and download. Signed requests pass through post and send, which share the nonce,
 * account key and account URL without a lock, so one client must not run two requests at once.
 * During the proof, authorize puts an answer into Challenges, from which challenge_handler serves
 * it over HTTP.
 */
#include "acme_client.h"

#include "relay_log.h"

#include "quorvel/crypto/certificate_request.h"
#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"
#include "quorvel/sys/state_file.h"

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <chrono>

namespace quorvel::relay::acme {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

constexpr std::string_view JOSE = "application/jose+json";
constexpr std::string_view PEM_CHAIN = "application/pem-certificate-chain";
constexpr std::string_view BAD_NONCE = "urn:ietf:params:acme:error:badNonce";
// Retries after the first attempt, so one request is sent at most six times.
constexpr int NONCE_RETRIES = 5;

// JSON of the authority, read without exceptions: a text that is no JSON is discarded.
json parse_json(std::string_view text) {
  return json::parse(text, nullptr, false);
}

// Invalid UTF-8 in a value the authority sent is replaced rather than thrown about.
std::string to_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Empty stands for a missing member, a member that is no string, and a value that is no object, as
// discarded JSON is. Callers therefore need a single check for emptiness.
std::string string_member(const json& value, std::string_view name) {
  if (!value.is_object()) {
    return {};
  }
  auto found = value.find(name);
  return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The authority's problem document as one text, else the status.
base::Error problem(const HttpAnswer& answer) {
  json body = parse_json(answer.body);
  std::string detail = string_member(body, "detail");
  std::string type = string_member(body, "type");
  if (detail.empty() && type.empty()) {
    return base::Error::of_kind(base::ErrorKind::InvalidData,
                                "the certificate authority answered with status {}", answer.status);
  }
  return base::Error::of_kind(base::ErrorKind::InvalidData,
                              "the certificate authority says: {} ({})", detail, type);
}

// The account key belongs to the cache folder, while the certificate files carry the domain: for a
// domain D they are D.crt and D.key.
std::filesystem::path account_key_path(const AcmeConfig& config) {
  return config.cache / "account.key";
}
std::filesystem::path chain_path(const AcmeConfig& config) {
  return config.cache / (config.domain + ".crt");
}
std::filesystem::path key_path(const AcmeConfig& config) {
  return config.cache / (config.domain + ".key");
}

// Any read failure counts as having no text, not only a missing file.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = sys::read_file(path);
  if (!bytes) {
    return std::nullopt;
  }
  return std::string(base::as_text(*bytes));
}

} // namespace

void Challenges::put(std::string token, std::string key_authorization) {
  std::lock_guard lock(mu_);
  answers_[std::move(token)] = std::move(key_authorization);
}

void Challenges::remove(const std::string& token) {
  std::lock_guard lock(mu_);
  answers_.erase(token);
}

// The answer is copied while the lock is held, so a remove that follows cannot take it away from
// the caller. The path must come without its query.
std::optional<std::string> Challenges::answer(std::string_view path) const {
  if (!path.starts_with(CHALLENGE_PATH)) {
    return std::nullopt;
  }
  std::string_view token = path.substr(CHALLENGE_PATH.size());
  std::lock_guard lock(mu_);
  auto found = answers_.find(token);
  if (found == answers_.end()) {
    return std::nullopt;
  }
  return found->second;
}

transport::RelayHttpHandler challenge_handler(std::shared_ptr<const Challenges> challenges) {
  return [challenges = std::move(challenges)](
             const transport::RelayRequest& request) -> std::optional<transport::RelayHttpAnswer> {
    if (request.method != "GET") {
      return std::nullopt;
    }
    std::string_view target = request.target;
    // Cuts off the query, so "PATH?x=1" is looked up as "PATH". Without a '?' the search gives
    // npos and the whole target is kept.
    std::optional<std::string> answer = challenges->answer(target.substr(0, target.find('?')));
    if (!answer) {
      return std::nullopt;
    }
    transport::RelayHttpAnswer http;
    http.content_type = "application/octet-stream";
    http.body = std::move(*answer);
    return http;
  };
}

Client::Client(AcmeConfig config, std::shared_ptr<Challenges> challenges, asio::thread_pool& pool,
               base::Clock& clock)
    : config_(std::move(config)), challenges_(std::move(challenges)), pool_(pool), clock_(clock) {}

// Reads and writes files, so obtain runs it on the pool. Once a key is held, later calls return at
// once and renewals sign with the same key.
base::Result<void> Client::load_or_make_account_key() {
  if (account_key_) {
    return base::ok();
  }
  std::filesystem::path path = account_key_path(config_);
  if (std::optional<std::string> pem = read_text(path)) {
    auto key = crypto::P256Key::from_pem(*pem);
    // A file that holds no usable key is an error and is left as it is; replacing it would
    // silently move the relay to another account.
    if (!key) {
      return std::move(key.error()).context("reading {}", path.string());
    }
    account_key_ = std::move(*key);
    return base::ok();
  }
  auto key = crypto::P256Key::generate();
  if (!key) {
    return key.error();
  }
  std::string pem = key->private_pem();
  // The key is on disk before it is kept for signing, so no account gets registered with a key
  // that a restart would lose.
  if (auto written = sys::write_new_file(path, base::as_bytes(pem), sys::FileSecrecy::Secret);
      !written) {
    return written.error();
  }
  account_key_ = std::move(*key);
  return base::ok();
}

std::optional<CertificatePem> Client::cached() const {
  std::optional<std::string> chain = read_text(chain_path(config_));
  std::optional<std::string> key = read_text(key_path(config_));
  // Chain and key are of use only together, so one without the other counts as no cache.
  if (!chain || !key) {
    return std::nullopt;
  }
  return CertificatePem{std::move(*chain), std::move(*key)};
}

base::Result<void> Client::save(const CertificatePem& certificate) const {
  // The key first: a chain on disk always has its key beside it.
  if (auto written = sys::write_state_file(key_path(config_), base::as_bytes(certificate.key),
                                           sys::FileSecrecy::Secret);
      !written) {
    return written;
  }
  return sys::write_state_file(chain_path(config_), base::as_bytes(certificate.chain),
                               sys::FileSecrecy::Secret);
}

asio::awaitable<base::Result<HttpAnswer>> Client::send(const HttpRequest& request) {
  // An exchange takes no cancellation: a stop that came during the one before is seen here.
  if (co_await base::stop_was_requested()) {
    co_return base::stop_requested_error();
  }
  // The work captures references only (see the header).
  base::Result<HttpAnswer> answer = co_await base::run_blocking(
      pool_, [&request, this] { return http_exchange(request, config_.roots); });
  if (answer) {
    // Refusals bring a nonce too, so it is taken whatever the status. An answer without the header
    // leaves the stored one alone.
    if (std::string nonce = answer->header("Replay-Nonce"); !nonce.empty()) {
      nonce_ = std::move(nonce);
    }
  }
  co_return answer;
}

asio::awaitable<base::Result<void>> Client::fetch_nonce() {
  HttpRequest request{"HEAD", directory_.new_nonce, {}, {}, {}};
  auto answer = co_await send(request);
  if (!answer) {
    co_return std::move(answer.error()).context("asking for a nonce");
  }
  // send has stored the nonce from the answer's header. Only its presence is checked here, not the
  // answer's status.
  if (nonce_.empty()) {
    co_return base::Error("the certificate authority gave no nonce", base::ErrorKind::InvalidData);
  }
  co_return base::ok();
}

// Signs `payload` with the account key and sends it, fetching a nonce first when none is left over
// from an earlier answer. An empty payload reads the resource at `url`, as ACME has no plain GET
// for it. The three views are not copied at the start, so their texts must live until the call
// completes. An answer with status 400 or above comes back as an error.
asio::awaitable<base::Result<HttpAnswer>>
Client::post(std::string_view url, std::string_view payload, std::string_view accept) {
  for (int attempt = 0;; ++attempt) {
    if (nonce_.empty()) {
      if (auto fetched = co_await fetch_nonce(); !fetched) {
        co_return fetched.error();
      }
    }
    json header = {{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
    // Until the account has a URL the authority can know the signer only by the public key itself;
    // afterwards it expects the account URL in its place.
    if (account_url_.empty()) {
      header["jwk"] = parse_json(account_key_->jwk());
    } else {
      header["kid"] = account_url_;
    }
    // A nonce is good for one request. It is already in the header, and clearing it here makes
    // sure that a failed exchange cannot lead to its reuse.
    nonce_.clear();
    auto body = account_key_->sign_jws(to_text(header), payload);
    if (!body) {
      co_return body.error();
    }
    HttpRequest request{"POST", std::string(url), std::move(*body), std::string(JOSE),
                        std::string(accept)};
    auto answer = co_await send(request);
    if (!answer) {
      co_return answer.error();
    }
    // A refused nonce is the authority asking for a retry with the fresh one it sent.
    if (answer->status == 400 && attempt < NONCE_RETRIES &&
        string_member(parse_json(answer->body), "type") == BAD_NONCE) {
      continue;
    }
    if (answer->status >= 400) {
      co_return problem(*answer);
    }
    co_return answer;
  }
}

// Asks until the resource leaves "pending" and "processing", with POLL_INTERVAL between questions
// and at most MAX_POLLS of them. Gives back the last body, in which obtain finds the certificate's
// address.
asio::awaitable<base::Result<std::string>> Client::poll(std::string_view url,
                                                        std::string_view what) {
  for (int polls = 0; polls < MAX_POLLS; ++polls) {
    auto answer = co_await post(url, "");
    if (!answer) {
      co_return std::move(answer.error()).context("asking about {}", what);
    }
    json body = parse_json(answer->body);
    std::string status = string_member(body, "status");
    if (status != "pending" && status != "processing") {
      if (status == "invalid") {
        std::string detail;
        if (body.contains("challenges") && body["challenges"].is_array()) {
          for (const json& challenge : body["challenges"]) {
            if (challenge.is_object() && challenge.contains("error")) {
              detail = string_member(challenge["error"], "detail");
            }
          }
        }
        // An error of the resource itself, as an order has, takes precedence over those found in
        // its challenges.
        if (body.contains("error")) {
          detail = string_member(body["error"], "detail");
        }
        co_return base::Error::of_kind(base::ErrorKind::InvalidData, "{} failed: {}", what,
                                       detail.empty() ? "no reason given" : detail);
      }
      co_return answer->body;
    }
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    if (auto waited = co_await clock_.wait_for(POLL_INTERVAL); !waited) {
      co_return waited.error();
    }
  }
  co_return base::Error::of_kind(base::ErrorKind::TimedOut, "{} did not finish", what);
}

asio::awaitable<base::Result<void>> Client::authorize(std::string_view url) {
  auto answer = co_await post(url, "");
  if (!answer) {
    co_return std::move(answer.error()).context("reading an authorization");
  }
  json body = parse_json(answer->body);
  // The authority may still hold an earlier proof of this name, and then there is no challenge to
  // answer.
  if (string_member(body, "status") == "valid") {
    co_return base::ok();
  }
  std::string token, challenge_url;
  if (body.is_object() && body.contains("challenges") && body["challenges"].is_array()) {
    for (const json& challenge : body["challenges"]) {
      if (string_member(challenge, "type") == "http-01") {
        token = string_member(challenge, "token");
        challenge_url = string_member(challenge, "url");
      }
    }
  }
  if (token.empty() || challenge_url.empty()) {
    co_return base::Error("the certificate authority offers no HTTP challenge",
                          base::ErrorKind::Unsupported);
  }
  // The answer must be in place before the challenge is started, since the authority may fetch it
  // at once. It is the token, a dot and the account key's thumbprint, which ties the proof to this
  // account.
  challenges_->put(token, token + "." + account_key_->jwk_thumbprint());
  // The empty object tells the authority to begin checking; an empty payload would only read the
  // challenge.
  auto started = co_await post(challenge_url, "{}");
  if (!started) {
    challenges_->remove(token);
    co_return std::move(started.error()).context("starting the HTTP challenge");
  }
  // Polls the authorization, not the challenge. The answer is withdrawn before the result is
  // looked at, so that neither success nor failure leaves it behind.
  auto done = co_await poll(url, "the HTTP challenge");
  challenges_->remove(token);
  if (!done) {
    co_return done.error();
  }
  co_return base::ok();
}

asio::awaitable<base::Result<CertificatePem>> Client::obtain() {
  // The steps sit in a lambda so that whichever of them fails, its error gets the domain and
  // directory added in one place below. The lambda must outlive its coroutine, which reaches
  // `this` through it.
  auto run = [this]() -> asio::awaitable<base::Result<CertificatePem>> {
    if (auto loaded =
            co_await base::run_blocking(pool_, [this] { return load_or_make_account_key(); });
        !loaded) {
      co_return loaded.error();
    }
    HttpRequest directory_request{"GET", config_.directory_url, {}, {}, {}};
    auto directory = co_await send(directory_request);
    if (!directory) {
      co_return std::move(directory.error()).context("reading the directory");
    }
    json urls = parse_json(directory->body);
    // Read anew each time, so a renewal months later follows addresses the authority has changed.
    // A missing entry becomes empty and is refused below.
    directory_ = {string_member(urls, "newNonce"), string_member(urls, "newAccount"),
                  string_member(urls, "newOrder")};
    if (directory->status != 200 || directory_.new_nonce.empty() ||
        directory_.new_account.empty() || directory_.new_order.empty()) {
      co_return base::Error("it is not an ACME directory", base::ErrorKind::InvalidData)
          .context("reading the directory");
    }

    // Registration has to be signed with the public key in its header, which post does only while
    // this is empty. For a key it already knows, the authority answers with the existing account,
    // so registering before each certificate makes no second one.
    account_url_.clear();
    json account = {{"termsOfServiceAgreed", true}, {"contact", {config_.contact}}};
    std::string account_text = to_text(account);
    auto registered = co_await post(directory_.new_account, account_text);
    if (!registered) {
      co_return std::move(registered.error()).context("registering the account");
    }
    // From here on post names the account by this URL.
    account_url_ = registered->header("Location");
    if (account_url_.empty()) {
      co_return base::Error("the account has no URL", base::ErrorKind::InvalidData)
          .context("registering the account");
    }

    // The braces make a list with one object, since an order can name several identifiers.
    json order_request = {{"identifiers", {{{"type", "dns"}, {"value", config_.domain}}}}};
    std::string order_text = to_text(order_request);
    auto ordered = co_await post(directory_.new_order, order_text);
    if (!ordered) {
      co_return std::move(ordered.error()).context("ordering the certificate");
    }
    // The order's own address comes only in this header; it is needed below to poll for the
    // result.
    std::string order_url = ordered->header("Location");
    json order = parse_json(ordered->body);
    std::string finalize = string_member(order, "finalize");
    if (order_url.empty() || finalize.empty() || !order.contains("authorizations") ||
        !order["authorizations"].is_array()) {
      co_return base::Error("the order is incomplete", base::ErrorKind::InvalidData)
          .context("ordering the certificate");
    }
    for (const json& authorization : order["authorizations"]) {
      if (!authorization.is_string()) {
        continue;
      }
      std::string authorization_url = authorization.get<std::string>();
      if (auto authorized = co_await authorize(authorization_url); !authorized) {
        co_return std::move(authorized.error()).context("proving the name {}", config_.domain);
      }
    }

    // Each certificate gets a new key of its own, apart from the account key. It stays in memory
    // until the chain has arrived, and the two are returned together.
    auto key = crypto::P256Key::generate();
    if (!key) {
      co_return key.error();
    }
    auto csr = crypto::certificate_request(*key, config_.domain);
    if (!csr) {
      co_return csr.error();
    }
    json finalize_request = {{"csr", crypto::base64url(*csr)}};
    std::string finalize_text = to_text(finalize_request);
    if (auto finalized = co_await post(finalize, finalize_text); !finalized) {
      co_return std::move(finalized.error()).context("finalizing the order");
    }
    // An accepted finalization does not mean that the certificate is ready, so the order is polled
    // until it has been issued.
    auto issued = co_await poll(order_url, "the order");
    if (!issued) {
      co_return issued.error();
    }
    std::string certificate_url = string_member(parse_json(*issued), "certificate");
    if (certificate_url.empty()) {
      co_return base::Error("the order names no certificate", base::ErrorKind::InvalidData);
    }
    auto chain = co_await post(certificate_url, "", PEM_CHAIN);
    if (!chain) {
      co_return std::move(chain.error()).context("downloading the certificate");
    }
    // The chain is passed on as received; keep_certificate learns whether it is usable when it
    // installs it.
    co_return CertificatePem{std::move(chain->body), key->private_pem()};
  };
  auto got = co_await run();
  if (!got) {
    co_return std::move(got.error())
        .context("getting a certificate for {} from {}", config_.domain, config_.directory_url);
  }
  co_return got;
}

asio::awaitable<base::Result<void>> keep_certificate(std::shared_ptr<Client> client,
                                                     std::shared_ptr<transport::RelayServerTls> tls,
                                                     std::string domain, base::Clock& clock) {
  // A stop is the normal end of the task: it reaches the task as the result of the wait or the
  // exchange it finds, and the task looks for it before each wait, since the blocking exchanges
  // and file reads take no cancellation.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<CertificatePem> current =
      co_await base::run_blocking(client->pool(), [&client] { return client->cached(); });
  if (current) {
    if (auto installed = tls->replace(current->chain, current->key); !installed) {
      relay_logger().warn("not using the cached certificate of {}: {}", domain,
                          installed.error().chain_text());
      // Forgetting it makes the loop below ask for a new certificate at once instead of waiting
      // for this one's expiry.
      current.reset();
    }
  }
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    // Without a certificate, or with one whose expiry cannot be read, there is no date to wait for
    // and a new one is requested right away.
    auto expires = current ? crypto::pem_chain_not_after(current->chain) : std::nullopt;
    if (expires && *expires - clock.wall_now() > RENEW_BEFORE) {
      // Waits until RENEW_BEFORE ahead of expiry. If that were 30 days and the certificate had 90
      // left, the wait would be 60. The loop then compares with the wall clock again, so a clock
      // set back meanwhile leads to a further wait, not an early renewal.
      auto wait = std::chrono::duration_cast<base::Clock::duration>(*expires - RENEW_BEFORE -
                                                                    clock.wall_now());
      if (auto waited = co_await clock.wait_for(wait); !waited) {
        co_return waited.error();
      }
      continue;
    }
    auto obtained = co_await client->obtain();
    if (!obtained) {
      if (obtained.error().is(base::ErrorKind::Cancelled)) {
        co_return obtained.error();
      }
      // A failure is logged and tried again after RETRY_AFTER. Until then the relay goes on
      // serving the certificate it has.
      relay_logger().warn("{}", obtained.error().chain_text());
    } else if (auto installed = tls->replace(obtained->chain, obtained->key); !installed) {
      relay_logger().warn("the certificate authority's certificate for {} is not usable: {}",
                          domain, installed.error().chain_text());
    } else {
      // The certificate is already being served, so failing to save it is only a warning; the cost
      // is that a restart may have to order another.
      auto saved = co_await base::run_blocking(
          client->pool(), [&client, &obtained] { return client->save(*obtained); });
      if (!saved) {
        relay_logger().warn("could not keep the certificate of {}: {}", domain,
                            saved.error().chain_text());
      }
      relay_logger().info("serving a new certificate for {}", domain);
      // Lets the next round compute its wait from the new expiry, without the pause meant for
      // failures.
      current = std::move(*obtained);
      continue;
    }
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    if (auto waited = co_await clock.wait_for(RETRY_AFTER); !waited) {
      co_return waited.error();
    }
  }
}

// The key is made afresh at each call and goes only into the returned TLS object, not to disk, so
// cached never finds a placeholder.
base::Result<std::shared_ptr<transport::RelayServerTls>>
placeholder_tls(const std::string& domain) {
  auto key = crypto::P256Key::generate();
  if (!key) {
    return key.error();
  }
  auto cert = crypto::self_signed_certificate(*key, domain, PLACEHOLDER_VALIDITY);
  if (!cert) {
    return cert.error();
  }
  return transport::RelayServerTls::from_pem(*cert, key->private_pem());
}

} // namespace quorvel::relay::acme
