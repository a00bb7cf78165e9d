#pragma once
// A device's long-lived identity: its Ed25519 key pair, and the file that keeps it.
//
// The secret lives in `device.key` in the program's state folder: exactly 32 raw bytes, no
// header. The public key is the device's endpoint id. The post-quantum key of the device is
// derived from the same secret, so the file fixes both identities. A new key file is made
// under a temporary name and hard-linked into place, so that processes starting together on
// one folder all end up with the one key that won.

#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/crypto/endpoint_id.h"
#include "quorvel/crypto/secret.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view DEVICE_KEY_FILE = "device.key";
inline constexpr std::size_t DEVICE_KEY_BYTES = 32;

// "{}" is the key file's path.
inline constexpr std::string_view DEVICE_KEY_SIZE_REFUSAL = "{} must contain exactly 32 bytes";
inline constexpr std::string_view EMPTY_ENDPOINT_ID = "empty endpoint id";
// "{}" are the trimmed text and the reason.
inline constexpr std::string_view INVALID_ENDPOINT_ID = "invalid endpoint id {}: {}";
// "{}" is the key file's path.
inline constexpr std::string_view DEVICE_KEY_MISSING =
    "{} does not exist: this device has no key yet";
// Logged when a key file was readable by others and was narrowed to its owner; "{}" is its path.
inline constexpr std::string_view DEVICE_KEY_NARROWED =
    "{} could be read by other accounts; it is now readable by its owner only";

// The secret and public halves of a device key. Copyable; each copy's secret is zeroed when
// the copy goes away. Formats nowhere: logs use `id().short_id()`.
class DeviceKey {
public:
  // The key of a 32-byte Ed25519 secret (seed form). Fails with kind InvalidInput on another
  // length; kind Other only when OpenSSL fails.
  static base::Result<DeviceKey> from_secret(base::ByteView secret);
  // A new key from the system's random source. Fails (kind Other) only when OpenSSL does.
  static base::Result<DeviceKey> generate();

  const crypto::EndpointId& id() const { return id_; }
  const crypto::SecretBytes<DEVICE_KEY_BYTES>& secret() const { return secret_; }

  // The same key as the transport's endpoint key. Fails (kind Other) only when OpenSSL does.
  base::Result<transport::SecretKey> transport_key() const;

private:
  DeviceKey(crypto::SecretBytes<DEVICE_KEY_BYTES> secret, const crypto::EndpointId& id)
      : secret_(std::move(secret)), id_(id) {}

  crypto::SecretBytes<DEVICE_KEY_BYTES> secret_;
  crypto::EndpointId id_;
};

// The key of `state_folder/device.key`. When anything exists under that name it is loaded:
// a failure to read it is in context "reading <path>", a content of another size than 32
// bytes is `DEVICE_KEY_SIZE_REFUSAL` (kind InvalidData), and such a file is never replaced. A
// key file that the group or others may read is narrowed to its owner with a warning.
// Otherwise the folder is made (0700; context "creating <folder>"), then a new key is written
// to "device.key.<short id>.tmp" (0600; context "creating <path>" when that cannot be made)
// and linked to the key path; when another process linked its key first, that key is loaded
// and returned. Other link failures are "creating <key path>" over the system's error.
base::Result<DeviceKey> load_or_create_device_key(const std::filesystem::path& state_folder);

// The key of `state_folder/device.key`, which must be there: for a reader such as the audit
// check, which must never give the device a new identity. A missing file is
// `DEVICE_KEY_MISSING` (kind NotFound); otherwise as `load_or_create_device_key`.
base::Result<DeviceKey> load_device_key(const std::filesystem::path& state_folder);

// Reads an endpoint id as people and files give it: surrounding white space is ignored, then
// 64 lower-case hexadecimal digits, or 52 base32 characters in either case. The bytes must be
// a valid Ed25519 public key. Fails with kind InvalidInput: `EMPTY_ENDPOINT_ID` when nothing
// is left after trimming, else `INVALID_ENDPOINT_ID`.
base::Result<crypto::EndpointId> parse_endpoint_id(std::string_view text);

} // namespace quorvel::mesh
