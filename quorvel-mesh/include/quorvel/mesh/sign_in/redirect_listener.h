#pragma once
// The loopback listener that the browser comes back to after a sign-in with the identity
// provider: one small HTTP server on 127.0.0.1 that answers every request with a short page
// and hands on the one request of this sign-in, known by its path and its `state`.
//
//     GET /quorvel?state=<expected>&code=...        the code, "You are signed in ..."
//     GET /quorvel?state=<expected>&error=...       the provider's failure, "... did not finish"
//     any other GET                                  404 "Nothing here.", the wait goes on
//     not a GET, too long, silent for 10 s           closed without an answer
//
// Any local program can write to it, so the reader takes nothing on trust: the head is bounded,
// the state must match byte for byte, and the texts go on only to the control plane.

#include "quorvel/proto/browser_return.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view REDIRECT_PATH = "/quorvel";
inline constexpr std::size_t REDIRECT_READ_CHUNK = 2048;
inline constexpr std::size_t REDIRECT_HEAD_LIMIT = 16384;
inline constexpr std::chrono::seconds REDIRECT_CONNECTION_LIMIT{10};

inline constexpr std::string_view SIGNED_IN_PAGE_TEXT =
    "You are signed in to Quorvel. You can close this tab.";
inline constexpr std::string_view SIGN_IN_UNFINISHED_PAGE_TEXT =
    "Signing in to Quorvel did not finish. Go back to Quorvel to try again.";
inline constexpr std::string_view NOTHING_HERE_PAGE_TEXT = "Nothing here.";
inline constexpr std::string_view NO_CODE_TEXT = "no code";
// "{}" is the port asked for.
inline constexpr std::string_view LISTENING_FOR_BROWSER_FORMAT =
    "listening on 127.0.0.1:{} for the browser; is another sign-in running on this computer?";
inline constexpr std::string_view READING_THE_PORT_TEXT = "reading the port";
inline constexpr std::string_view WAITING_FOR_BROWSER_TEXT = "waiting for the browser";

// What the listener answers one request with, and what it hands on: the browser's return for
// the control plane, or nothing when the request was not this sign-in's.
struct RedirectReply {
  std::string status;
  std::string text;
  std::optional<proto::BrowserReturn> answer;
};

// Where the head of a request ends (just after CR LF CR LF); none while it is incomplete.
std::optional<std::size_t> redirect_head_end(std::string_view buffer);

// The answer to one request head: none for a request that gets no answer at all (not a GET).
// `redirect_address` is copied into a code's return.
std::optional<RedirectReply> read_redirect_request(std::string_view head,
                                                   std::string_view expected_state,
                                                   std::string_view redirect_address);

// The whole HTTP answer: head, then the page with `text` in it.
std::string redirect_page(std::string_view status, std::string_view text);

// The listener of one sign-in, on 127.0.0.1; closed when released.
class RedirectListener {
public:
  // Binds 127.0.0.1:`port` (0: a free port). Fails under LISTENING_FOR_BROWSER_FORMAT around the
  // system's error, or READING_THE_PORT_TEXT.
  static base::Result<RedirectListener> bind(boost::asio::any_io_executor executor,
                                             std::uint16_t port);
  RedirectListener(RedirectListener&&) noexcept;
  RedirectListener& operator=(RedirectListener&&) noexcept;
  ~RedirectListener();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/quorvel".
  const std::string& redirect_address() const;

  // Serves browsers one connection after another until the one of this sign-in came, and
  // gives its return. Each connection gets REDIRECT_CONNECTION_LIMIT on `clock`. Fails under
  // WAITING_FOR_BROWSER_TEXT when accepting fails. Bound the wait by racing it.
  boost::asio::awaitable<base::Result<proto::BrowserReturn>>
  wait_for_browser_callback(std::string expected_state, base::Clock& clock);

private:
  struct State;
  explicit RedirectListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace quorvel::mesh
