#pragma once
// Answering the questions this computer asks at the resolver's addresses.
//
// `lookup_answer_cache` answers at once what needs no server (own names, refusals, names behind
// machines in the table, cached answers); the engine runs it on its loop and starts a question
// task running `answer_dns_question` only for what it leaves open. Every failure to reach an
// answer is RCODE 2 (server failure) without a text.

#include "quorvel/network/resolver/resolver_shared.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::network {

// The local answer step's outcomes: an answer to send, a question for the servers, or bytes
// that are no DNS question (dropped without an answer).
struct LocalAnswer {
  base::Bytes answer;
};
struct NeedsServers {};
struct NotAQuestion {};
using LocalAnswerStep = std::variant<LocalAnswer, NeedsServers, NotAQuestion>;

LocalAnswerStep lookup_answer_cache(ResolverShared& shared, base::ByteView query);

// The answer to `query`, or nothing when it is no DNS question. Takes up to about 5 s.
boost::asio::awaitable<std::optional<base::Bytes>>
answer_dns_question(std::shared_ptr<ResolverShared> shared, base::Bytes query);

// Hands a packet to the adapter.
using SendToAdapter = std::function<void(base::Bytes packet)>;

// The body of a question task for a UDP question: the answer, cut to the size the asker takes,
// goes to `send` as a UDP packet from `resolver` to `asker`; nothing is sent for no answer.
boost::asio::awaitable<void> answer_udp_question(std::shared_ptr<ResolverShared> shared,
                                                 base::Bytes payload, base::SocketAddress asker,
                                                 base::SocketAddress resolver, SendToAdapter send);

// "{}" is the host.
inline constexpr std::string_view HOST_DOES_NOT_EXIST = "{} does not exist";
inline constexpr std::string_view NO_SERVER_ANSWERS = "no server answers {}";
inline constexpr std::string_view WEB_SERVER_NOT_FOUND = "its web server was not found";
inline constexpr std::string_view MACHINE_DID_NOT_LOOK_UP_HOST = "the machine did not look up {}";
inline constexpr std::string_view LEADS_TO_NOTHING_BEHIND =
    "{} leads to nothing that you may use behind that machine";

// The public addresses of `host` (with port 0) as the resolver finds them, for its own web
// client: the network's names, names behind machines, then A and AAAA questions raced over
// the servers for the name (block lists play no part).
boost::asio::awaitable<base::Result<std::vector<base::SocketAddress>>>
resolve_host_name(std::shared_ptr<ResolverShared> shared, std::string host);

} // namespace quorvel::network
