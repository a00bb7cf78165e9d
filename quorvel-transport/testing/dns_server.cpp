/*
 * Answers DNS queries over UDP and TCP on one loopback port, from a table that tests change while
 * it runs. One thread runs both receive loops; each hands the raw message to the same answer
 * function, which parses it, looks the name up and builds the reply. An empty reply means that
 * nothing is sent. The setters and the answer function share the table and switches under one
 * mutex, while the counters are atomic.
 */
#include "quorvel/transport/testing/dns_server.h"

#include "quorvel/sys/dns_message.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::transport::testing {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::uint32_t TTL_SECONDS = 60;
constexpr std::uint8_t NXDOMAIN = 3;

// Makes the table's key: "Example.Test." and "example.test" become the same name. The lambda takes
// an unsigned char because tolower is undefined for negative values.
std::string lower(std::string name) {
  while (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// What the server holds for one name. A non-zero rcode hides everything else, and a non-empty
// alias hides the name's own texts and addresses.
struct Entry {
  std::vector<std::string> texts;
  std::vector<base::IpAddress> addresses;
  std::uint8_t rcode = 0;
  std::string alias;
};

} // namespace

struct DnsTestServer::State {
  asio::io_context io;
  asio::ip::udp::socket udp{io};
  asio::ip::tcp::acceptor tcp{io};
  std::thread thread;

  mutable std::mutex mu;
  // Guarded by mu.
  std::map<std::string, Entry> names;
  bool silent = false;
  bool truncate = false;

  // Counts parsed messages from both transports, including those that then get no answer.
  std::atomic<std::size_t> queries{0};
  // Counts each message fully read over TCP, before it is parsed.
  std::atomic<std::size_t> tcp_queries{0};

  // The answer to `query`, or nothing for no answer at all.
  std::vector<std::uint8_t> answer(const std::uint8_t* data, std::size_t size, bool over_udp) {
    std::optional<sys::DnsReadMessage> query = sys::read_dns_message(base::ByteView(data, size));
    if (!query) {
      return {};
    }
    // Counted before the silent check, so a test can see that a query came although nothing was
    // sent back.
    ++queries;
    std::lock_guard lock(mu);
    if (silent || query->questions.size() != 1) {
      return {};
    }
    const sys::DnsReadQuestion& question = query->questions.front();
    const std::string name = lower(question.name);
    sys::DnsMessageWriter reply;
    reply.set_id(query->id);
    reply.set_response(true);
    reply.set_recursion_desired(query->recursion_desired);
    reply.set_recursion_available(true);
    if (!reply.set_question(question.name, question.type, question.question_class)) {
      return {};
    }
    auto found = names.find(name);
    // Only an unknown name gives NXDOMAIN. A known name without records of the asked type gets a
    // successful reply with no such records.
    if (found == names.end()) {
      reply.set_rcode(NXDOMAIN);
    } else if (found->second.rcode != 0) {
      reply.set_rcode(found->second.rcode);
    } else if (over_udp && truncate) {
      // The truncated reply carries no records. The same question over TCP passes this branch and
      // gets the full answer.
      reply.set_truncated(true);
    } else {
      // One alias step, then the target's records under the target's name.
      std::optional<std::string> owner;
      // Points into the map; it stays valid because the lock is held until the reply is built.
      const Entry* entry = &found->second;
      if (!entry->alias.empty()) {
        reply.add_alias(sys::DnsSection::Answer, entry->alias, TTL_SECONDS);
        owner = entry->alias;
        auto aliased = names.find(lower(entry->alias));
        static const Entry none;
        // A target without an entry leaves just the alias record in the answer. The target's own
        // alias and rcode are not looked at.
        entry = aliased == names.end() ? &none : &aliased->second;
      }
      if (question.type == sys::DNS_RR_TXT) {
        for (const std::string& text : entry->texts) {
          std::vector<std::string> strings;
          // One string in a TXT record has a single length byte, so it holds at most 255 bytes: a
          // text of 600 bytes becomes strings of 255, 255 and 90. The test for at == 0 lets an
          // empty text still yield one empty string.
          for (std::size_t at = 0; at == 0 || at < text.size(); at += 255) {
            strings.push_back(text.substr(at, 255));
          }
          reply.add_texts(sys::DnsSection::Answer, strings, TTL_SECONDS, owner);
        }
      }
      for (const base::IpAddress& address : entry->addresses) {
        if ((question.type == sys::DNS_RR_A && address.is_v4()) ||
            (question.type == sys::DNS_RR_AAAA && address.is_v6())) {
          reply.add_address(sys::DnsSection::Answer, address, TTL_SECONDS, owner);
        }
      }
    }
    return reply.bytes();
  }
  asio::awaitable<void> serve_udp() {
    // No UDP datagram is larger than this, so none is cut short.
    std::vector<std::uint8_t> buffer(65535);
    for (;;) {
      asio::ip::udp::endpoint from;
      error_code code;
      std::size_t size = co_await udp.async_receive_from(
          asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, code));
      if (code == asio::error::operation_aborted) {
        co_return;
      }
      if (code) {
        // One failed receive must not end the service for later queries.
        continue;
      }
      std::vector<std::uint8_t> reply = answer(buffer.data(), size, true);
      if (!reply.empty()) {
        co_await udp.async_send_to(asio::buffer(reply), from,
                                   asio::redirect_error(asio::use_awaitable, code));
      }
    }
  }

  // Serves a single query: the socket closes when the coroutine ends, whether or not a reply was
  // sent.
  asio::awaitable<void> serve_tcp_client(asio::ip::tcp::socket socket) {
    error_code code;
    std::array<std::uint8_t, 2> length{};
    co_await asio::async_read(socket, asio::buffer(length),
                              asio::redirect_error(asio::use_awaitable, code));
    if (code) {
      co_return;
    }
    // DNS over TCP puts a two-byte length, high byte first, before each message: bytes 1 and 44
    // mean 300.
    std::vector<std::uint8_t> message(std::size_t{length[0]} << 8 | length[1]);
    co_await asio::async_read(socket, asio::buffer(message),
                              asio::redirect_error(asio::use_awaitable, code));
    if (code) {
      co_return;
    }
    ++tcp_queries;
    std::vector<std::uint8_t> reply = answer(message.data(), message.size(), false);
    if (reply.empty()) {
      co_return;
    }
    std::vector<std::uint8_t> framed;
    framed.reserve(reply.size() + 2);
    // The same prefix for the reply: 300 bytes give 1, then 44, as the cast keeps only the low
    // eight bits.
    framed.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(reply.size()));
    framed.insert(framed.end(), reply.begin(), reply.end());
    co_await asio::async_write(socket, asio::buffer(framed),
                               asio::redirect_error(asio::use_awaitable, code));
  }

  asio::awaitable<void> serve_tcp() {
    for (;;) {
      error_code code;
      asio::ip::tcp::socket socket =
          co_await tcp.async_accept(asio::redirect_error(asio::use_awaitable, code));
      if (code == asio::error::operation_aborted) {
        co_return;
      }
      if (!code) {
        asio::co_spawn(io, serve_tcp_client(std::move(socket)), asio::detached);
      }
    }
  }
};

