/*
 * Serves the app's local pipe: it picks the socket path, accepts connections from the same user or
 * root, and answers one request for each connection. serve_app_pipe takes a permit, accepts,
 * checks the peer and spawns serve_pipe_exchange, which runs run_exchange against a deadline. The
 * request is read up to an empty line, passed through the context's refuse and handle_line
 * callbacks, and answered with a single line.
 */
#include "quorvel/desktop/instance/app_pipe_server.h"

#include "quorvel/sys/process_id.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/log.h"
#include "quorvel/base/permits.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop {
namespace asio = boost::asio;

namespace {

base::log::Logger instance_log() {
  return base::log::Logger(std::string(INSTANCE_LOG_TARGET));
}

// Bytes that are not UTF-8 read as U+FFFD, so a line with a bad byte is simply no known line.
std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  base::for_each_code_point(bytes, [&text](char32_t c) { base::append_code_point(text, c); });
  return text;
}

// The person's own programs and root may talk to the app, as only they could open its
// window anyway.
bool may_use_pipe(std::uint32_t uid) {
  return uid == 0 || uid == sys::current_user_id();
}

// Borrows the stream and context, which the awaiting serve_pipe_exchange holds in its own frame.
// Errors come back as values through as_tuple, not as exceptions.
asio::awaitable<base::Result<void>> run_exchange(sys::LocalStream& stream,
                                                 const AppPipeContext& context) {
  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  std::string request;
  std::array<char, 1> byte{};
  // One byte at a time, so that nothing past the request's end is taken from the client.
  while (!is_complete_pipe_request(request)) {
    // Tested after the completeness check, so a request that ends exactly at the limit is still
    // answered.
    if (request.size() >= APP_PIPE_REQUEST_LIMIT) {
      co_return base::Error("the request has no end", base::ErrorKind::InvalidData);
    }
    auto [code, read] = co_await stream.async_read_some(asio::buffer(byte), as_result);
    if (code) {
      co_return base::error_from_code(code);
    }
    request.append(byte.data(), read);
  }
  // Runs without suspending, so the deadline cannot cut in between two lines of one request.
  const std::string reply = pipe_reply(answer_pipe_lines(decode_lossy(request), context));
  auto [written_code, written] = co_await asio::async_write(stream, asio::buffer(reply), as_result);
  if (written_code) {
    co_return base::error_from_code(written_code);
  }
  // The client's close ends the exchange; a byte or an error end it as well.
  (void)co_await stream.async_read_some(asio::buffer(byte), as_result);
  co_return base::ok();
}

asio::awaitable<base::Result<void>>
serve_pipe_exchange(sys::LocalStream stream, std::shared_ptr<const AppPipeContext> context,
                    base::Permit permit, base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers reading, writing and the wait for the client's close, so a silent client
  // cannot hold its permit for longer.
  const base::Clock::time_point deadline = clock.now() + APP_PIPE_EXCHANGE_LIMIT;
  // Whatever ends first, the exchange is over: its failures are the client's and leave no trace.
  (void)co_await (run_exchange(stream, *context) || clock.wait_until(deadline));
  // A close error changes nothing at this point, so it is dropped. The permit goes back after the
  // close, which keeps the number of open exchanges within the permits.
  boost::system::error_code ignored;
  stream.close(ignored);
  permit.give_back();
  co_return base::ok();
}

} // namespace

std::filesystem::path app_pipe_path(std::string_view endpoint_id_text,
                                    const sys::PipeFolders& folders) {
  return sys::pipe_path({sys::PipeScope::User, "quorvel-app-" + std::string(endpoint_id_text)},
                        folders);
}

// Prefers the runtime folder, then tries numbered private folders under the temp folder. The path
// must fit a socket address in both cases, and a folder under temp must also be claimed for this
// user before its path is returned.
base::Result<std::filesystem::path>
choose_app_pipe_path(std::string_view endpoint_id_text,
                     const std::optional<std::filesystem::path>& runtime_folder,
                     const std::filesystem::path& temp_folder, uid_t uid) {
  const std::string name = "quorvel-app-" + std::string(endpoint_id_text);
  if (runtime_folder) {
    std::filesystem::path path = *runtime_folder / "quorvel" / name;
    if (sys::fits_pipe_address(path)) {
      return path;
    }
    instance_log().warn("the runtime folder {} has too long a path for the app's pipe; it goes "
                        "in a private folder under {} instead",
                        runtime_folder->string(), temp_folder.string());
  }
  const std::string base = "quorvel-" + std::to_string(uid);
  // For uid 1000 the folders are quorvel-1000, then quorvel-1000-1, quorvel-1000-2 and so on, up
  // to PRIVATE_PIPE_FOLDERS tries. A folder that cannot be claimed is logged and the next is
  // tried.
  for (int attempt = 0; attempt < PRIVATE_PIPE_FOLDERS; ++attempt) {
    const std::filesystem::path folder =
        temp_folder / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    const std::filesystem::path path = folder / name;
    // Later attempts have names at least as long, so once one does not fit there is no use in
    // going on.
    if (!sys::fits_pipe_address(path)) {
      break;
    }
    base::Result<void> claimed = sys::claim_private_folder(folder);
    if (claimed) {
      return path;
    }
    instance_log().warn("not using {} for the app's pipe: {}", folder.string(),
                        claimed.error().chain_text());
  }
  return base::Error(
      fmt::format("no private folder under {} can hold the app's pipe", temp_folder.string()),
      base::ErrorKind::PermissionDenied);
}

