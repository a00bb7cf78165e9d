#pragma once
// Installing the certificates that the network gives this machine: for the machine's own key
// and for the hosts behind it whose requests were handed in.
//
// A target is one key that waits for a certificate. A given certificate fits when it is for
// the target's key, has not ended, was issued by an authority in force and passes the name
// check; its chain (the certificate, then that authority's) goes into the target's
// certificate file. For the machine, whose pending key waits in `machine.key.new`, the install
// writes in this order, stopping at the first failure: `machine.pem` (the key's text and the
// chain), `machine.crt.new`, the key renamed to `machine.key`, `machine.crt.new` renamed to
// `machine.crt`, then `machine.asked`. A retry after a failure part-way is idempotent: when
// the pending key is gone but `machine.key` holds the target's key, the install goes on from
// the certificate, and a failed `machine.asked` after a good install is only a warning.

#include "quorvel/agent/https/network_authorities.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view MACHINE_CERTIFICATE_LOG_TARGET = "quorvel_mesh::https::machine";

struct CertificateTarget {
  // The DNS names the certificate must cover.
  std::vector<std::string> names;
  // DER SubjectPublicKeyInfo of the key, as a certificate for it carries it.
  base::Bytes public_key;
  // Where the chain goes: `https/machine.crt`, or `https/behind/<name>.crt`.
  std::filesystem::path certificate_path;
  // The pending private key (PEM) that moves into place as `machine.key`; none for a host
  // behind, whose key stays on that host.
  std::optional<std::filesystem::path> key_path;

  friend bool operator==(const CertificateTarget&, const CertificateTarget&) = default;
};

enum class Installed { Yes, No };

// Installs the first of `given` (DER certificates, in order) that fits `target`. No when none
// fits. A file failure stops the install at that step with "reading <path>", "creating
// <folder>" or "writing <path>"; what was written stays.
base::Result<Installed> install_given_certificates(const mesh::Document& document,
                                                   const CertificateTarget& target,
                                                   std::span<const base::Bytes> given,
                                                   std::chrono::system_clock::time_point now);

// Installs for each target in order and drops those that got their certificate; a failed one
// is logged as a warning "<certificate path>: <error>" and stays, in its place, for the next
// certificates.
void install_waiting_certificates(std::vector<CertificateTarget>& targets,
                                  const mesh::Document& document,
                                  std::span<const base::Bytes> given,
                                  std::chrono::system_clock::time_point now);

} // namespace quorvel::agent
