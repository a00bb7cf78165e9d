/*
 * Keeps the HTTPS files below the state folder: folders are made as they are needed, content is
 * written in place or by way of a temporary file, and certificate requests of other hosts are
 * stored. A request and the certificate that answers it lie side by side under the same DNS name,
 * and the certificate task pairs them by that name. Failures of the writes come back as results.
 */
#include "quorvel/agent/https/https_files.h"

#include "quorvel/agent/https/https_choices.h"
#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/mesh/rules/keeper/https_authorities.h"

#include "quorvel/proto/dns_names.h"

#include "quorvel/crypto/certificate_request.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace quorvel::agent {
namespace fs = std::filesystem;

fs::path https_folder(const fs::path& state_folder) {
  return state_folder / HTTPS_FOLDER;
}

base::Result<void> ensure_https_folder(const fs::path& state_folder) {
  return create_state_folder(https_folder(state_folder));
}

// The bytes go to a sibling file that is then renamed over the path, so a reader on POSIX finds
// the old content or the new, not a half-written file. Files that differ only in extension share
// one temporary, so two such writes must not overlap.
base::Result<void> write_through_new_file(const fs::path& path, base::ByteView bytes,
                                          sys::FileSecrecy secrecy) {
  fs::path temporary = path;
  temporary.replace_extension(NEW_FILE_EXTENSION);
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (auto written = write_creating_folders(temporary, bytes, secrecy); !written) {
    return written;
  }
  std::error_code code;
  fs::rename(temporary, path, code);
  if (code) {
    return with_writing_context<void>(base::error_from_code(code), path);
  }
  return base::ok();
}

base::Result<void> write_creating_folders(const fs::path& path, base::ByteView bytes,
                                          sys::FileSecrecy secrecy) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    if (auto created = create_state_folder(path.parent_path()); !created) {
      return created;
    }
  }
  return sys::create_and_write_file(path, bytes, secrecy);
}

base::Result<fs::path> save_https_behind_request(const fs::path& state_folder,
                                                 std::string_view name,
                                                 std::string_view request_pem) {
  auto checked = proto::normalize_dns_name(name);
  if (!checked) {
    return checked.error();
  }
  auto request = crypto::parse_certificate_request_pem(request_pem);
  if (!request) {
    return request.error();
  }
  // A request that lists no DNS names is accepted for whatever name was given; one that lists some
  // must include the normalized name.
  if (!request->dns_names.empty() &&
      std::ranges::find(request->dns_names, *checked) == request->dns_names.end()) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput, REQUEST_IS_FOR_OTHERS,
                                fmt::join(request->dns_names, ", "), *checked);
  }
  const fs::path behind = https_folder(state_folder) / HTTPS_BEHIND_FOLDER;
  if (auto created = create_state_folder(behind); !created) {
    return created.error();
  }
  const fs::path request_file = behind / (*checked + ".csr");
  const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(request_pem.data()),
                             request_pem.size());
  if (auto written = sys::create_and_write_file(request_file, bytes, sys::FileSecrecy::Plain);
      !written) {
    // The error is rebuilt from its root cause and kind, so context added further down is dropped
    // before this path is named.
    return with_writing_context<void>(
               base::Error(written.error().root_cause(), written.error().kind()), request_file)
        .error();
  }
  // Nothing is written here yet: for "db.example" the request is in db.example.csr, and the caller
  // learns that db.example.crt is where the certificate belongs.
  return behind / (*checked + ".crt");
}

// Reading has to come before the save, which stores an empty list in place of what is handed over.
std::vector<std::string> take_https_trusted(const fs::path& state_folder) {
  std::vector<std::string> trusted = mesh::read_trusted_authorities(state_folder);
  (void)mesh::save_trusted_authorities(state_folder, {});
  return trusted;
}

} // namespace quorvel::agent
