/*
 * Keeps releases as files in one folder and decides which of them count. The names of a target's
 * files begin with the target and a dot, which is how prune_target_files finds them again. The
 * loaders hold no cache: on each call they read, decode and verify the record, and they answer
 * nothing when a check fails. Records are replaced through one temporary file, so writers must
 * take turns, which the publishing permit held by publish_release and promote_build ensures.
 */
#include "quorvel/control/updates/release_store.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/sys/data_file.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace quorvel::control {
namespace {

namespace fs = std::filesystem;

// A file that is absent and one that cannot be read look the same to the loaders: there is no
// release.
std::optional<base::Bytes> read_whole_file(const fs::path& path) {
  base::Result<base::Bytes> bytes = sys::read_file(path);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The error_code form answers false instead of throwing when the path cannot be examined.
bool is_installer_file(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(path, code);
}

base::Error file_error(const std::error_code& code) {
  return base::error_from_code(code);
}

} // namespace

fs::path ReleaseStore::latest_release_path(std::string_view target) const {
  return folder_ / fmt::format("{}.release", target);
}

fs::path ReleaseStore::stable_release_path(std::string_view target) const {
  return folder_ / fmt::format("{}.stable", target);
}

// Target "t" and build 42 give "t.b42.release". build_of_record_name reads the number back out of
// this form, so the two have to change together.
fs::path ReleaseStore::build_release_path(std::string_view target, std::uint64_t build) const {
  return folder_ / fmt::format("{}.b{}.release", target, build);
}

// With the digest in the name, several installers of one target can lie side by side, and records
// with the same digest share one file.
fs::path ReleaseStore::release_file_path(std::string_view target,
                                         const std::array<std::uint8_t, 32>& sha256) const {
  return folder_ / fmt::format("{}.{}", target, base::to_hex(sha256));
}

std::optional<proto::SignedRelease>
ReleaseStore::load_release_record(const fs::path& path, std::string_view target) const {
  std::optional<base::Bytes> bytes = read_whole_file(path);
  if (!bytes) {
    return std::nullopt;
  }
  base::Result<proto::SignedRelease> record = proto::decode<proto::SignedRelease>(*bytes);
  // The target is compared because a valid record could lie under another target's name. The
  // installer must be present too, so a record whose installer is gone is not offered to a device.
  if (!record || record->release.target != target || !proto::verify_signed_release(key_, *record) ||
      !is_installer_file(release_file_path(target, record->release.sha256))) {
    return std::nullopt;
  }
  return std::move(*record);
}

std::optional<proto::SignedRelease>
ReleaseStore::load_latest_release(std::string_view target) const {
  return load_release_record(latest_release_path(target), target);
}

std::optional<proto::ChannelRelease>
ReleaseStore::load_stable_release(std::string_view target) const {
  std::optional<base::Bytes> bytes = read_whole_file(stable_release_path(target));
  if (!bytes) {
    return std::nullopt;
  }
  base::Result<proto::ChannelRelease> record = proto::decode<proto::ChannelRelease>(*bytes);
  if (!record || record->channel != proto::UpdateChannel::Stable ||
      record->signed_release.release.target != target ||
      !proto::verify_channel_release(key_, *record) ||
      !is_installer_file(release_file_path(target, record->signed_release.release.sha256))) {
    return std::nullopt;
  }
  return std::move(*record);
}

std::optional<proto::SignedRelease> ReleaseStore::load_build_release(std::string_view target,
                                                                     std::uint64_t build) const {
  // The latest record is tried first, so its build is found even when no per-build record of it
  // exists.
  if (std::optional<proto::SignedRelease> latest = load_latest_release(target);
      latest && latest->release.build == build) {
    return latest;
  }
  std::optional<proto::SignedRelease> record =
      load_release_record(build_release_path(target, build), target);
  // The number in a file name is not covered by the signature, so the build inside the verified
  // record has the last word.
  if (record && record->release.build == build) {
    return record;
  }
  return std::nullopt;
}

// Writes the record beside its destination and renames it into place, so a reader finds the old
// record or the new one, not a part of either. An early return can leave the temporary file
// behind; the next call cuts it to zero length before writing.
base::Result<void> ReleaseStore::write_release_record(base::ByteView record,
                                                      const fs::path& path) const {
  const fs::path incoming = folder_ / INCOMING_RECORD_FILE;
  base::Result<sys::DataFile> file = sys::DataFile::open_for_writing(incoming);
  if (!file) {
    return std::move(file.error());
  }
  if (auto cut = file->set_length(0); !cut) {
    return cut;
  }
  if (auto written = file->write_all(record); !written) {
    return written;
  }
  // Synced before the rename, or a crash could leave the final name on a record whose bytes never
  // reached the disk.
  if (auto synced = file->sync(); !synced) {
    return synced;
  }
  if (auto closed = file->close(); !closed) {
    return closed;
  }
  std::error_code code;
  fs::rename(incoming, path, code);
  if (code) {
    return file_error(code);
  }
  return base::ok();
}

// INCOMING_FILE is kept out of the target names because the stored files take their names from the
// target.
bool is_stored_target_name(std::string_view target) {
  return proto::is_target_name(target) && target != INCOMING_FILE;
}

std::optional<std::uint64_t> build_of_record_name(std::string_view name, std::string_view target) {
  constexpr std::string_view BUILD_MARK = ".b";
  constexpr std::string_view RECORD_END = ".release";
  // The length test comes first: it keeps substr within the name and stops the mark and the ending
  // from sharing characters. For target "t" the least is 1 + 2 + 8 = 11, so "t.release" with 9 is
  // rejected, while "t.b42.release" with 13 passes and leaves "42".
  if (name.size() < target.size() + BUILD_MARK.size() + RECORD_END.size() ||
      !name.starts_with(target) || name.substr(target.size(), BUILD_MARK.size()) != BUILD_MARK ||
      !name.ends_with(RECORD_END)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(target.size() + BUILD_MARK.size());
  digits.remove_suffix(RECORD_END.size());
  // std::from_chars accepts no plus sign, so a single leading one is dropped here.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t build = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), build);
  // The whole text must be a number that fits: "12x" stops early, and 18446744073709551616 is one
  // past the largest 64-bit value, so neither yields a build.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return build;
}

// Keeps the latest and stable records, the newest per-build records that still load, and the
// installers that any of these name; the target's other files are removed. It must run after the
// new records are written, since an installer that no record names yet is removed as well.
void ReleaseStore::prune_target_files(std::string_view target) const {
  std::vector<std::string> names;
  std::error_code code;
  fs::directory_iterator entries(folder_, code);
  if (code) {
    return;
  }
  // Names are gathered first and removed later, so the folder does not change while it is being
  // listed.
  for (const fs::directory_iterator end; entries != end; entries.increment(code)) {
    if (code) {
      break;
    }
    std::string name = entries->path().filename().string();
    // The text up to the first dot must equal the target. A plain prefix test would make "t" claim
    // the files of "t2".
    const std::size_t dot = name.find('.');
    if (dot != std::string::npos && std::string_view(name).substr(0, dot) == target) {
      names.push_back(std::move(name));
    }
  }
  if (code) {
    // The names collected before the failure are still pruned.
    code.clear();
  }

  std::vector<std::uint64_t> builds;
  for (const std::string& name : names) {
    if (std::optional<std::uint64_t> build = build_of_record_name(name, target)) {
      builds.push_back(*build);
    }
  }
  std::sort(builds.begin(), builds.end(), std::greater<>());

  // These two paths are kept even when their records do not load; only the installers depend on a
  // successful load.
  std::set<fs::path> kept = {latest_release_path(target), stable_release_path(target)};
  std::vector<proto::Release> named;
  if (std::optional<proto::SignedRelease> latest = load_latest_release(target)) {
    named.push_back(latest->release);
  }
  if (std::optional<proto::ChannelRelease> stable = load_stable_release(target)) {
    named.push_back(stable->signed_release.release);
  }
  // The builds are sorted from the highest down. A record among the first KEPT_BUILD_RECORDS that
  // fails to load still uses up its place, but is not kept.
  for (std::size_t i = 0; i < builds.size() && i < KEPT_BUILD_RECORDS; ++i) {
    const fs::path path = build_release_path(target, builds[i]);
    if (std::optional<proto::SignedRelease> record = load_release_record(path, target)) {
      kept.insert(path);
      named.push_back(record->release);
    }
  }
  for (const proto::Release& release : named) {
    kept.insert(release_file_path(target, release.sha256));
  }
  for (const std::string& name : names) {
    const fs::path path = folder_ / name;
    // Both sides are built from folder_ and a plain name, so equal files compare as equal paths. A
    // failed removal is ignored, and the next prune tries that file again.
    if (!kept.contains(path)) {
      fs::remove(path, code);
    }
  }
}

} // namespace quorvel::control
