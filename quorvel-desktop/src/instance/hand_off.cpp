/*
 * Passes command lines to an app that is already running and tells whether it took them.
 * hand_off_to_running_app blocks on hand_off_lines, which races open_app_link against a deadline
 * and reads the reply line. A failure on the way becomes NotTaken, while a reply from the app
 * means Taken or Refused.
 */
#include "quorvel/desktop/instance/hand_off.h"

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/process_id.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <future>

namespace quorvel::desktop {
namespace asio = boost::asio;

// Sends one request and returns the first line of the reply without its newline. The peer is
// checked before anything is written, so another account's process does not get the request.
asio::awaitable<base::Result<std::string>> open_app_link(std::filesystem::path pipe,
                                                         std::string request) {
  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  // Made apart from the co_await: g++ 12 destroys twice what a co_await expression passes by
  // value to a coroutine.
  auto connecting = sys::connect_pipe(pipe);
  base::Result<sys::LocalStream> stream = co_await std::move(connecting);
  if (!stream) {
    co_return std::move(stream.error());
  }
  // Another account could have put a socket of its own at the name to read what we ask. The
  // kernel tells who serves this very connection; the file at the name may have been swapped
  // since.
  base::Result<sys::PeerCredentials> peer = sys::peer_credentials(*stream);
  if (!peer) {
    co_return std::move(peer.error());
  }
  if (peer->uid != 0 && peer->uid != sys::current_user_id()) {
    co_return base::Error(std::string(PIPE_OF_ANOTHER_PERSON), base::ErrorKind::PermissionDenied);
  }
  auto [written_code, written] =
      co_await asio::async_write(*stream, asio::buffer(request), as_result);
  if (written_code) {
    co_return base::error_from_code(written_code).context("writing to the app's pipe");
  }
  std::string reply;
  std::array<char, 256> chunk{};
  // Reads until a newline or the limit. The last chunk may carry reply past either, which the
  // resize below cuts off.
  while (reply.find('\n') == std::string::npos && reply.size() < HAND_OFF_REPLY_LIMIT) {
    auto [read_code, read] = co_await stream->async_read_some(asio::buffer(chunk), as_result);
    reply.append(chunk.data(), read);
    // A close after some bytes ends the reply even without a newline. A close with nothing
    // received falls through and is an error.
    if (read_code == asio::error::eof && !reply.empty()) {
      break;
    }
    if (read_code) {
      co_return base::error_from_code(read_code).context("reading the app's reply");
    }
  }
  // For "a b\nx" the newline at 3 wins and "a b" is left. Without a newline find gives npos, the
  // largest value, so the size or the limit decides.
  reply.resize(std::min({reply.find('\n'), reply.size(), HAND_OFF_REPLY_LIMIT}));
  co_return std::move(reply);
}

// Only the refusal word followed by a space counts as a refusal, and the rest is the reason. Any
// other reply, an empty one included, means the lines were taken.
HandOffOutcome read_hand_off_reply(std::string_view reply) {
  const std::string_view word = REFUSED_REPLY_WORD;
  if (reply.starts_with(word) && reply.size() > word.size() && reply[word.size()] == ' ') {
    return hand_off::Refused{std::string(reply.substr(word.size() + 1))};
  }
  return hand_off::Taken{};
}

asio::awaitable<HandOffOutcome> hand_off_lines(std::filesystem::path pipe,
                                               std::vector<AppPipeLine> lines, base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const base::Clock::time_point deadline = clock.now() + HAND_OFF_LIMIT;
  // Each line already ends in a newline, so the extra one forms the empty line that closes the
  // request. With no lines at all the request is "\n", which the server also accepts as complete.
  std::string request = join_app_pipe_lines(lines) + "\n";
  auto link = open_app_link(std::move(pipe), std::move(request));
  auto outcome = co_await (std::move(link) || clock.wait_until(deadline));
  // Index 0 means the link finished before the deadline, and it may still hold an error. NotTaken
  // also covers a deadline that passes after the request was written.
  if (outcome.index() != 0 || !std::get<0>(outcome)) {
    co_return hand_off::NotTaken{};
  }
  co_return read_hand_off_reply(*std::get<0>(outcome));
}

// Blocks the calling thread until the coroutine ends, so another thread must be running the
// executor; waiting on its only thread would never return.
HandOffOutcome hand_off_to_running_app(asio::any_io_executor executor,
                                       const std::filesystem::path& pipe,
                                       const std::vector<AppPipeLine>& lines) {
  std::future<HandOffOutcome> outcome = asio::co_spawn(
      executor, hand_off_lines(pipe, lines, base::SystemClock::instance()), asio::use_future);
  try {
    return outcome.get();
  } catch (const std::exception&) {
    // Nothing in the hand-off throws; an escaped exception still only means "not taken".
    return hand_off::NotTaken{};
  }
}

} // namespace quorvel::desktop
