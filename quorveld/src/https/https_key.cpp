/*
 * Makes, reads and stores the P-256 keys behind the machine's certificates, and picks the log
 * level for the certificate state. A new key is kept in its own file until a certificate arrives
 * for it, so repeated calls return the same public key.
 */
#include "quorvel/agent/https/https_key.h"

#include "quorvel/proto/private_tld.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/system_error.h"

#include <algorithm>
#include <system_error>

namespace quorvel::agent {

namespace fs = std::filesystem;

base::Result<HttpsKey> make_https_key() {
  auto key = crypto::P256Key::generate();
  if (!key) {
    return std::move(key).error().context("making a key");
  }
  return HttpsKey{key->private_pem(), key->public_key_der()};
}

// Checks that the text is a private key and returns only its public half in DER, the form that
// certificates are matched against.
base::Result<base::Bytes> parse_private_key_pem(std::string_view pem) {
  auto key = crypto::P256Key::from_pem(pem);
  if (!key) {
    return std::move(key).error().context("reading a key");
  }
  return key->public_key_der();
}

// The stored key is reused while it parses; replacing it on each call would leave a certificate
// issued for the earlier public key without its private half.
base::Result<NewHttpsKey> load_or_create_new_https_key(const fs::path& https_folder) {
  const fs::path path = https_folder / NEW_HTTPS_KEY_FILE;
  if (auto content = sys::read_file(path)) {
    if (auto public_der = parse_private_key_pem(base::as_text(*content))) {
      return NewHttpsKey{path, std::move(*public_der)};
    }
  }
  // Missing, unreadable or not a key: a new one takes its place without a word.
  auto key = make_https_key();
  if (!key) {
    return key.error();
  }
  // The unusable file is cleared before the new key is written; an absent file is no error here.
  std::error_code ignored;
  fs::remove(path, ignored);
  std::error_code made;
  fs::create_directories(https_folder, made);
  if (made) {
    return base::error_from_code(made).context("creating {}", https_folder.string());
  }
  if (auto written = sys::create_and_write_file(path, base::as_bytes(key->private_pem),
                                                sys::FileSecrecy::Secret);
      !written) {
    return written.error();
  }
  return NewHttpsKey{path, std::move(key->public_der)};
}

base::Result<base::Bytes> https_ask_signing_bytes(const proto::Ask& ask) {
  return proto::ask_signing_bytes(ask);
}

// While settling, a problem whose text contains "authority" is Info, and the same problem
// afterwards is Warn. The match is on the wording, so changing that message changes its level.
// With no problem, a certificate or an open ask gives Info, and neither gives Debug.
base::log::Level https_status_level(const HttpsStatus& status, bool settling) {
  using base::log::Level;
  if (!status.serving) {
    return Level::Debug;
  }
  if (!status.problem) {
    return status.has_certificate || status.asking ? Level::Info : Level::Debug;
  }
  if (settling && status.problem->find("authority") != std::string::npos) {
    return Level::Info;
  }
  return Level::Warn;
}

} // namespace quorvel::agent
