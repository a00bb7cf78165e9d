#include "quorvel/network/upstream/upstream_race.h"

#include "quorvel/network/upstream/upstream_exchange.h"
#include "quorvel/network/upstream/upstream_messages.h"

#include "quorvel/proto/dns_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <list>
#include <utility>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

constexpr std::uint32_t BLOCK_MASK = 0xfffff000;

std::uint32_t as_u32(const base::Ipv4Address& address) {
  return std::uint32_t{address.octets[0]} << 24 | std::uint32_t{address.octets[1]} << 16 |
         std::uint32_t{address.octets[2]} << 8 | address.octets[3];
}

base::Ipv4Address from_u32(std::uint32_t value) {
  return base::Ipv4Address{
      {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

using Inbox =
    asio::experimental::channel<void(boost::system::error_code, std::optional<ExchangeOutcome>)>;

// The exchanges of one race. Their cancellation signals live until the last exchange has
// ended, since a finishing exchange still touches its signal's slot.
struct Exchanges {
  Exchanges(const asio::any_io_executor& executor, std::size_t capacity)
      : inbox(std::make_shared<Inbox>(executor, capacity)),
        signals(std::make_shared<std::list<asio::cancellation_signal>>()) {}
  Exchanges(const Exchanges&) = delete;
  Exchanges& operator=(const Exchanges&) = delete;
  // Stops whatever still runs, also when the race is abandoned.
  ~Exchanges() {
    for (asio::cancellation_signal& signal : *signals) {
      signal.emit(asio::cancellation_type::terminal);
    }
  }

  void start(const asio::any_io_executor& executor, base::Bytes query, proto::DnsServer server,
             base::SocketAddress address, std::shared_ptr<UpstreamState> state) {
    asio::cancellation_signal& signal = signals->emplace_back();
    auto task = [](base::Bytes query, proto::DnsServer server, base::SocketAddress address,
                   std::shared_ptr<UpstreamState> state)
        -> asio::awaitable<std::optional<ExchangeOutcome>> {
      co_return co_await upstream_question_task(std::move(query), std::move(server), address,
                                                std::move(state));
    };
    asio::co_spawn(
        executor, task(std::move(query), server, address, std::move(state)),
        asio::bind_cancellation_slot(
            signal.slot(), [inbox = inbox, signals = signals, server](
                               std::exception_ptr escaped, std::optional<ExchangeOutcome> outcome) {
              if (escaped || !outcome) {
                outcome.emplace(ExchangeOutcome{
                    server, std::unexpected(base::Error("the exchange ended unexpectedly"))});
              }
              // Not try_send: after the race's wait for the inbox lost to its timer, the channel
              // refuses a try_send until the next wait starts although it has room, and the
              // outcome would be lost. A send waits for that receive; the inbox holds one
              // outcome per exchange, so it never waits longer.
              inbox->async_send(boost::system::error_code{}, std::move(outcome),
                                [](boost::system::error_code) {});
            }));
  }

  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<std::list<asio::cancellation_signal>> signals;
};

bool keeps_racing(const base::Bytes& answer) {
  const std::optional<std::uint8_t> code = dns_response_code(answer);
  return code && (*code == DNS_SERVER_FAILURE || *code == ip::DNS_REFUSED);
}

base::SocketAddress server_address(const proto::DnsServer& server) {
  return std::visit([](const auto& kind) { return kind.at; }, server.value);
}

} // namespace

base::Ipv4Address translate_ipv4(const base::Ipv4Address& address,
                                 const AddressTranslation& translation) {
  const std::uint32_t value = as_u32(address);
  if ((value & BLOCK_MASK) != (as_u32(translation.network) & BLOCK_MASK)) {
    return address;
  }
  return from_u32((as_u32(translation.adapter) & BLOCK_MASK) | (value & ~BLOCK_MASK));
}

base::SocketAddress translate_server_address(const base::SocketAddress& address,
                                             const std::optional<AddressTranslation>& translation) {
  const base::Ipv4Address* v4 = address.ip.v4();
  if (!translation || v4 == nullptr) {
    return address;
  }
  base::SocketAddress moved = address;
  moved.ip = translate_ipv4(*v4, *translation);
  return moved;
}

asio::awaitable<base::Result<base::Bytes>>
forward_to_upstream_servers(base::Bytes query, std::vector<proto::DnsServer> servers,
                            std::shared_ptr<UpstreamState> state,
                            std::optional<AddressTranslation> translation) {
  base::Clock& clock = state->clock();
  state->order_by_failure_marks(servers);
  const base::Clock::time_point started = clock.now();
  const base::Clock::time_point race_deadline = started + RACE_TIME;
  std::optional<base::Bytes> kept_answer;
  base::Error kept_error{std::string(NO_SERVER)};

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Exchanges exchanges(executor, std::max<std::size_t>(servers.size(), 1));
  std::vector<std::pair<proto::DnsServer, base::Clock::time_point>> in_flight;
  std::size_t next = 0;
  std::size_t running = 0;
  auto launch_next = [&] {
    if (next == servers.size()) {
      return;
    }
    const proto::DnsServer& server = servers[next++];
    in_flight.emplace_back(server, clock.now());
    ++running;
    exchanges.start(executor, query, server,
                    translate_server_address(server_address(server), translation), state);
  };
  auto mark_in_flight_failed = [&](base::Clock::time_point launched_by) {
    for (const auto& [server, launched] : in_flight) {
      if (launched <= launched_by) {
        state->mark_failed(server, started);
      }
    }
  };

  launch_next();
  while (next < servers.size() || running > 0) {
    // The 1.5 s timer is not armed once every server runs and no answer is kept.
    const bool timer_armed = next < servers.size() || kept_answer.has_value();
    const base::Clock::time_point wait_until =
        timer_armed ? std::min(clock.now() + NEXT_SERVER_AFTER, race_deadline) : race_deadline;
    auto got = co_await (exchanges.inbox->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         clock.wait_until(wait_until));
    if (got.index() == 1) {
      if (!std::get<1>(got)) {
        co_return std::unexpected(std::move(std::get<1>(got).error()));
      }
      if (clock.now() >= race_deadline) {
        if (!kept_answer) {
          for (const proto::DnsServer& server : servers) {
            state->mark_failed(server, started);
          }
        }
        kept_error = base::Error(std::string(SERVERS_DO_NOT_ANSWER));
        break;
      }
      if (next < servers.size()) {
        launch_next();
        continue;
      }
      mark_in_flight_failed(clock.now());
      break;
    }
    auto& [error, received] = std::get<0>(got);
    if (error || !received) {
      break;
    }
    ExchangeOutcome& outcome = *received;
    --running;
    std::erase_if(in_flight, [&](const auto& entry) { return entry.first == outcome.server; });
    if (!outcome.answer) {
      state->mark_failed(outcome.server, started);
      kept_error = std::move(outcome.answer.error())
                       .context(fmt::runtime(SERVER_DOES_NOT_ANSWER),
                                proto::format_dns_server(outcome.server));
      launch_next();
      continue;
    }
    state->remove_failure_mark(outcome.server);
    mark_in_flight_failed(clock.now() - NEXT_SERVER_AFTER);
    kept_answer = std::move(*outcome.answer);
    if (!keeps_racing(*kept_answer)) {
      break;
    }
    launch_next();
  }
  if (kept_answer) {
    co_return std::move(*kept_answer);
  }
  co_return std::unexpected(std::move(kept_error));
}

} // namespace quorvel::network
