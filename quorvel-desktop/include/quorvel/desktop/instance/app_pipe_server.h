#pragma once
// The running app's pipe: the socket `quorvel-app-<endpoint id>` in the person's runtime
// folder (0600), on which a second start of the app and the command-line tool reach the app
// that holds the state folder's lock.
//
//     client connects --> the server asks the kernel who it is (own account or root, else
//     closed unread) --> reads the request one byte at a time until "\n" alone or "\n\n"
//     (at most 4096 bytes) --> the known lines to the check: a reason refuses them all
//     ("refused <reason>\n"), else each to the handler, in order --> the answers joined by
//     " " and "\n" --> waits until the client closes
//
// An exchange that is not over 2 seconds after it began is dropped without a reply; at most 8
// run at once, and a further client is taken when one of them ends.

#include "quorvel/desktop/instance/app_pipe_line.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::size_t APP_PIPE_EXCHANGES = 8;
inline constexpr std::size_t APP_PIPE_REQUEST_LIMIT = 4096;
inline constexpr std::chrono::seconds APP_PIPE_EXCHANGE_LIMIT{2};
inline constexpr std::string_view INSTANCE_LOG_TARGET = "quorvel::instance";
// "{}" is the error with its causes.
inline constexpr std::string_view PIPE_UNREACHABLE =
    "another start of the app cannot reach this one: {}";

// The pipe of the app whose endpoint id is `endpoint_id_text`.
std::filesystem::path app_pipe_path(std::string_view endpoint_id_text,
                                    const sys::PipeFolders& folders);

// How many private folders in the temporary folder the app tries for its pipe.
inline constexpr int PRIVATE_PIPE_FOLDERS = 10;

// Where the pipe of the app whose endpoint id is `endpoint_id_text` lives, the same for every
// start of the person's app: in `runtime_folder`/quorvel while that path fits a socket's
// address; otherwise (no runtime folder, or its path too long, which the log then says) in the
// first of `temp_folder`/quorvel-<uid>, quorvel-<uid>-1 … that `sys::claim_private_folder`
// takes, so that a folder another account made, a link and a folder open to others are passed
// over (each said in the log). Fails when none of them can be had.
base::Result<std::filesystem::path>
choose_app_pipe_path(std::string_view endpoint_id_text,
                     const std::optional<std::filesystem::path>& runtime_folder,
                     const std::filesystem::path& temp_folder, uid_t uid);

// Gives the answer to one line, or nothing; called on the runtime's threads, one exchange's
// lines in order.
using AppPipeLineHandler = std::function<std::optional<std::string>(const AppPipeLine&)>;

// Gives the reason to take none of a request's known lines, or nothing; called on the
// runtime's threads before any of them goes to the handler.
using AppPipeRequestCheck =
    std::function<std::optional<std::string>(const std::vector<AppPipeLine>&)>;

// What every exchange shares; read-only once the server runs.
struct AppPipeContext {
  AppPipeLineHandler handle_line;
  // None: every request is taken.
  AppPipeRequestCheck refuse;
};

// Whether `bytes` read so far are a whole request: "\n" alone, or ending in "\n\n".
bool is_complete_pipe_request(std::string_view bytes);

// The answers to a request's text: the lines (split at "\n", a final "\r" dropped) that are
// lines of the pipe go to the check, and unless it refuses them, each to the handler; what it
// answers is kept, in order. A refusal is the one answer REFUSED_REPLY_WORD, a space and the
// reason, whose line breaks read as spaces so that the reply stays one line.
std::vector<std::string> answer_pipe_lines(std::string_view request, const AppPipeContext& context);

// The reply to a request: the answers joined by one space, then "\n".
std::string pipe_reply(const std::vector<std::string>& answers);

// Listens on the app's pipe, mode 0600. `stale` says whether a socket file left by an app that
// ended may be taken over, which only the holder of the state folder's lock does. Fails as
// `sys::PipeListener::bind`.
base::Result<sys::PipeListener> bind_app_pipe(boost::asio::any_io_executor executor,
                                              const std::filesystem::path& path,
                                              sys::StalePipe stale);

// Serves the pipe until accepting fails, which ends the task with that failure. Each client
// of the person's own account or root gets an exchange task of its own; others are closed
// before anything is read. `clock` must outlive the server and its exchanges.
boost::asio::awaitable<base::Result<void>>
serve_app_pipe(sys::PipeListener listener, std::shared_ptr<const AppPipeContext> context,
               base::Clock& clock);

// Starts `serve_app_pipe` on `executor`. When the server ends it logs PIPE_UNREACHABLE at
// warning level; the app goes on without its pipe.
void start_app_pipe_server(boost::asio::any_io_executor executor, sys::PipeListener listener,
                           std::shared_ptr<const AppPipeContext> context,
                           base::Clock& clock = base::SystemClock::instance());

} // namespace quorvel::desktop
