#include "quorvel/net/network/authorities/network_authorities.h"

#include "quorvel/sys/machine_authorities.h"
#include "quorvel/sys/state_file.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/proto/https_authority.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/pem.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using base::Result;

base::log::Logger authorities_log() {
  return base::log::Logger(std::string(AUTHORITIES_LOG_TARGET));
}

struct Wanted {
  std::string serial;
  const base::Bytes* der;
};

// Writes the authorities' files, stopping at the first that cannot be written; gives how many
// were written.
Result<std::size_t> write_authority_files(const fs::path& folder,
                                          const std::vector<std::pair<std::string, Wanted>>& adds) {
  std::error_code code;
  fs::create_directories(folder, code);
  std::size_t written = 0;
  for (const auto& [thumbprint, wanted] : adds) {
    const fs::path file = folder / *sys::network_authority_file(thumbprint);
    const std::string pem = crypto::pem_block(crypto::PEM_CERTIFICATE, *wanted.der);
    if (auto saved = sys::write_state_file(file, base::as_bytes(pem), sys::FileSecrecy::Plain);
        !saved) {
      return std::move(saved).context("writing {}", file.string()).error();
    }
    ++written;
  }
  return written;
}

} // namespace

bool thumbprint_in_root_store(const sys::RootStore& store, std::string_view thumbprint) {
  if (!sys::network_authority_file(thumbprint)) {
    return false;
  }
  auto certificates = store.certificates();
  if (!certificates) {
    return false;
  }
  const std::string wanted = base::ascii_upper(thumbprint);
  for (const base::Bytes& der : *certificates) {
    auto sha1 = crypto::certificate_thumbprint(der);
    if (sha1 && base::ascii_upper(base::to_hex(*sha1)) == wanted) {
      return true;
    }
  }
  return false;
}

Result<void>
NetworkAuthorities::set_caller_authorities(std::uint64_t caller,
                                           const std::vector<base::Bytes>& certificates) {
  if (certificates.size() > MAX_CALLER_AUTHORITIES) {
    return base::Error(std::string(TOO_MANY_AUTHORITIES), base::ErrorKind::InvalidInput);
  }
  for (const base::Bytes& der : certificates) {
    if (auto checked = proto::check_network_authority(der); !checked) {
      return checked.error();
    }
  }
  std::lock_guard lock(state_->mu);
  if (certificates.empty()) {
    state_->wanted.erase(caller);
  } else {
    state_->wanted[caller] = certificates;
  }
  return sync_root_store();
}

void NetworkAuthorities::drop_caller_authorities(std::uint64_t caller) {
  std::lock_guard lock(state_->mu);
  if (state_->wanted.erase(caller) == 0) {
    return;
  }
  if (auto synced = sync_root_store(); !synced) {
    authorities_log().warn(AUTHORITIES_NOT_REMOVED, synced.error().chain_text());
  }
}

Result<void> NetworkAuthorities::sync_root_store() {
  // One per thumbprint, in thumbprint order.
  std::map<std::string, Wanted> wanted;
  for (const auto& [caller, certificates] : state_->wanted) {
    for (const base::Bytes& der : certificates) {
      auto authority = proto::check_network_authority(der);
      if (authority) {
        wanted.emplace(authority->thumbprint, Wanted{authority->serial, &der});
      }
    }
  }
  std::vector<Added> removing;
  std::set<std::string> recorded;
  for (const Added& record : state_->added) {
    if (record.thumbprint) {
      recorded.insert(base::ascii_upper(*record.thumbprint));
    }
    if (!record.thumbprint || !wanted.contains(base::ascii_upper(*record.thumbprint))) {
      removing.push_back(record);
    }
  }
  std::vector<std::pair<std::string, Wanted>> adding;
  for (const auto& [thumbprint, authority] : wanted) {
    if (recorded.contains(thumbprint)) {
      continue;
    }
    if (thumbprint_in_root_store(store_.store, thumbprint)) {
      authorities_log().with("serial", authority.serial).info("{}", TRUSTED_ALREADY);
      continue;
    }
    adding.emplace_back(thumbprint, authority);
  }
  if (removing.empty() && adding.empty()) {
    return {};
  }
  std::vector<Added> planned = state_->added;
  for (const auto& [thumbprint, authority] : adding) {
    planned.push_back(Added{authority.serial, std::nullopt, thumbprint});
  }
  if (auto saved = save_added_authorities(state_->folder, planned); !saved) {
    return saved;
  }
  // Files first, so that the one compile of the store below takes in both the removals and
  // the additions.
  Result<std::size_t> written = write_authority_files(store_.folder.folder, adding);
  std::vector<Added> kept;
  if (!removing.empty()) {
    kept = remove_authorities_from_root_store(removing, store_);
  }
  Result<void> added_outcome;
  if (!written) {
    added_outcome = written.error();
  }
  if (removing.empty() && (!written || *written > 0)) {
    const sys::SystemCommand update{std::string(sys::UPDATE_CA_CERTIFICATES_PROGRAM), {}, {}};
    if (auto updated = store_.commands.run(update); !updated && added_outcome) {
      added_outcome = updated.error();
    }
  }
  std::erase_if(planned, [&](const Added& record) {
    return std::find(removing.begin(), removing.end(), record) != removing.end() &&
           std::find(kept.begin(), kept.end(), record) == kept.end();
  });
  state_->added = planned;
  if (auto saved = save_added_authorities(state_->folder, planned); !saved) {
    return saved;
  }
  if (!added_outcome) {
    return added_outcome;
  }
  authorities_log()
      .with("added", adding.size())
      .with("removed", removing.size() - kept.size())
      .info("{}", AUTHORITIES_CHANGED);
  return {};
}

} // namespace quorvel::net
