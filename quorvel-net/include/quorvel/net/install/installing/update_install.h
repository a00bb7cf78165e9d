#pragma once
// The pieces of installing a checked release: the update folder "update-<ns>" in the helper's
// folder, the package received from the caller in 64 KiB pieces and hashed as it arrives, and
// dpkg run on it in a scope of its own, so that the package's restart of the helper does not
// end it, its output in "log.txt".

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/logged_program.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view UPDATE_FOLDER_PREFIX = "update-";
inline constexpr std::string_view INSTALLER_LOG_FILE = "log.txt";
inline constexpr std::size_t INSTALLER_PIECE_BYTES = 65536;
inline constexpr std::chrono::seconds INSTALLER_ARRIVAL_LIMIT{600};

inline constexpr std::string_view FILE_ENDED_EARLY = "the file ended early";
inline constexpr std::string_view FILE_NOT_SIGNED_ONE = "the file is not the one that was signed";
inline constexpr std::string_view FILE_LATE = "the file did not arrive in time";
inline constexpr std::string_view STARTING_INSTALLER = "starting the installer";
// "{}" are the exit text and the last line the installer printed.
inline constexpr std::string_view INSTALLER_FAILED = "the installer failed ({}): {}";
inline constexpr std::string_view INSTALLER_GAVE_NO_REASON = "it gave no reason";

inline constexpr std::string_view DPKG_PROGRAM = "/usr/bin/dpkg";
inline constexpr std::string_view SYSTEMD_RUN_PROGRAM = "/usr/bin/systemd-run";
// There while systemd runs the machine.
inline constexpr std::string_view SYSTEMD_RUNTIME_FOLDER = "/run/systemd/system";

// Removes every "update-" entry of `folder` with its contents, passing failures over.
void remove_update_leftovers(const std::filesystem::path& folder);

// A fresh "update-<nanoseconds since 1970>" in `folder`; fails with "creating <folder>".
base::Result<std::filesystem::path> make_update_folder(const std::filesystem::path& folder);

// Writes exactly `size` bytes of `stream` into a new file at `path`, synced to the disk on
// `blocking`, and checks their SHA-256. Fails with FILE_ENDED_EARLY, FILE_NOT_SIGNED_ONE, or the
// file's and the stream's errors.
boost::asio::awaitable<base::Result<void>>
receive_installer_file(sys::LocalStream& stream, const std::filesystem::path& path,
                       std::uint64_t size, const std::array<std::uint8_t, 32>& sha256,
                       boost::asio::any_io_executor blocking);

// `dpkg --install --force-confold <package>` without questions, inside `systemd-run --scope`
// when `in_scope`; its output goes to "log.txt" beside the package.
sys::LoggedProgramSpec installer_command(const std::filesystem::path& package, bool in_scope);

// Whether systemd runs this machine, so that the installer can have a scope of its own.
bool systemd_runs_machine();

// The last line of `text` that is not empty once trimmed, trimmed.
std::optional<std::string> last_nonempty_line(std::string_view text);

// "exit code: N", or "signal N" for a program a signal ended.
std::string exit_text(const sys::ExitStatus& status);

} // namespace quorvel::net
