/*
 * Carries one HTTP request from a TLS client to the target its route names and brings the answer
 * back, moving both bodies in pieces. proxy_front_request leads: without a route it answers 404;
 * otherwise it rewrites the headers, connects under a time limit, relays the request and then
 * relays the answers. The rewriting must come before the relay, which writes the header from the
 * same message object. A 101 to a request that asked for an upgrade turns both connections into a
 * raw tunnel. A target that fails before its final header becomes a 502 text; failures after that
 * are returned as errors.
 */
#include "quorvel/agent/https/front_proxy.h"

#include "awaitable_tuple.h"
#include "quorvel/agent/https/front_connections.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Size of one copy buffer. It bounds the memory of a relay or a tunnel direction, not the length
// of what passes: 20000 body bytes go through as 8192, 8192 and 3616.
constexpr std::size_t CHUNK_BYTES = 8192;
// How long the client has to answer the TLS close of a tunnel.
constexpr std::chrono::seconds TUNNEL_CLOSE_LIMIT{5};

// Erased from each forwarded request. "connection" and "upgrade" are not listed because an upgrade
// needs them; rewrite_forwarded_headers decides about those two.
constexpr std::array<std::string_view, 6> HOP_BY_HOP = {
    "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization", "te", "trailer"};

bool visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and compare
    // wrongly.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// Wider than visible_text: bytes from 128 up pass, so UTF-8 does too. CR, LF and NUL fail, which
// keeps a value from ending its header line early.
bool header_value_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte != 127);
  });
}

// "x-trace" passes; "a b" and the empty name do not. The empty check is needed because all_of is
// true for an empty range.
bool header_name(std::string_view name) {
  static constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           SPECIALS.find(c) != std::string_view::npos;
  });
}

// The comma-separated tokens of the "connection" values of visible text, lower case.
std::vector<std::string> connection_tokens(const http::fields& headers) {
  std::vector<std::string> tokens;
  // A message may carry several "connection" fields, and the tokens of each count.
  auto [from, to] = headers.equal_range(http::field::connection);
  for (auto it = from; it != to; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    // One byte outside visible text drops the whole value, its good tokens included.
    if (!visible_text(value)) {
      continue;
    }
    std::size_t start = 0;
    // For "Keep-Alive, Upgrade" the comma at 10 gives "keep-alive" and start 11; then no comma is
    // found, the end 19 is used, "upgrade" is added and start 20 ends the loop. Because of <=,
    // "a," also yields an empty token, which the callers must tolerate.
    while (start <= value.size()) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      tokens.push_back(
          base::ascii_lower(base::trim_ascii_white_space(value.substr(start, comma - start), " ")));
      start = comma + 1;
    }
  }
  return tokens;
}

http::response<http::string_body> text_response(http::status status, std::string_view message,
                                                unsigned version, bool keep_alive) {
  http::response<http::string_body> answer{status, version};
  answer.set(http::field::content_type, TEXT_CONTENT_TYPE);
  answer.body() = std::string(message) + "\n";
  answer.keep_alive(keep_alive);
  // Sets the length from the body, so it has to follow the body.
  answer.prepare_payload();
  return answer;
}

// Answers with a short text; the connection stays open only when the request was read whole.
asio::awaitable<base::Result<AfterRequest>> answer_text(FrontRequest& request, http::status status,
                                                        const std::string& message) {
  // Body bytes left unread would be taken for the start of the next request, so an unfinished
  // parser forces a close.
  const bool keep = request.parser.is_done() && request.parser.get().keep_alive();
  http::response<http::string_body> answer =
      text_response(status, message, request.parser.get().version(), keep);
  auto [error, written] = co_await http::async_write(request.client, answer, detail::AS_TUPLE);
  if (error) {
    co_return base::error_from_code(error);
  }
  co_return keep ? AfterRequest::KeepOpen : AfterRequest::Close;
}

