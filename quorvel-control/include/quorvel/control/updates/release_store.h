#pragma once
// The release store: the installers that devices update themselves from and the signed records
// that describe them, as plain files in `<state>/updates`. These files are the whole state.
//
//     <target>.release            the latest release of the target (SignedRelease)
//     <target>.b<build>.release   the release of one build (SignedRelease)
//     <target>.stable             the target's release on the stable channel (ChannelRelease)
//     <target>.<sha256 hex>       an installer, named by the digest of its bytes
//     incoming                    the installer that a publish is receiving
//     incoming.release            a record being written, renamed into place when whole
//
// A record counts only while it decodes, names its file's target, carries valid signatures by
// the release key and its installer is a regular file; anything else reads as absent, never as
// a failure. Records appear only by rename, so readers take no lock and never see half a file.
// Only the update service writes, one publish or promote at a time (it holds the one
// publishing permit), which is why the two fixed temporary names suffice. Every operation
// blocks; callers run them on the blocking pool.

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view UPDATES_FOLDER = "updates";
inline constexpr std::string_view INCOMING_FILE = "incoming";
inline constexpr std::string_view INCOMING_RECORD_FILE = "incoming.release";
// Per-build records kept by pruning, from the highest build down.
inline constexpr std::size_t KEPT_BUILD_RECORDS = 10;

class ReleaseStore {
public:
  ReleaseStore(std::filesystem::path folder, crypto::Ed25519PublicKey key)
      : folder_(std::move(folder)), key_(key) {}

  const std::filesystem::path& folder() const { return folder_; }
  const crypto::Ed25519PublicKey& key() const { return key_; }

  std::filesystem::path latest_release_path(std::string_view target) const;
  std::filesystem::path stable_release_path(std::string_view target) const;
  std::filesystem::path build_release_path(std::string_view target, std::uint64_t build) const;
  std::filesystem::path release_file_path(std::string_view target,
                                          const std::array<std::uint8_t, 32>& sha256) const;
  std::filesystem::path incoming_path() const { return folder_ / INCOMING_FILE; }

  // The signed release at `path`, when it counts for `target` (see above).
  std::optional<proto::SignedRelease> load_release_record(const std::filesystem::path& path,
                                                          std::string_view target) const;
  std::optional<proto::SignedRelease> load_latest_release(std::string_view target) const;
  // Only a record on the stable channel with a valid stable signature counts.
  std::optional<proto::ChannelRelease> load_stable_release(std::string_view target) const;
  // The latest release when it is that build, else the build's own record.
  std::optional<proto::SignedRelease> load_build_release(std::string_view target,
                                                         std::uint64_t build) const;

  // Replaces the file at `path` with `record` through `incoming.release`, synced before the
  // rename. Fails with the first failing step's error; the old file then stays.
  base::Result<void> write_release_record(base::ByteView record,
                                          const std::filesystem::path& path) const;

  // Deletes the target's files that neither its latest and stable records nor its ten highest
  // per-build records that count name. Reports nothing: what cannot be listed or deleted stays.
  void prune_target_files(std::string_view target) const;

private:
  std::filesystem::path folder_;
  crypto::Ed25519PublicKey key_;
};

// A target name (`proto::is_target_name`) that is none of the store's temporary names, so that
// its records can never replace another target's.
bool is_stored_target_name(std::string_view target);

// The build number of a per-build record's file name of `target` ("<target>.b7.release";
// a "+" before the digits is taken, leading zeros too), or none.
std::optional<std::uint64_t> build_of_record_name(std::string_view name, std::string_view target);

} // namespace quorvel::control
