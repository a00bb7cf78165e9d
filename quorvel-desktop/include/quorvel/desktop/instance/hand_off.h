#pragma once
// A second start of the app hands its wishes to the app that already runs: it writes its lines
// as one request on the running app's pipe and reads the reply's line. A reply that begins
// with REFUSED_REPLY_WORD refuses them with the reason after it; any other reply takes them,
// so does a reply that ends before its line does, once a byte of it came.

#include "quorvel/desktop/instance/app_pipe_line.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PIPE_OF_ANOTHER_PERSON =
    "the Quorvel app's pipe belongs to another person";
// From the start of a hand-off to the end of the reply's line.
inline constexpr std::chrono::seconds HAND_OFF_LIMIT{2};
// The longest reply line that is read; what comes after it is not looked at.
inline constexpr std::size_t HAND_OFF_REPLY_LIMIT = 4096;

// How a hand-off ended.
namespace hand_off {
// No app answered in time.
struct NotTaken {
  friend bool operator==(const NotTaken&, const NotTaken&) = default;
};
struct Taken {
  friend bool operator==(const Taken&, const Taken&) = default;
};
// The running app took none of the lines, for `reason`.
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
} // namespace hand_off
using HandOffOutcome = std::variant<hand_off::NotTaken, hand_off::Taken, hand_off::Refused>;

// Connects once to the pipe at `pipe` (no wait for an absent one), refuses a connection whose
// server runs as neither this account nor root, as the kernel reports the connection's peer,
// with PIPE_OF_ANOTHER_PERSON (kind PermissionDenied) before writing, writes `request` whole
// and reads the reply up to its first "\n" (left out), its end, or HAND_OFF_REPLY_LIMIT bytes.
// Fails with the system's error, or kind UnexpectedEof when the reply ends before a byte.
boost::asio::awaitable<base::Result<std::string>> open_app_link(std::filesystem::path pipe,
                                                                std::string request);

// What the reply's line `reply` says of the lines handed over: Refused with the text after
// REFUSED_REPLY_WORD and a space, else Taken.
HandOffOutcome read_hand_off_reply(std::string_view reply);

// Hands `lines` (and the empty line after them) to the app serving `pipe`, within
// HAND_OFF_LIMIT on `clock`. NotTaken unless the reply came in time.
boost::asio::awaitable<HandOffOutcome>
hand_off_lines(std::filesystem::path pipe, std::vector<AppPipeLine> lines, base::Clock& clock);

// `hand_off_lines` run on `executor`, for the process's main thread, which waits for it.
HandOffOutcome hand_off_to_running_app(boost::asio::any_io_executor executor,
                                       const std::filesystem::path& pipe,
                                       const std::vector<AppPipeLine>& lines);

} // namespace quorvel::desktop