// Connects to `target`, resolving a name and trying each of its addresses in order.
asio::awaitable<boost::system::error_code> connect_target(const mesh::FrontTarget& target,
                                                          beast::tcp_stream& stream) {
  // Candidates are gathered first: a port alone means IPv4 loopback, an address gives one
  // endpoint, a name as many as the resolver returns.
  std::vector<tcp::endpoint> endpoints;
  if (const auto* port = std::get_if<mesh::FrontTarget::PortOnly>(&target.value)) {
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port->port);
  } else if (const auto* address = std::get_if<mesh::FrontTarget::SocketAddress>(&target.value)) {
    endpoints.emplace_back(to_asio_address(address->at.ip), address->at.port);
  } else {
    const auto& named = std::get<mesh::FrontTarget::HostAndPort>(target.value);
    tcp::resolver resolver(stream.get_executor());
    const std::string port = std::to_string(named.port);
    auto [error, found] = co_await resolver.async_resolve(named.host, port, detail::AS_TUPLE);
    if (error) {
      co_return error;
    }
    for (const auto& entry : found) {
      endpoints.push_back(entry.endpoint());
    }
  }
  // One address after the other, each on a socket of its own that no command inherits (the
  // range form of async_connect would open them inheritable).
  boost::system::error_code error = asio::error::not_found;
  // With no endpoint at all the loop is skipped and the initial not_found is the result. Otherwise
  // the error of the last attempt is.
  for (const tcp::endpoint& endpoint : endpoints) {
    boost::system::error_code ignored;
    // Clears away the socket of a failed attempt; on the first round there is none, so the error
    // means nothing.
    stream.socket().close(ignored);
    sys::open_socket(stream.socket(), endpoint.protocol(), error);
    if (!error) {
      std::tie(error) = co_await stream.async_connect(endpoint, detail::AS_TUPLE);
    }
    // An aborted connect means the time limit in proxy_front_request has won; trying the next
    // address would outlast it.
    if (!error || error == asio::error::operation_aborted) {
      break;
    }
  }
  co_return error;
}

// Tells which stream of a relay failed. proxy_front_request needs this: a client that cannot be
// read gets no answer, while a target that cannot be written to earns a 502.
enum class Side { Reading, Writing };
struct RelayFailure {
  Side side;
  boost::system::error_code code;
};

// Passes the rest of the message whose header `parser` read from `in` on to `out`, streaming
// the body as it comes.
template <bool IsRequest, class In, class Out>
asio::awaitable<std::optional<RelayFailure>>
relay_message(In& in, beast::flat_buffer& buffer,
              http::parser<IsRequest, http::buffer_body>& parser, Out& out) {
  std::vector<char> chunk(CHUNK_BYTES);
  // The serializer refers to the parser's own message, so the body fields set in each round below
  // are what it writes next.
  http::serializer<IsRequest, http::buffer_body> serializer{parser.get()};
  do {
    if (!parser.is_done()) {
      // Before a read, data and size describe the free space for the parser. Afterwards they
      // describe the space it left over.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [error, read] = co_await http::async_read(in, buffer, parser, detail::AS_TUPLE);
      // need_buffer says that the chunk is full, which is the normal way for a long body to pause.
      if (error && error != http::error::need_buffer) {
        co_return RelayFailure{Side::Reading, error};
      }
      // Turns space left into bytes held: a last piece of 3000 bytes leaves 5192, and 8192 - 5192
      // = 3000 are written. The data pointer must go back to the start of the chunk too, as the
      // parser moved it on.
      parser.get().body().size = chunk.size() - parser.get().body().size;
      parser.get().body().data = chunk.data();
      // While more is true the serializer asks for another piece after this one; false lets it end
      // the message.
      parser.get().body().more = !parser.is_done();
    } else {
      // Without a body (a GET, a 101 or a 204) only the header goes out.
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      parser.get().body().more = false;
    }
    auto [error, written] = co_await http::async_write(out, serializer, detail::AS_TUPLE);
    // Here need_buffer means the piece is out and the serializer waits for the next.
    if (error && error != http::error::need_buffer) {
      co_return RelayFailure{Side::Writing, error};
    }
  } while (!parser.is_done() && !serializer.is_done());
  // A finished parser has set more to false, so the write just before this completed the message
  // on `out` as well.
  co_return std::nullopt;
}