// A request ends with an empty line: "show\n\n" is complete and "show\n" is not. A lone newline is
// a request without lines, and as bytes arrive singly it is recognised right after the first.
bool is_complete_pipe_request(std::string_view bytes) {
  return bytes == "\n" || (bytes.size() >= 2 && bytes.ends_with("\n\n"));
}

// Works in two passes. All lines are parsed and offered to refuse before the first is handled, so
// a refused request has no partial effect. Lines that do not parse are skipped without an answer.
std::vector<std::string> answer_pipe_lines(std::string_view request,
                                           const AppPipeContext& context) {
  std::vector<AppPipeLine> lines;
  // The bound includes size() because a request ending in a newline leaves from there. For
  // "show\n\n" the starts are 0, 5 and 6, giving "show" and two empty lines that parse to nothing.
  for (std::size_t from = 0; from <= request.size();) {
    const std::size_t feed = request.find('\n', from);
    // With no newline left, feed is npos and the count is larger than the rest, which substr cuts
    // to the end of the request.
    std::string_view line = request.substr(from, feed - from);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (std::optional<AppPipeLine> parsed = parse_app_pipe_line(line)) {
      lines.push_back(std::move(*parsed));
    }
    if (feed == std::string_view::npos) {
      break;
    }
    from = feed + 1;
  }
  if (context.refuse) {
    if (std::optional<std::string> reason = context.refuse(lines)) {
      // The reply is one line and the client stops at the first newline, so a reason of several
      // lines would arrive cut short.
      std::ranges::replace(*reason, '\n', ' ');
      return {fmt::format("{} {}", REFUSED_REPLY_WORD, *reason)};
    }
  }
  std::vector<std::string> answers;
  for (const AppPipeLine& line : lines) {
    if (std::optional<std::string> answer = context.handle_line(line)) {
      answers.push_back(std::move(*answer));
    }
  }
  return answers;
}

// Without answers the reply is a bare newline, which still tells the client that the request was
// taken.
std::string pipe_reply(const std::vector<std::string>& answers) {
  return fmt::format("{}\n", fmt::join(answers, " "));
}

base::Result<sys::PipeListener> bind_app_pipe(asio::any_io_executor executor,
                                              const std::filesystem::path& path,
                                              sys::StalePipe stale) {
  return sys::PipeListener::bind(std::move(executor), path, sys::PipeAccess::Owner, stale);
}

// Loops until taking a permit or accepting fails, and returns that error. The clock is held by
// reference through every exchange, so it must outlive them.
asio::awaitable<base::Result<void>> serve_app_pipe(sys::PipeListener listener,
                                                   std::shared_ptr<const AppPipeContext> context,
                                                   base::Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<base::Permits> permits = base::Permits::create(executor, APP_PIPE_EXCHANGES);
  for (;;) {
    // Taken before accept, so when all permits are in use further clients wait in the listener's
    // queue instead of being accepted.
    base::Result<base::Permit> permit = co_await permits->take();
    if (!permit) {
      co_return std::move(permit.error());
    }
    base::Result<sys::LocalStream> stream = co_await listener.accept();
    if (!stream) {
      co_return std::move(stream.error());
    }
    // Asked before anything is read, so that another account's bytes never reach the app.
    base::Result<sys::PeerCredentials> peer = sys::peer_credentials(*stream);
    // Unknown credentials are treated like a foreign account, though only the latter is logged.
    // Continuing destroys the stream and the permit of this round.
    if (!peer || !may_use_pipe(peer->uid)) {
      if (peer) {
        instance_log().with("uid", peer->uid).info("refused a process of another account");
      }
      continue;
    }
    // The exchange gets its own coroutine so that a slow client does not hold up the next accept.
    // Stream and permit move into it, and its result is ignored.
    base::spawn(executor, "app pipe exchange",
                serve_pipe_exchange(std::move(*stream), context, std::move(*permit), clock),
                [](base::Result<void>) {});
  }
}

// Returns at once. The server's end is reported only in the log, so the app goes on running
// without its pipe.
void start_app_pipe_server(asio::any_io_executor executor, sys::PipeListener listener,
                           std::shared_ptr<const AppPipeContext> context, base::Clock& clock) {
  base::spawn(executor, "app pipe", serve_app_pipe(std::move(listener), std::move(context), clock),
              [](base::Result<void> ended) {
                if (!ended) {
                  instance_log().warn(fmt::runtime(PIPE_UNREACHABLE), ended.error().chain_text());
                }
              });
}

} // namespace quorvel::desktop
