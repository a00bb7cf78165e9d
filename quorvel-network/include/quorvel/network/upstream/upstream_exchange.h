#pragma once
// One question to one upstream server and the answer that belongs to it.
//
// The question goes out with an ID of its own (random over UDP, TCP and TLS, 0 over HTTPS) and
// the answer comes back with the asker's ID. A plain server is asked over UDP, the same
// datagram again every second until it answers (the race stops a silent exchange), and over
// TCP with a 2-byte length before each message when its UDP answer is truncated. A
// DNS-over-HTTPS server gets the question as the body of a POST to its address, through an
// HTTP client kept per server that holds its connections open for the next questions.

#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

namespace quorvel::network {

inline constexpr std::string_view NOT_A_QUESTION = "not a question";
inline constexpr std::string_view ANSWERS_SOMETHING_ELSE = "the server answers something else";
inline constexpr std::string_view SERVERS_NAME = "the server's name";
inline constexpr std::chrono::seconds UDP_ATTEMPT_TIME{1};
inline constexpr std::size_t UDP_RECEIVE_BUFFER = 65535;
inline constexpr std::size_t LONGEST_TCP_MESSAGE = 65535;
// A DNS-over-HTTPS request, from sending to the end of the answer, and its answer's length.
inline constexpr std::chrono::seconds HTTPS_EXCHANGE_TIME{5};
inline constexpr std::size_t LONGEST_HTTPS_ANSWER = 65535;

// Asks `server` at `address` (its own address or `at`, after the caller's translation) the
// question `query`, as the asker sent it. Errors: NOT_A_QUESTION before anything is sent,
// the system's errors of the sockets, ANSWERS_SOMETHING_ELSE for a TCP answer of another
// question, and those of the encrypted kinds: the TLS errors, SERVERS_NAME, and over HTTPS
// the HTTP client's errors, web::SERVER_SENDS_INSTEAD for a status of 400 to 599 and
// web::MORE_THAN_BYTES for an answer longer than LONGEST_HTTPS_ANSWER. Abandoning it closes what
// it holds.
boost::asio::awaitable<base::Result<base::Bytes>>
ask_upstream_server(base::SocketAddress address, std::shared_ptr<UpstreamState> state,
                    proto::DnsServer server, base::Bytes query);

// The body of one exchange task of a race: the server with what `ask_upstream_server` gave.
struct ExchangeOutcome {
  proto::DnsServer server;
  base::Result<base::Bytes> answer;
};
boost::asio::awaitable<ExchangeOutcome>
upstream_question_task(base::Bytes query, proto::DnsServer server, base::SocketAddress address,
                       std::shared_ptr<UpstreamState> state);

} // namespace quorvel::network
