#pragma once
// The update helper: `quorvel_net helper run`, root, serving the apps and agents of this
// computer on its socket (mode 0666 in the protected folder), one request per connection:
//
//   InstallUpdate: the release's check -> the job permit -> SendFile -> the package's bytes,
//                  hashed as they arrive -> InstallerStarted -> dpkg -> Done or Failed
//   SetUpNetwork:  the claimed account must be the caller's own user number as the kernel
//                  reports it -> the job permit -> the network services set up for it -> Done
//   MacOnly:       Failed
//
// At most HELPER_CALLERS callers are served at once, and one install or set-up runs at a time:
// a second is refused, not queued. An installer that runs longer than the config's limit keeps
// running in its scope, but gives the permit back.
//
// Without the service, the app's direct road runs `quorvel_net helper install-update` with
// administrator rights: that copy serves the one caller on its standard input the same way, so
// that root installs the bytes it received and hashed itself, never a file the caller could
// change after the check.

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/logged_program.h"

#include "quorvel/proto/helper_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view HELPER_LOG_TARGET = "quorvel_net::helper";
inline constexpr std::string_view HELPER_LOG_FILE = "helper.log";
inline constexpr std::size_t HELPER_CALLERS = 32;
inline constexpr std::size_t HELPER_REQUEST_LIMIT = 4096;
inline constexpr std::chrono::seconds HELPER_REQUEST_TIME{10};
inline constexpr std::chrono::milliseconds ACCEPT_FAILURE_PAUSE{200};
inline constexpr std::chrono::minutes INSTALLER_PERMIT_LIMIT{30};

inline constexpr std::string_view HELPER_CALLER_SAYS_NOTHING = "the caller says nothing";
inline constexpr std::string_view ONLY_A_MAC = "only a Mac needs this";
inline constexpr std::string_view CALLER_NOT_WHO_THEY_SAY = "the caller does not say who they are";
inline constexpr std::string_view SET_UP_BUSY = "an update is being installed";
inline constexpr std::string_view NETWORK_NOT_SET_UP_BY_HELPER =
    "the private network was not set up";
// "{}" is the release's build.
inline constexpr std::string_view BUILD_NOT_INSTALLED = "build {} was not installed";
inline constexpr std::string_view INSTALLER_STILL_RUNS =
    "the installer still runs; it goes on in its own scope and other updates may start";
inline constexpr std::string_view WAITING_FOR_UPDATES = "waiting for updates";

struct HelperConfig {
  std::filesystem::path socket;
  // The helper's state folder: the update folders and `reopen.txt`.
  std::filesystem::path folder;
  crypto::Ed25519PublicKey release_key;
  // Releases of this build or older are refused.
  std::uint64_t build = 0;
  // The command that installs the package at the given path.
  std::function<sys::LoggedProgramSpec(const std::filesystem::path&)> installer_command;
  // Sets the network services up for the person with this user number. Blocks.
  std::function<base::Result<void>(std::string_view)> set_up;
  // How long the job permit stays with a running installer.
  std::chrono::milliseconds installer_permit_limit = INSTALLER_PERMIT_LIMIT;
  // Started once the socket is open, and not waited for (the reopening of the app).
  std::function<boost::asio::awaitable<void>()> at_start;
};

// What every connection of one run shares.
struct HelperState {
  HelperConfig config;
  std::shared_ptr<base::Permits> job;
  boost::asio::any_io_executor blocking;
  base::Clock& clock;
};

// Serves one caller to the end of its request. Gives the failure to log, after the caller got
// its answer where there is one.
boost::asio::awaitable<base::Result<void>>
serve_helper_connection(sys::LocalStream stream, std::shared_ptr<HelperState> state);

// Opens the socket ("opening <path>" over the failure), clears earlier update folders, starts
// `at_start`, and serves callers until `stop` completes.
boost::asio::awaitable<base::Result<void>>
run_update_helper(HelperConfig config, std::function<boost::asio::awaitable<void>()> stop,
                  boost::asio::any_io_executor blocking, base::Clock& clock);

// The direct road: serves the one caller of `stream` as a caller of the socket is served, with a
// job permit of its own, and then runs `at_end` (the reopening of the apps the package closed)
// however the install went. Gives the failure of the caller's request.
boost::asio::awaitable<base::Result<void>>
serve_one_caller(sys::LocalStream stream, HelperConfig config,
                 std::function<boost::asio::awaitable<void>()> at_end,
                 boost::asio::any_io_executor blocking, base::Clock& clock);

} // namespace quorvel::net