DnsTestServer::DnsTestServer() : state_(std::make_shared<State>()) {
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  // UDP first at any free port, then TCP at the same one; retried when TCP's is taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    error_code code;
    // Each attempt needs fresh sockets, because a failed one leaves both open and the UDP one
    // bound.
    state_->udp = asio::ip::udp::socket(state_->io);
    state_->udp.open(asio::ip::udp::v4());
    state_->udp.bind({loopback, 0});
    const std::uint16_t port = state_->udp.local_endpoint().port();
    state_->tcp = asio::ip::tcp::acceptor(state_->io);
    state_->tcp.open(asio::ip::tcp::v4());
    state_->tcp.set_option(asio::socket_base::reuse_address(true));
    (void)state_->tcp.bind({loopback, port}, code);
    if (!code) {
      state_->tcp.listen();
      break;
    }
  }
  // Both loops are queued before the thread starts, so run() finds work and does not return early.
  asio::co_spawn(state_->io, state_->serve_udp(), asio::detached);
  asio::co_spawn(state_->io, state_->serve_tcp(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// The two loops wait without end, so only the stop lets run() return and the join finish.
DnsTestServer::~DnsTestServer() {
  state_->io.stop();
  state_->thread.join();
}

// The port is read from the UDP socket and holds for TCP as well.
base::SocketAddress DnsTestServer::address() const {
  return {base::IpAddress::loopback(base::IpFamily::V4), state_->udp.local_endpoint().port()};
}

// Replaces all texts of the name and creates the name if it is new. Even an empty list makes the
// name known, which ends its NXDOMAIN; the other setters for a name do the same.
void DnsTestServer::set_txt(const std::string& name, std::vector<std::string> records) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].texts = std::move(records);
}

void DnsTestServer::set_addresses(const std::string& name, std::vector<base::IpAddress> addresses) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].addresses = std::move(addresses);
}

// Zero lifts the failure again and brings the stored records back, as they were never removed.
void DnsTestServer::set_rcode(const std::string& name, std::uint8_t rcode) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].rcode = rcode;
}

// The target keeps its spelling because it is written into replies; it is lowered only for the
// lookup. An empty target removes the alias.
void DnsTestServer::set_alias(const std::string& name, const std::string& target) {
  std::lock_guard lock(state_->mu);
  state_->names[lower(name)].alias = target;
}

void DnsTestServer::set_silent(bool silent) {
  std::lock_guard lock(state_->mu);
  state_->silent = silent;
}

void DnsTestServer::set_truncate_udp(bool truncate) {
  std::lock_guard lock(state_->mu);
  state_->truncate = truncate;
}

std::size_t DnsTestServer::queries() const {
  return state_->queries;
}

std::size_t DnsTestServer::tcp_queries() const {
  return state_->tcp_queries;
}

} // namespace quorvel::transport::testing
