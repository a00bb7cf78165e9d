#pragma once
// The installer step when no update helper takes the installer: the system is asked to run the
// network helper beside the app with administrator rights (`pkexec quorvel_net helper
// install-update`), and the app hands that copy, on its standard input, the same request and
// the same bytes as it would the helper. Root keeps the bytes it received and hashed itself and
// installs those, so a file changed after the download never gets installed; the app checks
// what it sends against the release as well. That copy outlives the app, which the package
// closes and that copy opens again.

#include "quorvel/desktop/updates/app_update_status.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// How this system asks the person for administrator rights.
inline constexpr std::string_view ELEVATE_PROGRAM = "pkexec";
inline constexpr std::string_view STARTING_THE_INSTALLER = "starting the installer";
// "{}" is how it ended: "exit code: N" or "signal N".
inline constexpr std::string_view INSTALLER_STOPPED =
    "the installer stopped ({}). It needs your permission to continue.";

struct DirectInstall {
  // Run with the helper program and its arguments after it.
  std::string elevate = std::string(ELEVATE_PROGRAM);
  // The network helper, `quorvel_net`, beside the app.
  std::filesystem::path helper_program;
  proto::SignedRelease release;
  // The downloaded installer; read on `blocking`, which also waits for the elevated copy.
  std::filesystem::path installer;
  // Set to Asking while the person is asked.
  std::shared_ptr<AppUpdateStatus> status;
  base::Clock* clock = nullptr;
  boost::asio::any_io_executor blocking;
};

// Ends once the installer runs. Fails with STARTING_THE_INSTALLER over the system's error when
// the elevation cannot start, INSTALLER_STOPPED when it ended without a word (the person said
// no), the elevated copy's refusal as it is, or `mesh::hand_over_once`'s failures of the file.
boost::asio::awaitable<base::Result<void>> install_directly(DirectInstall install);

} // namespace quorvel::desktop
