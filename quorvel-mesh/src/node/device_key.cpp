/*
 * Creates, stores and loads the secret key that gives a device its identity, and parses endpoint
 * ids typed as text. A key file is put in place with a hard link, which cannot replace an existing
 * file, so processes that start together end up with the same key. Loaded and generated keys both
 * pass through `from_secret`, which derives the public id from the secret.
 */
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_file.h"
#include "quorvel/sys/state_folder.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/random.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorKind;
using base::Result;

const base::log::Logger& key_logger() {
  static const base::log::Logger logger{"quorvel_mesh::device_key"};
  return logger;
}

// Only the owner may read a device key; a file that others could read is narrowed.
void narrow_if_others_can_read(const fs::path& path) {
  if (!sys::readable_by_others(path)) {
    return;
  }
  std::error_code failed;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  failed);
  // Not fatal: the failure is logged and the caller goes on to load the key.
  if (failed) {
    key_logger().warn("{} can be read by other accounts, and narrowing it failed: {}",
                      path.string(), failed.message());
    return;
  }
  key_logger().warn(fmt::runtime(DEVICE_KEY_NARROWED), path.string());
}

Result<DeviceKey> load_key_file(const fs::path& path) {
  // A failed read returns before `Wipe` exists, as there is no content to zero then.
  Result<base::Bytes> content = sys::read_file(path);
  if (!content) {
    return content.error();
  }
  // The content is the secret: it is zeroed before it goes, whatever the outcome.
  struct Wipe {
    // A reference to the buffer inside `content`. `wipe` is declared after `content` and so is
    // destroyed before it, while the bytes are still there; the return value has been built by
    // then.
    base::Bytes& bytes;
    ~Wipe() { crypto::secure_zero(bytes); }
  } wipe{*content};
  if (content->size() != DEVICE_KEY_BYTES) {
    return Error(fmt::format(fmt::runtime(DEVICE_KEY_SIZE_REFUSAL), path.string()),
                 ErrorKind::InvalidData);
  }
  narrow_if_others_can_read(path);
  return DeviceKey::from_secret(*content).context("reading {}", path.string());
}

Result<DeviceKey> create_key_file(const fs::path& state_folder, const fs::path& path) {
  if (auto made = sys::create_private_folder(state_folder); !made) {
    return std::move(made).error().context("creating {}", state_folder.string());
  }
  Result<DeviceKey> key = DeviceKey::generate();
  if (!key) {
    return key;
  }
  // The short id of the new key is part of the name, so processes creating different keys at once
  // do not normally share a temporary file.
  const fs::path temporary =
      state_folder / fmt::format("{}.{}.tmp", DEVICE_KEY_FILE, key->id().short_id());
  if (auto written = sys::write_new_file(temporary, key->secret().view(), sys::FileSecrecy::Secret);
      !written) {
    return written.error();
  }
  std::error_code linked;
  // The key is written in full under the temporary name first, so no other process can find a
  // half-written file at `path`. A rename would not do, since on POSIX it silently replaces a key
  // that is already there.
  fs::create_hard_link(temporary, path, linked);
  std::error_code ignored;
  // Removes only the extra name; a linked key stays reachable through `path`. The separate error
  // code keeps the outcome in `linked` intact for the checks below.
  fs::remove(temporary, ignored);
  if (!linked) {
    return key;
  }
  if (linked == std::errc::file_exists) {
    // Another process made its key meanwhile; the one linked first is the device's key.
    return load_key_file(path);
  }
  return base::error_from_errno(linked.value()).context("creating {}", path.string());
}

Result<crypto::EndpointId> invalid_id(std::string_view text, std::string_view reason) {
  return Error(fmt::format(fmt::runtime(INVALID_ENDPOINT_ID), text, reason),
               ErrorKind::InvalidInput);
}

} // namespace

Result<DeviceKey> DeviceKey::from_secret(base::ByteView secret) {
  // Must come before `first<DEVICE_KEY_BYTES>()` below, which requires at least that many bytes.
  if (secret.size() != DEVICE_KEY_BYTES) {
    return Error::of_kind(ErrorKind::InvalidInput, "a device key is {} bytes, not {}",
                          DEVICE_KEY_BYTES, secret.size());
  }
  auto key = crypto::Ed25519SecretKey::from_bytes(secret);
  if (!key) {
    return std::move(key.error()).context("reading a device key");
  }
  return DeviceKey(crypto::SecretBytes<DEVICE_KEY_BYTES>(secret.first<DEVICE_KEY_BYTES>()),
                   crypto::EndpointId(key->public_key()));
}

Result<DeviceKey> DeviceKey::generate() {
  crypto::SecretBytes<DEVICE_KEY_BYTES> secret;
  crypto::random_bytes(secret.span());
  return from_secret(secret.view());
}

Result<transport::SecretKey> DeviceKey::transport_key() const {
  return transport::SecretKey::from_bytes(secret_.view());
}

Result<DeviceKey> load_or_create_device_key(const fs::path& state_folder) {
  const fs::path path = state_folder / DEVICE_KEY_FILE;
  std::error_code failed;
  const fs::file_status status = fs::status(path, failed);
  // Whatever is there is loaded, so that a damaged key or a folder in its place is reported
  // and never replaced by a new identity.
  if (!failed && status.type() != fs::file_type::not_found) {
    return load_key_file(path);
  }
  // Also reached when the status query failed for another reason. A key that exists after all is
  // still kept: the link then fails with "file exists" and that key is loaded.
  return create_key_file(state_folder, path);
}

Result<DeviceKey> load_device_key(const fs::path& state_folder) {
  const fs::path path = state_folder / DEVICE_KEY_FILE;
  std::error_code failed;
  const fs::file_status status = fs::status(path, failed);
  // Only a missing file gets this message; after any other status failure the load is tried and
  // reports its own error.
  if (status.type() == fs::file_type::not_found) {
    return Error(fmt::format(fmt::runtime(DEVICE_KEY_MISSING), path.string()), ErrorKind::NotFound);
  }
  return load_key_file(path);
}

Result<crypto::EndpointId> parse_endpoint_id(std::string_view text) {
  const std::string_view trimmed = proto::trim_white_space(text);
  if (trimmed.empty()) {
    return Error(std::string(EMPTY_ENDPOINT_ID), ErrorKind::InvalidInput);
  }
  // 64 characters are only ever hexadecimal; anything else may be base32, read in upper case.
  const bool hex = trimmed.size() == 2 * crypto::EndpointId::SIZE;
  Result<base::Bytes> bytes =
      hex ? base::from_hex(trimmed) : base::from_base32(base::ascii_upper(trimmed));
  // Checked only for text that could be decoded; a decoding error is reported separately below,
  // with its own reason.
  if (bytes && bytes->size() != crypto::EndpointId::SIZE) {
    return invalid_id(trimmed,
                      fmt::format("{} bytes, not {}", bytes->size(), crypto::EndpointId::SIZE));
  }
  if (!bytes) {
    return invalid_id(trimmed, bytes.error().chain_text());
  }
  // The parsed key is not kept. This only ensures that bytes refused as an Ed25519 public key are
  // refused as an id too.
  if (auto key = crypto::Ed25519PublicKey::from_bytes(*bytes); !key) {
    return invalid_id(trimmed, key.error().chain_text());
  }
  return crypto::EndpointId::from_bytes(*bytes);
}

} // namespace quorvel::mesh
