#include "quorvel/mesh/sign_in/redirect_listener.h"

#include "form_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view HEAD_END = "\r\n\r\n";

// The query's pairs, decoded; a later value of a name replaces an earlier one.
std::map<std::string, std::string> read_query(std::string_view query) {
  std::map<std::string, std::string> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    std::string value = equals == std::string_view::npos
                            ? std::string{}
                            : detail::form_decode(pair.substr(equals + 1));
    pairs[detail::form_decode(pair.substr(0, equals))] = std::move(value);
  }
  return pairs;
}

} // namespace

std::optional<std::size_t> redirect_head_end(std::string_view buffer) {
  const std::size_t at = buffer.find(HEAD_END);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  return at + HEAD_END.size();
}

std::optional<RedirectReply> read_redirect_request(std::string_view head,
                                                   std::string_view expected_state,
                                                   std::string_view redirect_address) {
  const std::string text = base::replace_invalid_utf8(std::string(head));
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (!line.starts_with("GET ")) {
    return std::nullopt;
  }
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  const std::map<std::string, std::string> pairs = read_query(query);
  const auto state = pairs.find("state");
  if (path != REDIRECT_PATH || state == pairs.end() || state->second != expected_state) {
    return RedirectReply{"404 Not Found", std::string(NOTHING_HERE_PAGE_TEXT), std::nullopt};
  }
  const auto code = pairs.find("code");
  const auto error = pairs.find("error");
  if (code != pairs.end() && error == pairs.end()) {
    return RedirectReply{
        "200 OK", std::string(SIGNED_IN_PAGE_TEXT),
        proto::BrowserReturn{proto::BrowserReturn::Code{code->second, std::string(expected_state),
                                                        std::string(redirect_address)}}};
  }
  std::string failure = error == pairs.end() ? std::string(NO_CODE_TEXT) : error->second;
  if (const auto description = pairs.find("error_description");
      error != pairs.end() && description != pairs.end()) {
    failure = fmt::format("{} ({})", failure, description->second);
  }
  return RedirectReply{"200 OK", std::string(SIGN_IN_UNFINISHED_PAGE_TEXT),
                       proto::BrowserReturn{proto::BrowserReturn::Failed{std::move(failure)}}};
}

std::string redirect_page(std::string_view status, std::string_view text) {
  const std::string page = fmt::format("<!doctype html><meta charset=utf-8><title>Quorvel</title>"
                                       "<body style=\"font:16px system-ui,sans-serif;margin:3em\">"
                                       "<p>{}</p>",
                                       text);
  return fmt::format("HTTP/1.1 {}\r\ncontent-type: text/html; charset=utf-8\r\n"
                     "content-length: {}\r\ncache-control: no-store\r\n"
                     "referrer-policy: no-referrer\r\nconnection: close\r\n\r\n{}",
                     status, page.size(), page);
}

struct RedirectListener::State {
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string redirect_address;
};

RedirectListener::RedirectListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
RedirectListener::RedirectListener(RedirectListener&&) noexcept = default;
RedirectListener& RedirectListener::operator=(RedirectListener&&) noexcept = default;
RedirectListener::~RedirectListener() = default;

base::Result<RedirectListener> RedirectListener::bind(asio::any_io_executor executor,
                                                      std::uint16_t port) {
  auto state = std::make_unique<State>(State{tcp::acceptor(executor), 0, {}});
  boost::system::error_code failed;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), port);
  state->acceptor.open(where.protocol(), failed);
  if (!failed) {
    state->acceptor.bind(where, failed);
  }
  if (!failed) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, failed);
  }
  if (failed) {
    return base::Error(failed.message(), base::ErrorKind::Other)
        .context(fmt::runtime(LISTENING_FOR_BROWSER_FORMAT), port);
  }
  const tcp::endpoint bound = state->acceptor.local_endpoint(failed);
  if (failed) {
    return base::Error(failed.message(), base::ErrorKind::Other)
        .context("{}", READING_THE_PORT_TEXT);
  }
  state->port = bound.port();
  state->redirect_address = fmt::format("http://127.0.0.1:{}{}", state->port, REDIRECT_PATH);
  return RedirectListener(std::move(state));
}

std::uint16_t RedirectListener::port() const {
  return state_->port;
}

const std::string& RedirectListener::redirect_address() const {
  return state_->redirect_address;
}

namespace {

// One browser connection: its head read, its answer written, and this sign-in's return when it
// was the one.
asio::awaitable<std::optional<proto::BrowserReturn>>
serve_redirect_connection(tcp::socket& socket, const std::string& expected_state,
                          const std::string& redirect_address) {
  std::string buffer;
  std::array<char, REDIRECT_READ_CHUNK> chunk{};
  std::optional<std::size_t> end;
  while (!(end = redirect_head_end(buffer))) {
    auto [failed, count] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (failed || buffer.size() + count > REDIRECT_HEAD_LIMIT) {
      co_return std::nullopt;
    }
    buffer.append(chunk.data(), count);
  }
  std::optional<RedirectReply> reply = read_redirect_request(
      std::string_view(buffer).substr(0, *end), expected_state, redirect_address);
  if (!reply) {
    co_return std::nullopt;
  }
  const std::string answer = redirect_page(reply->status, reply->text);
  auto [failed, written] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (!failed) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return std::move(reply->answer);
}

} // namespace

asio::awaitable<base::Result<proto::BrowserReturn>>
RedirectListener::wait_for_browser_callback(std::string expected_state, base::Clock& clock) {
  for (;;) {
    auto [failed, socket] =
        co_await state_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (failed) {
      co_return base::Error(failed.message(), base::ErrorKind::Other)
          .context("{}", WAITING_FOR_BROWSER_TEXT);
    }
    auto serving = serve_redirect_connection(socket, expected_state, state_->redirect_address);
    auto limit = clock.wait_for(REDIRECT_CONNECTION_LIMIT);
    auto served = co_await (std::move(serving) || std::move(limit));
    if (served.index() == 0 && std::get<0>(served)) {
      co_return std::move(*std::get<0>(served));
    }
  }
}

} // namespace quorvel::mesh
