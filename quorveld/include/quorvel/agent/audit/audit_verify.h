#pragma once
// Checking an audit-log file as this machine wrote it: every line must be a record signed
// with this machine's keys, each record must follow the one before in its log, and nothing may
// be missing in between. A damaged stretch gives one finding per bad line and at most one more
// where the good records go on, never a cascade.

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view AUDIT_NOT_SIGNED = "the record is not signed";
inline constexpr std::string_view AUDIT_NOT_OUR_SIGNATURE =
    "the signature does not verify (not written with this machine's key)";
inline constexpr std::string_view AUDIT_NOT_FROM_FIRST =
    "the log does not start at its first record";
inline constexpr std::string_view AUDIT_CHAIN_BROKEN =
    "does not chain to the previous record (it was changed or removed)";
// The first and the last missing `seq`.
inline constexpr std::string_view AUDIT_MISSING = "records {}..{} are missing";
// This record's `seq` and the previous one's.
inline constexpr std::string_view AUDIT_GOES_BACK = "record {} repeats or goes back (after {})";
inline constexpr std::string_view AUDIT_NEW_LOG_STARTS =
    "a new log starts here (the previous one ended)";

// The keys a machine's records must be signed with: its Ed25519 key and the ML-DSA-65 public
// key derived from the same device key, which a checkpoint must carry.
struct AuditKeys {
  crypto::Ed25519PublicKey ed;
  std::array<std::uint8_t, crypto::ML_DSA_65_PUBLIC_KEY_BYTES> pq{};
};

// The keys of `key`. Fails (kind Other) only when OpenSSL does.
base::Result<AuditKeys> audit_keys_of(const mesh::DeviceKey& key);

struct AuditFinding {
  // From 1; every line counts, an empty one too.
  std::size_t line = 0;
  std::string text;

  friend bool operator==(const AuditFinding&, const AuditFinding&) = default;
};

struct AuditVerification {
  std::vector<AuditFinding> findings;
  std::size_t lines = 0;
};

// Whether `record` is signed by `keys`: a 64-byte Ed25519 signature, or the 5325-byte form
// whose Ed25519 part verifies, whose carried ML-DSA-65 key is `keys.pq` and whose ML-DSA-65
// part verifies under it. Any other length is false.
bool verify_audit_signature(const AuditKeys& keys, const proto::SignedRecord& record);

// The findings of the lines read from one file, in order (see the header comment).
AuditVerification verify_audit_lines(const AuditKeys& keys,
                                     const std::vector<AuditLineRead>& lines);

// Reads the file at `path` whole, then checks it. Fails with the system's error when it
// cannot be opened or read, with no findings.
base::Result<AuditVerification> verify_audit_log_file(const std::filesystem::path& path,
                                                      const AuditKeys& keys);

} // namespace quorvel::agent
