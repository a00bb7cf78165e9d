#include "quorvel/net/network/authorities/authority_removal.h"

#include "quorvel/crypto/certificate.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <utility>

namespace quorvel::net {
namespace {

constexpr std::size_t LONGEST_OLD_SERIAL = 42;

base::log::Logger platform_log() {
  return base::log::Logger(std::string(AUTHORITIES_PLATFORM_LOG_TARGET));
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Serial numbers compare as numbers written in hexadecimal: case and leading zeros aside.
std::string serial_digits(std::string_view text) {
  std::string digits = base::ascii_lower(text);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  return digits;
}

bool has_mark(const std::string& subject) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = subject.find(',', at);
    if (std::string_view(subject).substr(at, end - at) == ORGANISATION_MARK) {
      return true;
    }
    if (end == std::string::npos) {
      return false;
    }
    at = end + 1;
  }
}

// The store's certificates; none when it is missing, as it trusts nothing then.
base::Result<std::vector<base::Bytes>> store_certificates(const sys::RootStore& store) {
  base::Result<std::vector<base::Bytes>> certificates = store.certificates();
  if (!certificates && certificates.error().kind() == base::ErrorKind::Unsupported) {
    return std::vector<base::Bytes>();
  }
  return certificates;
}

// The thumbprints of the store's certificates, lower case; a store that cannot be read
// trusts nothing we could tell.
std::set<std::string> trusted_thumbprints(const sys::RootStore& store) {
  std::set<std::string> thumbprints;
  base::Result<std::vector<base::Bytes>> certificates = store_certificates(store);
  if (!certificates) {
    platform_log().warn("{}", certificates.error().chain_text());
    return thumbprints;
  }
  for (const base::Bytes& der : *certificates) {
    if (auto thumbprint = crypto::certificate_thumbprint(der)) {
      thumbprints.insert(base::to_hex(*thumbprint));
    }
  }
  return thumbprints;
}

// The thumbprints of the store's certificates of `serial` that carry the network's mark.
base::Result<std::vector<std::string>> marked_thumbprints_of_serial(const sys::RootStore& store,
                                                                    std::string_view serial) {
  base::Result<std::vector<base::Bytes>> certificates = store_certificates(store);
  if (!certificates) {
    return std::move(certificates.error());
  }
  const std::string wanted = serial_digits(serial);
  std::vector<std::string> thumbprints;
  for (const base::Bytes& der : *certificates) {
    base::Result<crypto::Certificate> certificate = crypto::Certificate::parse(der);
    if (!certificate) {
      continue;
    }
    base::Result<base::Bytes> number = certificate->serial_number();
    base::Result<std::string> subject = certificate->subject_text();
    if (!number || !subject || serial_digits(base::to_hex(*number)) != wanted ||
        !has_mark(*subject)) {
      continue;
    }
    if (auto thumbprint = crypto::certificate_thumbprint(der)) {
      thumbprints.push_back(base::to_hex(*thumbprint));
    }
  }
  return thumbprints;
}

struct Removing {
  std::size_t index; // in the records given
  std::vector<std::string> thumbprints;
};

// What the first step did: the records that failed, those whose files went, and whether the
// store must be compiled again.
struct Removal {
  std::vector<std::size_t> failed;
  std::vector<Removing> removed;
};

sys::AuthorityFolder without_update(const AuthorityStore& store) {
  return {store.folder.folder, "", store.folder.links};
}

Removal delete_files(std::span<const Added> records, const AuthorityStore& store) {
  Removal removal;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Added& record = records[i];
    std::vector<std::string> thumbprints;
    if (!record.thumbprint) {
      if (record.serial.empty() || record.serial.size() > LONGEST_OLD_SERIAL ||
          !is_hex(record.serial)) {
        platform_log().warn("{}", OLD_AUTHORITY_WITHOUT_SERIAL);
        removal.failed.push_back(i);
        continue;
      }
      base::Result<std::vector<std::string>> found =
          marked_thumbprints_of_serial(store.store, record.serial);
      if (!found) {
        platform_log().warn("{}", found.error().chain_text());
        removal.failed.push_back(i);
        continue;
      }
      thumbprints = std::move(*found);
    } else if (sys::network_authority_file(*record.thumbprint)) {
      thumbprints.push_back(base::ascii_lower(*record.thumbprint));
    } else {
      continue; // not a thumbprint at all: nothing of it can be found
    }
    if (thumbprints.empty()) {
      continue; // nothing of it is left
    }
    std::vector<std::string> files;
    for (const std::string& thumbprint : thumbprints) {
      files.push_back(*sys::network_authority_file(thumbprint));
    }
    if (auto deleted = sys::remove_machine_authorities(without_update(store), files); !deleted) {
      const std::set<std::string> trusted = trusted_thumbprints(store.store);
      if (std::any_of(thumbprints.begin(), thumbprints.end(),
                      [&](const std::string& t) { return trusted.contains(t); })) {
        platform_log().warn("{}", deleted.error().chain_text());
        removal.failed.push_back(i);
        continue;
      }
    }
    removal.removed.push_back({i, std::move(thumbprints)});
  }
  return removal;
}

// Compiles the store once when anything may have gone, then gives the records that did not
// go, in their order.
std::vector<Added> finish(std::span<const Added> records, Removal removal,
                          const AuthorityStore& store, bool folder_changed) {
  if (!removal.removed.empty() || folder_changed) {
    sys::SystemCommand update{std::string(sys::UPDATE_CA_CERTIFICATES_PROGRAM), {}, {}};
    if (auto updated = store.commands.run(update); !updated) {
      platform_log().warn("{}", updated.error().chain_text());
    }
  }
  if (!removal.removed.empty()) {
    const std::set<std::string> trusted = trusted_thumbprints(store.store);
    for (const Removing& removing : removal.removed) {
      for (const std::string& thumbprint : removing.thumbprints) {
        if (trusted.contains(thumbprint)) {
          platform_log().warn(fmt::runtime(AUTHORITY_STILL_TRUSTED), thumbprint);
          removal.failed.push_back(removing.index);
          break;
        }
      }
    }
  }
  std::sort(removal.failed.begin(), removal.failed.end());
  std::vector<Added> left;
  for (std::size_t index : removal.failed) {
    left.push_back(records[index]);
  }
  return left;
}

} // namespace

std::vector<Added> remove_authorities_from_root_store(std::span<const Added> records,
                                                      const AuthorityStore& store) {
  return finish(records, delete_files(records, store), store, false);
}

base::Result<void> remove_added_authorities(const std::filesystem::path& state_dir,
                                            const AuthorityStore& store) {
  base::Result<std::vector<Added>> records = load_added_authorities(state_dir);
  if (!records) {
    return std::move(records.error());
  }
  Removal removal = delete_files(*records, store);
  // Whatever the list says: a lost record must not leave its authority trusted.
  base::Result<std::size_t> swept = sys::remove_every_authority_in(without_update(store));
  const bool folder_changed = !swept || *swept > 0;
  std::vector<Added> left = finish(*records, std::move(removal), store, folder_changed);
  if (left.empty()) {
    std::error_code ignored;
    std::filesystem::remove(state_dir / AUTHORITIES_FILE, ignored);
  } else {
    if (auto saved = save_added_authorities(state_dir, left); !saved) {
      return std::move(saved.error());
    }
    return base::Error(fmt::format(fmt::runtime(AUTHORITIES_LEFT), left.size()));
  }
  if (!swept) {
    return std::move(swept.error());
  }
  return base::ok();
}

} // namespace quorvel::net