// The two directions of a tunnel, on the connection's strand.
struct Tunnel {
  // Both streams belong to the caller. The two coroutines share this struct by reference, so it
  // must outlive them; tunnel_upgraded_connection waits for both.
  FrontStream& client;
  beast::tcp_stream& target;
  // Set once the target has ended: the client is read no further.
  bool target_done = false;
};

// Copies the client's bytes to the target until the client ends (its TLS close or its end of
// the connection), then shuts the target down for sending, as the client did. A client that
// breaks away, or a target that takes nothing more, ends the target's connection.
asio::awaitable<void> client_to_target(Tunnel& tunnel) {
  std::vector<char> chunk(CHUNK_BYTES);
  while (!tunnel.target_done) {
    auto [error, read] =
        co_await tunnel.client.async_read_some(asio::buffer(chunk), detail::AS_TUPLE);
    // Bytes can arrive together with an error, so they are passed on before the error is looked
    // at.
    if (read > 0) {
      auto [write_error, written] = co_await asio::async_write(
          tunnel.target, asio::buffer(chunk.data(), read), detail::AS_TUPLE);
      if (write_error) {
        break;
      }
    }
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
      boost::system::error_code ignored;
      // Closes the sending half alone: the target may still have bytes to send, and
      // target_to_client goes on reading them.
      tunnel.target.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (error) {
      break;
    }
  }
  // When the target has ended, the read failed because target_to_client cancelled it, and the
  // socket is closed later. In the other case closing here makes the read pending in
  // target_to_client fail, so that direction ends too.
  if (!tunnel.target_done) {
    tunnel.target.close();
  }
}

// Copies the target's bytes to the client until the target ends; then stops reading the
// client, so that the TLS close that follows has the stream to itself.
asio::awaitable<void> target_to_client(Tunnel& tunnel) {
  std::vector<char> chunk(CHUNK_BYTES);
  for (;;) {
    auto [error, read] =
        co_await tunnel.target.async_read_some(asio::buffer(chunk), detail::AS_TUPLE);
    if (read > 0) {
      auto [write_error, written] = co_await asio::async_write(
          tunnel.client, asio::buffer(chunk.data(), read), detail::AS_TUPLE);
      if (write_error) {
        break;
      }
    }
    if (error) {
      break;
    }
  }
  // Set before the cancel, so that client_to_target can tell this cancelled read from a client
  // that broke away.
  tunnel.target_done = true;
  // Without this a silent client would keep client_to_target waiting, and the tunnel would not
  // end.
  beast::get_lowest_layer(tunnel.client).cancel();
}

// Joins the two upgraded connections, bytes already read on either side first. When both
// directions have ended the client gets the TLS close, so that it sees a clean end.
asio::awaitable<void> tunnel_upgraded_connection(FrontStream& client,
                                                 beast::flat_buffer& client_buffer,
                                                 beast::tcp_stream& target,
                                                 beast::flat_buffer& target_buffer) {
  // Reading a header can take in bytes beyond it, here the first ones of the new protocol. The
  // tunnel reads from the streams and would not see them, so they go out first.
  if (client_buffer.size() > 0) {
    auto [error, written] =
        co_await asio::async_write(target, client_buffer.data(), detail::AS_TUPLE);
    if (error) {
      co_return;
    }
    client_buffer.consume(client_buffer.size());
  }
  if (target_buffer.size() > 0) {
    auto [error, written] =
        co_await asio::async_write(client, target_buffer.data(), detail::AS_TUPLE);
    if (error) {
      co_return;
    }
    target_buffer.consume(target_buffer.size());
  }
  Tunnel tunnel{client, target};
  auto up = client_to_target(tunnel);
  auto down = target_to_client(tunnel);
  // Resumes when both directions have ended, so no read or write of theirs is left on the client
  // when its TLS close begins.
  co_await (std::move(up) && std::move(down));
  // The shutdown waits for the client's own close; this limit has to be in place first, or a
  // silent client could hold it up.
  beast::get_lowest_layer(client).expires_after(TUNNEL_CLOSE_LIMIT);
  auto [closed] = co_await client.async_shutdown(detail::AS_TUPLE);
  (void)closed;
  boost::system::error_code ignored;
  target.socket().close(ignored);
  beast::get_lowest_layer(client).socket().close(ignored);
}

} // namespace

