#pragma once
// What the update work of a serving pass needs: where downloads go, the key that must have
// signed a release, which build this program is, and whether an installer put this copy
// where it runs, without which it cannot be updated. Made once per pass in a network.

#include "quorvel/agent/updates/update_status.h"

#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view UPDATES_FOLDER = "updates";

// The installer that put this copy here: its target and the installer's file name.
struct InstallKind {
  std::string target;
  std::string installer;

  friend bool operator==(const InstallKind&, const InstallKind&) = default;
};

// Hands a downloaded, verified installer of the release to the privileged update helper and
// waits until the helper has started it.
using InstallRoutine = std::function<boost::asio::awaitable<base::Result<void>>(
    proto::SignedRelease release, std::filesystem::path installer)>;

struct UpdateSettings {
  // `updates` of the state folder; not created here.
  std::filesystem::path updates;
  crypto::Ed25519PublicKey release_key = proto::built_in_release_key();
  // 0 for a development build.
  std::uint64_t build = 0;
  std::optional<InstallKind> install_kind;
  InstallRoutine install;
};

// What this program was built as and where it runs; `this_build()` outside tests.
struct UpdateBuild {
  crypto::Ed25519PublicKey release_key = proto::built_in_release_key();
  std::uint64_t build = 0;
  // The running program's canonical path; none when it cannot be found.
  std::optional<std::filesystem::path> program;
  // Where the installer puts the programs.
  std::vector<std::filesystem::path> install_folders;
  // Empty: the serving pass hands installers to the update helper.
  InstallRoutine install;
};

// The built-in release key and build number, this program's canonical path and the system's
// install folders.
UpdateBuild this_build();

// The install kind of a copy at `program` (canonical): present when it lies, by whole path
// components, under one of `folders`, compared as written and, failing that, with the
// folder made canonical.
std::optional<InstallKind> installed_copy_kind(const std::filesystem::path& program,
                                               std::span<const std::filesystem::path> folders);

UpdateSettings prepare_update_settings(const std::filesystem::path& state_folder,
                                       const UpdateBuild& build);

// The status a pass starts with: Cannot for a development build or a copy that no installer
// put here, else Ready. Also removes what an earlier pass left in `updates` (a failure is
// ignored), so every pass starts without leftover downloads. Blocks on the file system.
void start_update_status(const UpdateSettings& settings, SharedUpdateStatus& status);

} // namespace quorvel::agent
