#pragma once
// What the update work of a serving pass needs: where downloads go, the key that must have
// signed a release, which build this program is, and whether an installer put this copy
// where it runs, without which it cannot be updated. Made once per pass in a network.

#include "quorvel/agent/serving/update_status.h"

#include "quorvel/crypto/endpoint_id.h"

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
inline constexpr std::string_view UPDATE_HAND_OFF_NOT_IN_THIS_BUILD =
    "handing the installer to the update helper is not available in this build yet";

// The installer that put this copy here: its target and the installer's file name.
struct InstallKind {
  std::string target;
  std::string installer;

  friend bool operator==(const InstallKind&, const InstallKind&) = default;
};

// Hands a downloaded, verified installer to the privileged update helper and waits until
// it has run it.
using InstallRoutine =
    std::function<boost::asio::awaitable<base::Result<void>>(std::filesystem::path installer)>;

struct UpdateSettings {
  // `updates` of the state folder; not created here.
  std::filesystem::path updates;
  crypto::EndpointId release_key;
  // 0 for a development build.
  std::uint64_t build = 0;
  std::optional<InstallKind> install_kind;
  InstallRoutine install;
};

// What this program was built as and where it runs; `this_build()` outside tests.
struct UpdateBuild {
  // 64 hexadecimal digits.
  std::string release_key;
  std::uint64_t build = 0;
  // The running program's canonical path; none when it cannot be found.
  std::optional<std::filesystem::path> program;
  // Where the installer puts the programs.
  std::vector<std::filesystem::path> install_folders;
  InstallRoutine install;
};

// The built-in release key and build number, this program's canonical path, the system's
// install folders and the hand-off that this build has.
UpdateBuild this_build();

// The install kind of a copy at `program` (canonical): present when it lies, by whole path
// components, under one of `folders`, compared as written and, failing that, with the
// folder made canonical.
std::optional<InstallKind> installed_copy_kind(const std::filesystem::path& program,
                                               std::span<const std::filesystem::path> folders);

// Fails only when the release key does not read as a key (the parser's error).
base::Result<UpdateSettings> prepare_update_settings(const std::filesystem::path& state_folder,
                                                     const UpdateBuild& build);

// The status a pass starts with: Cannot for a development build or a copy that no installer
// put here, else Ready. Also removes what an earlier pass left in `updates` (a failure is
// ignored), so every pass starts without leftover downloads. Blocks on the file system.
void start_update_status(const UpdateSettings& settings, SharedUpdateStatus& status);

} // namespace quorvel::agent