std::string target_address_text(const mesh::FrontTarget& target) {
  if (const auto* port = std::get_if<mesh::FrontTarget::PortOnly>(&target.value)) {
    return fmt::format("127.0.0.1:{}", port->port);
  }
  if (const auto* address = std::get_if<mesh::FrontTarget::SocketAddress>(&target.value)) {
    return address->at.ip.is_v4()
               ? fmt::format("{}:{}", address->at.ip.to_string(), address->at.port)
               : fmt::format("[{}]:{}", address->at.ip.to_string(), address->at.port);
  }
  const auto& named = std::get<mesh::FrontTarget::HostAndPort>(target.value);
  return fmt::format("{}:{}", named.host, named.port);
}

// Needs both an "upgrade" field and the token "upgrade" in "connection"; either alone is no
// request for an upgrade. The tokens are lower case, so "Upgrade" matches.
bool wants_upgrade(const http::fields& headers) {
  if (headers.find(http::field::upgrade) == headers.end()) {
    return false;
  }
  const std::vector<std::string> tokens = connection_tokens(headers);
  return std::ranges::find(tokens, "upgrade") != tokens.end();
}

void rewrite_forwarded_headers(http::fields& headers, const FrontRoute& route,
                               const std::optional<std::string>& server_name,
                               const asio::ip::address& peer) {
  // Decided before anything is erased, since the steps below remove the fields it reads.
  const bool upgrade = wants_upgrade(headers);
  for (const std::string& token : connection_tokens(headers)) {
    // Fields named in "connection" are meant for this hop: "close, X-Trace" drops x-trace. The
    // "upgrade" token is passed over because that field is settled below, and header_name rejects
    // empty or malformed tokens.
    if (token != "upgrade" && header_name(token)) {
      headers.erase(token);
    }
  }
  for (std::string_view name : HOP_BY_HOP) {
    headers.erase(name);
  }
  if (!upgrade) {
    headers.erase(http::field::connection);
    headers.erase(http::field::upgrade);
  }
  std::optional<std::string> asked;
  // Noted before the host is replaced below: the client's own Host comes first, and server_name
  // stands in when there is none.
  const bool had_host = headers.find(http::field::host) != headers.end();
  if (had_host) {
    asked = std::string(headers.find(http::field::host)->value());
  } else if (server_name && header_value_text(*server_name)) {
    asked = *server_name;
  }
  headers.set("x-forwarded-proto", "https");
  // set replaces what the client sent, so the target sees the direct peer's address and no claimed
  // chain.
  headers.set("x-forwarded-for", peer.to_string());
  // Erased even when no name is known, so a value from the client does not pass as ours.
  headers.erase("x-forwarded-host");
  if (asked) {
    headers.set("x-forwarded-host", *asked);
  }
  // With a route host "app.local" and a client asking for "box.example", the target gets Host
  // app.local and x-forwarded-host box.example. Without a route host the client's Host stays as it
  // is.
  if (route.front.host) {
    headers.set(http::field::host, *route.front.host);
  } else if (!had_host && asked) {
    headers.set(http::field::host, *asked);
  }
}

