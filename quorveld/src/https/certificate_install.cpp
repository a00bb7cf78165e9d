/*
 * Picks, from the certificates handed in, one that fits a target's key, names and issuing
 * authority, and writes it to disk together with that authority's certificate. A target with a
 * pending key also gets its key moved into place, in an order that lets an interrupted install be
 * repeated. Targets that succeed leave the waiting list, the others stay for a later pass.
 */
#include "quorvel/agent/https/certificate_install.h"

#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/https_key.h"
#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/pem.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/log.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

const base::log::Logger& machine_logger() {
  static const base::log::Logger logger{std::string(MACHINE_CERTIFICATE_LOG_TARGET)};
  return logger;
}

// An existing file at `to` is replaced, and the error names `to`, not `from`.
base::Result<void> rename_into(const fs::path& from, const fs::path& to) {
  std::error_code code;
  fs::rename(from, to, code);
  if (code) {
    return with_writing_context<void>(base::error_from_code(code), to);
  }
  return base::ok();
}

// The pending key's text, and whether it still has to move into place. When a retry finds the
// pending key gone because an earlier install moved it already, `machine.key` holds it.
struct KeyToInstall {
  std::string text;
  bool in_place = false;
};

base::Result<KeyToInstall> read_key_to_install(const CertificateTarget& target,
                                               const fs::path& machine_key) {
  auto pending = sys::read_file(*target.key_path);
  if (pending) {
    return KeyToInstall{std::string(base::as_text(*pending)), false};
  }
  // Only a missing pending key leads to the fallback; other read errors are reported as they are.
  if (pending.error().kind() == base::ErrorKind::NotFound) {
    if (auto kept = sys::read_file(machine_key)) {
      auto key = parse_private_key_pem(base::as_text(*kept));
      // The key in place is accepted only if it belongs to this target. An older key from a
      // previous certificate fails here, and the caller gets the original error about the pending
      // file.
      if (key && *key == target.public_key) {
        return KeyToInstall{std::string(base::as_text(*kept)), true};
      }
    }
  }
  return with_reading_context<KeyToInstall>(std::move(pending.error()), *target.key_path);
}

// Needs `target.key_path` to be set. The certificate is renamed last, so its arrival marks a
// finished install. If that rename fails after the key was moved, the next attempt misses the
// pending key, finds the matching one in `machine.key`, skips the key's rename and goes on to the
// certificate.
base::Result<void> install_with_key(const CertificateTarget& target, const std::string& chain) {
  const fs::path folder = target.certificate_path.parent_path();
  const fs::path machine_key = folder / MACHINE_KEY_FILE;
  auto key = read_key_to_install(target, machine_key);
  if (!key) {
    return key.error();
  }
  // This file holds the private key followed by the chain, hence the secret mode.
  if (auto both = write_through_new_file(
          folder / MACHINE_BOTH_FILE, base::as_bytes(key->text + chain), sys::FileSecrecy::Secret);
      !both) {
    return both;
  }
  fs::path new_certificate = target.certificate_path;
  new_certificate.replace_extension(NEW_CERTIFICATE_EXTENSION);
  std::error_code ignored;
  // Clears what an interrupted attempt may have left. The error is ignored, since the write that
  // follows reports a real problem with this path.
  fs::remove(new_certificate, ignored);
  if (auto written =
          write_creating_folders(new_certificate, base::as_bytes(chain), sys::FileSecrecy::Plain);
      !written) {
    return written;
  }
  if (!key->in_place) {
    if (auto moved = rename_into(*target.key_path, machine_key); !moved) {
      return moved;
    }
  }
  if (auto moved = rename_into(new_certificate, target.certificate_path); !moved) {
    return moved;
  }
  // The certificate is in place; a missing record of its names only makes the next pass ask
  // again with the names it has.
  const fs::path asked = folder / MACHINE_ASKED_FILE;
  // One name per line, without a line break after the last.
  const std::string names = fmt::format("{}", fmt::join(target.names, "\n"));
  if (auto recorded =
          sys::create_and_write_file(asked, base::as_bytes(names), sys::FileSecrecy::Plain);
      !recorded) {
    machine_logger().warn(
        "{}", with_writing_context<void>(std::move(recorded.error()), asked).error().chain_text());
  }
  return base::ok();
}

base::Result<void> install_chain(const CertificateTarget& target, const std::string& chain) {
  if (target.key_path) {
    return install_with_key(target, chain);
  }
  return write_through_new_file(target.certificate_path, base::as_bytes(chain),
                                sys::FileSecrecy::Plain);
}

} // namespace

// Installs the first certificate that passes the checks and ignores the rest. Unsuitable ones are
// skipped silently, but a failed write ends the search with its error.
base::Result<Installed> install_given_certificates(const mesh::Document& document,
                                                   const CertificateTarget& target,
                                                   std::span<const base::Bytes> given,
                                                   std::chrono::system_clock::time_point now) {
  // With a pending key the certificate may cover just some of the target's names; without one the
  // names have to match exactly.
  const NameMatch match = target.key_path ? NameMatch::SubsetAllowed : NameMatch::Exact;
  for (const base::Bytes& der : given) {
    auto certificate = crypto::Certificate::parse(der);
    if (!certificate || certificate->public_key_der() != target.public_key) {
      continue;
    }
    const std::optional<std::chrono::sys_seconds> not_after = certificate->not_after();
    // The end time itself is already too late: with an end of 12:00:00, 11:59:59 passes and
    // 12:00:00 does not. A certificate whose end cannot be read is skipped as well.
    if (!not_after || now >= *not_after) {
      continue;
    }
    const proto::Authority* issuer = issuing_authority_in_force(document, *certificate);
    if (issuer == nullptr) {
      continue;
    }
    // The machine's own certificate goes first and its issuer second, the order TLS servers send
    // them in.
    const std::string chain = crypto::pem_block(crypto::PEM_CERTIFICATE, der) +
                              crypto::pem_block(crypto::PEM_CERTIFICATE, issuer->cert);
    if (!match_certificate_to_https_names(document, chain, target.names, target.public_key, now,
                                          match)) {
      continue;
    }
    if (auto installed = install_chain(target, chain); !installed) {
      return installed.error();
    }
    machine_logger()
        .with("names", fmt::format("{}", fmt::join(target.names, ", ")))
        .info("new certificate in {}", target.certificate_path.string());
    return Installed::Yes;
  }
  return Installed::No;
}

void install_waiting_certificates(std::vector<CertificateTarget>& targets,
                                  const mesh::Document& document,
                                  std::span<const base::Bytes> given,
                                  std::chrono::system_clock::time_point now) {
  // The predicate does the installing. `erase_if` calls it exactly once for each target, so none
  // is installed twice in one pass.
  std::erase_if(targets, [&](const CertificateTarget& target) {
    auto installed = install_given_certificates(document, target, given, now);
    if (!installed) {
      machine_logger().warn("{}: {}", target.certificate_path.string(),
                            installed.error().chain_text());
      // Keeping the target means a later call tries it again, and the remaining targets still get
      // their turn.
      return false;
    }
    return *installed == Installed::Yes;
  });
}

} // namespace quorvel::agent
