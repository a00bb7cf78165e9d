// One device for the tests that prove post-quantum keys between two processes.
//
//     quorvel-mesh-pq-proof-peer listen STATE PEER_ID PEER_DIGEST
//     quorvel-mesh-pq-proof-peer dial STATE PEER_ID PEER_DIGEST PORT
//
// It loads or makes its key in STATE and keeps rules, signed by a test admin, that record
// PEER_DIGEST as the key of PEER_ID and its own key's digest as its own. The listener binds
// 127.0.0.1 and prints "port N"; the dialler connects to PEER_ID there. Each runs the exchange
// and prints "exchange proved", "exchange peer not recorded", "exchange connection closed" or
// "exchange failed: TEXT". After a proved exchange the dialler sends one stream to tell the
// listener that it is done too, and the listener closes the connection (code 0); at the end
// each prints "closed CODE REASON" as its side of the connection sees it.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

constexpr std::string_view PROTOCOL = "quorvel/test/1";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  return 2;
}

// Rules of a network whose only admin is a test device and whose two machines are this device
// and its peer, each with its key digest.
base::Result<Known> rules_of(const DeviceKey& own, const crypto::EndpointId& peer,
                             const proto::Bytes32& peer_digest) {
  static const testing::DeviceKeys admin = testing::device_keys(1);
  const std::vector<const testing::DeviceKeys*> admins = {&admin};
  Document document = testing::network_of(admins, 0, true);
  const std::vector<proto::KeyDigest> machines = {
      {own.id(), pq_key_digest(derive_device_pq_key(own)->public_key())}, {peer, peer_digest}};
  for (const proto::KeyDigest& machine : machines) {
    document.devices.push_back({machine.device,
                                "machine-" + machine.device.short_id(),
                                proto::Place::Machine,
                                proto::MemberRole::Member,
                                std::nullopt,
                                {},
                                {},
                                0});
    document.pq->keys.push_back(machine);
  }
  std::sort(document.pq->keys.begin(), document.pq->keys.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
  testing::RulesChainBuilder builder;
  builder.add(document, admin, 1'700'000'000'000);
  return check_first_rules_version(builder.state());
}

std::string exchange_line(const base::Result<PqExchange>& exchanged) {
  if (!exchanged) {
    return "exchange failed: " + exchanged.error().chain_text();
  }
  switch (*exchanged) {
  case PqExchange::Proved:
    return "exchange proved";
  case PqExchange::PeerNotRecorded:
    return "exchange peer not recorded";
  case PqExchange::ConnectionClosed:
    return "exchange connection closed";
  }
  return "exchange ?";
}

asio::awaitable<void> say_close(const transport::Connection& connection) {
  auto reason = co_await connection.closed();
  if (reason) {
    say(fmt::format("closed {} {}", reason->code, reason->reason));
  }
}

asio::awaitable<base::Result<void>> listen(transport::Endpoint endpoint, DeviceKey key) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  auto connection = co_await incoming->established();
  if (!connection) {
    co_return connection.error();
  }
  auto exchanged = co_await exchange_pq_proof(*connection, key, base::SystemClock::instance());
  say(exchange_line(exchanged));
  if (exchanged && *exchanged == PqExchange::Proved) {
    // The dialler's stream says that its exchange is over as well.
    if (auto done = co_await connection->accept_bi(); done) {
      std::array<std::uint8_t, 16> buffer{};
      while (true) {
        auto [code, count] = co_await done->async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
        if (code || count == 0) {
          break;
        }
      }
    }
    connection->close(0, "done");
  }
  co_await say_close(*connection);
  co_await endpoint.close();
  co_return base::ok();
}

asio::awaitable<base::Result<void>> dial(transport::Endpoint endpoint, DeviceKey key,
                                         crypto::EndpointId peer, std::uint16_t port) {
  std::vector<sys::SocketAddress> addresses = {{sys::IpAddress::loopback(sys::IpFamily::V4), port}};
  std::vector<std::string> protocols = {std::string(PROTOCOL)};
  auto connection = co_await endpoint.connect(peer, addresses, protocols);
  if (!connection) {
    say("connect failed: " + connection.error().chain_text());
    co_await endpoint.close();
    co_return base::ok();
  }
  auto exchanged = co_await exchange_pq_proof(*connection, key, base::SystemClock::instance());
  say(exchange_line(exchanged));
  if (exchanged && *exchanged == PqExchange::Proved) {
    if (auto done = co_await connection->open_bi(); done) {
      (void)co_await done->send().finish();
    }
  }
  co_await say_close(*connection);
  co_await endpoint.close();
  co_return base::ok();
}

int run(const std::vector<std::string>& args) {
  const bool listening = args.size() == 4 && args[0] == "listen";
  const bool dialling = args.size() == 5 && args[0] == "dial";
  if (!listening && !dialling) {
    return fail("usage: listen STATE PEER_ID PEER_DIGEST | dial STATE PEER_ID PEER_DIGEST PORT");
  }
  auto key = load_or_create_device_key(args[1]);
  auto peer = parse_endpoint_id(args[2]);
  auto digest = base::from_hex(args[3]);
  if (!key || !peer || !digest || digest->size() != 32) {
    return fail("bad key, peer id or digest");
  }
  proto::Bytes32 peer_digest{};
  std::copy(digest->begin(), digest->end(), peer_digest.begin());
  auto known = rules_of(*key, *peer, peer_digest);
  if (!known) {
    return fail("rules: " + known.error().chain_text());
  }
  static asio::thread_pool files(1);
  proto::EndpointId::Array control{};
  control.fill(0xc0);
  auto keeper = open_rules_keeper(key->id(), proto::EndpointId(control), files);
  keeper->change_state(
      [&](KeeperState& state) { state.known = std::make_shared<const Known>(std::move(*known)); });

  asio::io_context io;
  transport::EndpointConfig config;
  config.bind = {{sys::IpAddress::loopback(sys::IpFamily::V4), 0}};
  if (listening) {
    config.protocols = {std::string(PROTOCOL)};
  }
  auto transport_key = key->transport_key();
  if (!transport_key) {
    return fail("transport key: " + transport_key.error().chain_text());
  }
  auto endpoint = transport::Endpoint::bind(io.get_executor(), std::move(*transport_key), config);
  if (!endpoint) {
    return fail("bind: " + endpoint.error().chain_text());
  }
  const auto report = [](const base::Result<void>& done) {
    if (!done) {
      say("failed: " + done.error().chain_text());
    }
  };
  if (listening) {
    say(fmt::format("port {}", endpoint->local_addresses().front().port));
    base::spawn(io.get_executor(), "listening", listen(*endpoint, *key), report);
  } else {
    const auto port = static_cast<std::uint16_t>(std::stoul(args[4]));
    base::spawn(io.get_executor(), "dialling", dial(*endpoint, *key, *peer, port), report);
  }
  io.run();
  return 0;
}

} // namespace
} // namespace quorvel::mesh

int main(int argc, char** argv) {
  return quorvel::mesh::run(std::vector<std::string>(argv + 1, argv + argc));
}
