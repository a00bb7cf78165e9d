#pragma once
// One request of a front connection passed to the front's plain HTTP target and its answer
// passed back. Each request opens its own TCP connection to the target (within 10 s); the
// hop-by-hop and forwarding headers are rewritten on the way in, the answer comes back
// unchanged, both bodies streamed. An upgrade (WebSocket) that the target accepts with 101
// joins the two connections until both directions end. Failures are short plain-text answers;
// nothing is audited.

#include "quorvel/agent/https/served_fronts.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

// "{}" is the server name the client sent, or `THIS_NAME`.
inline constexpr std::string_view SERVES_NOTHING_AT = "this machine serves nothing at {}";
inline constexpr std::string_view THIS_NAME = "this name";
// "{0}" is the target's address text, "{1}" why.
inline constexpr std::string_view NOTHING_ANSWERS_AT = "nothing answers at {}: {}";
inline constexpr std::string_view NO_ANSWER_WITHIN = "no answer within 10 seconds";
inline constexpr std::chrono::seconds TARGET_CONNECT_LIMIT{10};
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

using FrontStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
using FrontRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How the front connection goes on after a request.
enum class AfterRequest { KeepOpen, Close, Tunnelled };

// A request whose header the connection has read; its body is still to come.
struct FrontRequest {
  FrontStream& client;
  boost::beast::flat_buffer& buffer;
  FrontRequestParser& parser;
  const std::optional<FrontRoute>& route;
  const std::optional<std::string>& server_name;
  boost::asio::ip::address peer;
  std::chrono::milliseconds connect_limit = TARGET_CONNECT_LIMIT;
};

// Answers the request (see above). Fails only when the client's side breaks: the request body
// does not arrive, or the answer cannot be passed back.
boost::asio::awaitable<base::Result<AfterRequest>> proxy_front_request(FrontRequest request);

// Where a target is reached, also in error texts: "127.0.0.1:<port>" for a port of the
// machine, the socket address ("[v6]:port" in brackets), or "<host>:<port>".
std::string target_address_text(const mesh::FrontTarget& target);

// The request has an "upgrade" header and a "connection" header (of visible text) with the
// token "upgrade" in any case.
bool wants_upgrade(const boost::beast::http::fields& headers);

// Removes the hop-by-hop headers and those the "connection" headers name (an upgrade keeps
// "connection" and "upgrade"), sets "x-forwarded-proto" to https, "x-forwarded-for" to `peer`
// alone and "x-forwarded-host" to the asked host (the first "host", else the server name),
// and puts the front's Host header in place of the browser's, or the asked host when the
// request had none.
void rewrite_forwarded_headers(boost::beast::http::fields& headers, const FrontRoute& route,
                               const std::optional<std::string>& server_name,
                               const boost::asio::ip::address& peer);

} // namespace quorvel::agent
