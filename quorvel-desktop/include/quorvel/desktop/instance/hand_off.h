#pragma once
// A second start of the app hands its wishes to the app that already runs: it writes its lines
// as one request on the running app's pipe and counts them as taken once the first byte of
// the reply arrives, whatever the reply says.

#include "quorvel/desktop/instance/app_pipe_line.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PIPE_OF_ANOTHER_PERSON =
    "the Quorvel app's pipe belongs to another person";
// From the start of a hand-off to the first byte of the reply.
inline constexpr std::chrono::seconds HAND_OFF_LIMIT{2};

// Connects once to the pipe at `pipe` (no wait for an absent one), refuses a connection whose
// server runs as neither this account nor root, as the kernel reports the connection's peer,
// with PIPE_OF_ANOTHER_PERSON (kind PermissionDenied) before writing, writes `request` whole
// and reads one byte of the reply.
// Fails with the system's error, or kind UnexpectedEof when the reply ends before a byte.
boost::asio::awaitable<base::Result<void>> open_app_link(std::filesystem::path pipe,
                                                         std::string request);

// Hands `lines` (and the empty line after them) to the app serving `pipe`, within
// HAND_OFF_LIMIT on `clock`. True only when a byte of the reply came in time.
boost::asio::awaitable<bool> hand_off_lines(std::filesystem::path pipe,
                                            std::vector<AppPipeLine> lines, base::Clock& clock);

// `hand_off_lines` run on `executor`, for the process's main thread, which waits for it.
bool hand_off_to_running_app(boost::asio::any_io_executor executor,
                             const std::filesystem::path& pipe,
                             const std::vector<AppPipeLine>& lines);

} // namespace quorvel::desktop
