#include "quorvel/agent/audit/audit_verify.h"

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/crypto/ml_dsa.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace quorvel::agent {
namespace {

using crypto::ED25519_SIGNATURE_BYTES;
using crypto::ML_DSA_65_SIGNATURE_BYTES;

struct Accepted {
  proto::AuditRecord record;
};

// The finding of an accepted record after `previous`, or none.
std::optional<std::string> chain_finding(const std::optional<Accepted>& previous,
                                         const proto::AuditRecord& record) {
  if (!previous) {
    if (record.seq != 1 || record.prev != std::array<std::uint8_t, 32>{}) {
      return std::string(AUDIT_NOT_FROM_FIRST);
    }
    return std::nullopt;
  }
  const proto::AuditRecord& last = previous->record;
  if (record.log != last.log) {
    return std::string(AUDIT_NEW_LOG_STARTS);
  }
  if (record.seq <= last.seq) {
    return fmt::format(fmt::runtime(AUDIT_GOES_BACK), record.seq, last.seq);
  }
  if (record.seq == last.seq + 1) {
    if (record.prev != proto::hash_audit_record(last)) {
      return std::string(AUDIT_CHAIN_BROKEN);
    }
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(AUDIT_MISSING), last.seq + 1, record.seq - 1);
}

} // namespace

base::Result<AuditKeys> audit_keys_of(const mesh::DeviceKey& key) {
  auto ed = crypto::Ed25519PublicKey::from_bytes(key.id().bytes());
  if (!ed) {
    return ed.error();
  }
  return AuditKeys{*ed, mesh::derive_device_pq_key(key)->public_key()};
}

bool verify_audit_signature(const AuditKeys& keys, const proto::SignedRecord& record) {
  const base::ByteView sig = record.sig;
  if (sig.size() == mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES) {
    const base::ByteView carried = sig.subspan(ED25519_SIGNATURE_BYTES + ML_DSA_65_SIGNATURE_BYTES);
    // The carried key must be this machine's own, or anyone could sign the checkpoint part.
    if (!std::equal(carried.begin(), carried.end(), keys.pq.begin(), keys.pq.end())) {
      return false;
    }
  }
  return mesh::verify_activity_signature(keys.ed, record);
}

AuditVerification verify_audit_lines(const AuditKeys& keys,
                                     const std::vector<AuditLineRead>& lines) {
  AuditVerification verification;
  verification.lines = lines.size();
  std::optional<Accepted> previous;
  // A finding was made since the previous accepted record.
  bool marked = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    if (const std::string* problem = lines[i].problem()) {
      verification.findings.push_back({number, *problem});
      marked = true;
      continue;
    }
    const proto::SignedRecord& record = *lines[i].record();
    if (!verify_audit_signature(keys, record)) {
      verification.findings.push_back(
          {number, std::string(record.sig.empty() ? AUDIT_NOT_SIGNED : AUDIT_NOT_OUR_SIGNATURE)});
      marked = true;
      continue;
    }
    if (marked) {
      // A fresh starting point after a damaged stretch.
      marked = false;
    } else if (auto finding = chain_finding(previous, record.record)) {
      verification.findings.push_back({number, std::move(*finding)});
    }
    previous = Accepted{record.record};
  }
  return verification;
}

base::Result<AuditVerification> verify_audit_log_file(const std::filesystem::path& path,
                                                      const AuditKeys& keys) {
  auto lines = open_audit_file(path);
  if (!lines) {
    return lines.error();
  }
  return verify_audit_lines(keys, *lines);
}

} // namespace quorvel::agent
