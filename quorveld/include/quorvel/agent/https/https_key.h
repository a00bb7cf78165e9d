#pragma once
// The machine's HTTPS key while a certificate for it is being asked for, the bytes its device
// key signs in a certificate ask, and the log level of the certificate task's status line. The
// names a machine may ask for are those that admins' apps sign (mesh/https/https_names.h).
//
// The key is ECDSA on P-256, kept as a PKCS #8 PEM block in `machine.key.new` of the agent's
// HTTPS folder (readable by its owner only) and named to others by its DER public key.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view NEW_HTTPS_KEY_FILE = "machine.key.new";
// How long after HTTPS was turned on a missing authority is expected rather than warned about.
inline constexpr std::uint64_t HTTPS_SETTLING_SECS = 900;

struct HttpsKey {
  std::string private_pem;
  // SubjectPublicKeyInfo.
  base::Bytes public_der;
};

struct NewHttpsKey {
  std::filesystem::path path;
  base::Bytes public_der;
};

// A new key. Fails (kind Other) in context "making a key" only when OpenSSL does.
base::Result<HttpsKey> make_https_key();

// The DER public key of the private key in `pem`. Fails with kind InvalidData in context
// "reading a key" when it holds no P-256 private key.
base::Result<base::Bytes> parse_private_key_pem(std::string_view pem);

// The key of `https_folder/machine.key.new`: the one there when it reads as a key, else a new
// one that replaces whatever was there (created 0600, the folder made when missing, flushed to
// disk). Fails when a key cannot be made or written.
base::Result<NewHttpsKey> load_or_create_new_https_key(const std::filesystem::path& https_folder);

// What the device key signs to make a `SignedAsk`: "quorvel 2026 https ask", a zero byte and
// the ask's binary form. Fails only when the ask cannot be encoded (a text not UTF-8).
base::Result<base::Bytes> https_ask_signing_bytes(const proto::Ask& ask);

// The certificate task's status as its log line is judged.
struct HttpsStatus {
  std::optional<std::string> problem;
  // HTTPS is to be served on this machine.
  bool serving = false;
  // The task's two further flags; either makes a status without problem worth an info line.
  bool has_certificate = false;
  bool asking = false;
};

// Debug, info or warn: a problem is a warning once HTTPS has been on for HTTPS_SETTLING_SECS,
// before that only info when it is about the authority; a status without problem is info when
// HTTPS is on and a further flag is set; everything while HTTPS is off is debug.
// `settling` tells that HTTPS was turned on less than HTTPS_SETTLING_SECS ago, or that this
// cannot be told.
base::log::Level https_status_level(const HttpsStatus& status, bool settling);

} // namespace quorvel::agent