// Takes the request by value, which keeps it in the coroutine's frame across the suspensions.
asio::awaitable<base::Result<AfterRequest>> proxy_front_request(FrontRequest request) {
  if (!request.route) {
    const std::string text =
        fmt::format(fmt::runtime(SERVES_NOTHING_AT),
                    request.server_name ? *request.server_name : std::string(THIS_NAME));
    co_return co_await answer_text(request, http::status::not_found, text);
  }
  const FrontRoute& route = *request.route;
  const std::string address = target_address_text(route.target);
  auto& message = request.parser.get();
  rewrite_forwarded_headers(message.base(), route, request.server_name, request.peer);
  const bool upgrade = wants_upgrade(message.base());
  const bool is_head = message.method() == http::verb::head;

  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream target(executor);
  asio::steady_timer limit(executor, request.connect_limit);
  auto connecting = connect_target(route.target, target);
  auto waiting = limit.async_wait(detail::AS_TUPLE);
  // The first to finish wins and the other is cancelled. Errors come back as values, so a failed
  // connect wins the race as well: index 1 is the time limit, index 0 a connect whose error code
  // must still be checked.
  auto connected = co_await (std::move(connecting) || std::move(waiting));
  if (connected.index() == 1 || std::get<0>(connected)) {
    const std::string text = fmt::format(fmt::runtime(NOTHING_ANSWERS_AT), address,
                                         connected.index() == 1 ? std::string(NO_ANSWER_WITHIN)
                                                                : std::get<0>(connected).message());
    co_return co_await answer_text(request, http::status::bad_gateway, text);
  }
  boost::system::error_code ignored;
  // Small pieces go out without delay, which matters for tunnels; failing to set it costs speed,
  // not correctness.
  target.socket().set_option(tcp::no_delay(true), ignored);

  if (auto failed =
          co_await relay_message(request.client, request.buffer, request.parser, target)) {
    // With the client's side broken there is nobody to answer.
    if (failed->side == Side::Reading) {
      co_return base::error_from_code(failed->code);
    }
    const std::string text =
        fmt::format(fmt::runtime(NOTHING_ANSWERS_AT), address, failed->code.message());
    co_return co_await answer_text(request, http::status::bad_gateway, text);
  }

  // Lives outside the loop because a read may take in the start of the next answer, or of the
  // tunnel's bytes.
  beast::flat_buffer target_buffer;
  for (;;) {
    // A parser handles one message, so each interim answer and the final one get a fresh parser.
    http::response_parser<http::buffer_body> answer;
    // Lifts the parser's default limit; the body is streamed, so its size costs no memory.
    answer.body_limit(boost::none);
    // An answer to HEAD may state a length yet has no body; without this the parser would wait for
    // bytes that do not come.
    answer.skip(is_head);
    auto [error, read] =
        co_await http::async_read_header(target, target_buffer, answer, detail::AS_TUPLE);
    if (error) {
      const std::string text =
          fmt::format(fmt::runtime(NOTHING_ANSWERS_AT), address, error.message());
      co_return co_await answer_text(request, http::status::bad_gateway, text);
    }
    const unsigned status = answer.get().result_int();
    if (status / 100 == 1 && status != 101) {
      // An interim answer goes back as it came; the final one follows.
      http::response<http::empty_body> interim{answer.get().result(), answer.get().version()};
      // insert keeps repeated fields, such as two "link" lines in a 103, where set would keep just
      // the last.
      for (const auto& field : answer.get()) {
        interim.insert(field.name_string(), field.value());
      }
      http::response_serializer<http::empty_body> header{interim};
      auto [write_error, written] =
          co_await http::async_write_header(request.client, header, detail::AS_TUPLE);
      if (write_error) {
        co_return base::error_from_code(write_error);
      }
      continue;
    }
    // Part of the answer may have reached the client already, so a failure can no longer be turned
    // into a 502.
    if (auto failed = co_await relay_message(target, target_buffer, answer, request.client)) {
      co_return base::error_from_code(failed->code);
    }
    if (status == 101 && upgrade) {
      co_await tunnel_upgraded_connection(request.client, request.buffer, target, target_buffer);
      co_return AfterRequest::Tunnelled;
    }
    // An answer whose body ends with the target's connection makes keep_alive false: the client
    // can tell its end just by a close.
    const bool keep = message.keep_alive() && answer.keep_alive();
    co_return keep ? AfterRequest::KeepOpen : AfterRequest::Close;
  }
}

} // namespace quorvel::agent
