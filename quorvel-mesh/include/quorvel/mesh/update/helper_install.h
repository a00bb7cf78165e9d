#pragma once
// Handing a downloaded installer to the privileged update helper over its pipe, and waiting
// out another update that the helper is busy with:
//
//     caller                                  update helper
//     InstallUpdate SignedRelease   ---->
//                                   <----     SendFile
//     the installer's `size` bytes  ---->     (hashed on the way: a changed file is refused)
//                                   <----     InstallerStarted | Done | Failed text
//
// One hand-off is a series of attempts, each on a connection of its own. An attempt whose
// connection, request or answer fails, or whose helper refuses with a text of its own, was not
// taken; one answered "another update is being installed" was busy. A busy helper is asked
// again every HELPER_RETRY_PAUSE until HELPER_BUSY_LIMIT has passed since the first attempt;
// a helper that was busy less than HELPER_BUSY_GRACE ago and is now out of reach is restarting
// with the other update and is asked again too; and "this computer already has this version or
// a newer one" after a busy answer means the other update brought it.
//
// Without a helper, the app hands the same request and the same bytes to the helper's own
// install that root runs once for it (`hand_over_once`): there the refusal is the install's
// failure, and the first answer may wait on the person's permission.

#include "quorvel/proto/update_messages.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds HELPER_RETRY_PAUSE{3};
inline constexpr std::chrono::seconds HELPER_BUSY_LIMIT{900};
inline constexpr std::chrono::seconds HELPER_BUSY_GRACE{60};
// Each answer, and each piece of the installer, gets this long.
inline constexpr std::chrono::seconds HELPER_ANSWER_WAIT{60};
inline constexpr std::size_t HELPER_ANSWER_LIMIT = 4096;

inline constexpr std::string_view HELPER_STAYS_BUSY =
    "another update of this computer does not finish";
inline constexpr std::string_view INSTALLER_CHANGED =
    "the installer was changed after the download";
inline constexpr std::string_view HELPER_ANSWERS_ELSE = "the helper answers something else";
// Logged (target quorvel_mesh::update); "{}" is the helper's text.
inline constexpr std::string_view HELPER_DOES_NOT_INSTALL =
    "the helper does not install the update: {}";

// The helper's own install, run once, ended without a word: it never started, or was refused.
inline constexpr std::string_view HELPER_GAVE_NO_ANSWER = "the helper ended without an answer";

// Opens a new connection to the update helper.
using HelperConnector = std::function<boost::asio::awaitable<base::Result<sys::LocalStream>>()>;

enum class HelperInstall {
  // The helper started the installer (or, without `return_when_started`, installed it).
  Installed,
  // No helper took the installer, or it refused it: this machine's helper cannot install.
  NotInstalledByHelper,
};

struct HelperHandOff {
  HelperConnector connect;
  proto::SignedRelease release;
  // The downloaded installer; read on `blocking`.
  std::filesystem::path installer;
  // End once the installer runs rather than once it is done.
  bool return_when_started = true;
  base::Clock* clock = nullptr;
  boost::asio::any_io_executor blocking;
};

// One hand-off (see above). Fails with HELPER_STAYS_BUSY, INSTALLER_CHANGED when the file's
// SHA-256 is not the release's, HELPER_ANSWERS_ELSE for an answer the caller does not expect,
// `mesh::CONNECTION_STALLED` or `proto::UPDATE_FILE_ENDED_EARLY` while sending the file, or the
// failure to open or read it.
boost::asio::awaitable<base::Result<HelperInstall>> ask_helper_to_install(HelperHandOff hand_off);

// One hand-off on `stream` to the helper's own install, run once for this caller
// (`hand_off.connect` is not used). The first answer is waited for without a limit: the stream
// ends when its program does. Fails with the helper's refusal as it is, HELPER_GAVE_NO_ANSWER
// (kind UnexpectedEof) when the stream ended or went quiet before the hand-off was over, and
// `ask_helper_to_install`'s failures of the file and the answers.
boost::asio::awaitable<base::Result<void>> hand_over_once(sys::LocalStream& stream,
                                                          HelperHandOff hand_off);

} // namespace quorvel::mesh
