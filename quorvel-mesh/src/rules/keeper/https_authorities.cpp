/*
 * Keeps a record in the device's folder of the names of trusted HTTPS authorities, and uses it to
 * take them out of the machine's store again. An empty list and a missing record mean the same. On
 * leaving a network, untrust_network_authorities reads the record, clears the store and then
 * removes the HTTPS files.
 */
#include "quorvel/mesh/rules/keeper/https_authorities.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/proto/codec.h"

#include <system_error>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;

fs::path record_path(const fs::path& folder) {
  return folder / HTTPS_TRUSTED_FILE;
}

} // namespace

base::Result<void> save_trusted_authorities(const fs::path& folder,
                                            std::span<const std::string> names) {
  const fs::path path = record_path(folder);
  // An empty list is stored as no file at all; a failure to remove the old one is not reported.
  if (names.empty()) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return base::ok();
  }
  auto encoded = proto::encode(std::vector<std::string>(names.begin(), names.end()));
  if (!encoded) {
    return std::move(encoded.error()).context("writing {}", path.string());
  }
  return sys::write_state_file(path, *encoded, sys::FileSecrecy::Plain);
}

std::vector<std::string> read_trusted_authorities(const fs::path& folder) {
  auto bytes = sys::read_file(record_path(folder));
  // A record that cannot be read or decoded gives an empty list, so callers cannot tell it from
  // one that was never written.
  if (!bytes) {
    return {};
  }
  auto names = proto::decode<std::vector<std::string>>(*bytes);
  return names ? std::move(*names) : std::vector<std::string>{};
}

base::Result<void> forget_trusted_authorities(const fs::path& folder) {
  return save_trusted_authorities(folder, {});
}

void remove_https_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder / HTTPS_FOLDER, ignored);
}

base::Result<void> untrust_network_authorities(const fs::path& folder,
                                               const sys::AuthorityFolder& store) {
  const std::vector<std::string> names = read_trusted_authorities(folder);
  base::Result<void> untrusted = sys::remove_machine_authorities(store, names);
  // The record goes only after the store was cleared. If that failed, its names are still needed
  // for another try.
  if (untrusted) {
    (void)forget_trusted_authorities(folder);
  }
  std::error_code ignored;
  fs::remove(folder / HTTPS_AUTHORITY_KEY_FILE, ignored);
  remove_https_folder(folder);
  // Reported last, so the key file and folder are removed even when the store could not be
  // cleared.
  if (!untrusted) {
    return std::move(untrusted.error()).context("{}", AUTHORITIES_STILL_TRUSTED);
  }
  return base::ok();
}

} // namespace quorvel::mesh
