// A node's relay tasks against this tree's own `quorvel_relay`: the node's endpoint in one
// network namespace, its relays in the other (NamespacePair), the tasks on a manual clock
// that the test moves one check at a time.
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/relay_check.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/node/relay_upkeep.h"
#include "quorvel/mesh/node/setup/node_runtime.h"
#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/relays/host_names.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/transport/testing/nat_topology.h"
#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::testing::NamespacePair;
using transport::testing::NamespaceThread;
using transport::testing::NatTopology;
using transport::testing::Program;
using transport::testing::StandardOutput;

// The bound on waiting for something real to happen (a relay to start, a session to come up);
// only a hung test reaches it.
constexpr auto REAL_TIME_BOUND = transport::testing::HUNG_TEST_LIMIT;
constexpr std::string_view OWN_RELAY_KEY = "ownrelaykey0123456789abcdef";

std::string relay_binary() {
  return std::string(QUORVEL_BINARY_DIR) + "/quorvel-relay/quorvel_relay";
}

// A manual clock that tells when a wait of a given deadline is pending: a task parked for its
// next check waits exactly one period from the moment the clock stands at, while what it
// awaits inside a check (a probe's limit) waits less.
class CheckClock final : public base::Clock {
public:
  time_point now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }

  asio::awaitable<base::Result<void>> wait_until(time_point deadline) override {
    {
      std::lock_guard lock(mu_);
      deadlines_.insert(deadline);
    }
    changed_.notify_all();
    auto waited = co_await inner_.wait_until(deadline);
    {
      std::lock_guard lock(mu_);
      deadlines_.erase(deadlines_.find(deadline));
    }
    co_return waited;
  }

  // Waits (in real time) until `tasks` waits end `period` from now.
  bool wait_parked(Clock::duration period, std::size_t tasks = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, REAL_TIME_BOUND,
                             [&] { return deadlines_.count(inner_.now() + period) >= tasks; });
  }

  void advance(duration delay) { inner_.advance(delay); }

private:
  base::ManualClock inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::multiset<time_point> deadlines_; // guarded by mu_
};

struct RelayPorts {
  std::uint16_t https;
  std::uint16_t http;
  std::uint16_t quic;
};

constexpr RelayPorts OWN_PORTS{8443, 8080, 7842};
constexpr RelayPorts FALLBACK_PORTS{9443, 9080, 7843};

// The node's namespace, the relays' namespace with their certificates, and the node's
// runtime there.
class RelayScene : public ::testing::Test {
protected:
  explicit RelayScene(int index) : pair_(index) {}

  void SetUp() override {
    if (!pair_.available()) {
      GTEST_SKIP() << pair_.unavailable_reason();
    }
    if (!std::filesystem::exists(relay_binary())) {
      GTEST_SKIP() << "no relay program at " << relay_binary();
    }
    auto pki = transport::testing::make_test_pki({relay_host()});
    ASSERT_TRUE(pki) << pki.error().chain_text();
    pki_ = std::move(*pki);
    ASSERT_TRUE(sys::create_and_write_file(
        folder_.path() / "cert.pem", base::as_bytes(pki_.chain_pem), sys::FileSecrecy::Plain));
    ASSERT_TRUE(sys::create_and_write_file(folder_.path() / "key.pem", base::as_bytes(pki_.key_pem),
                                           sys::FileSecrecy::Secret));
    node_ = std::make_unique<NamespaceThread>(pair_.first());
    ASSERT_TRUE(node_->joined());
    runtime_.executor = node_->executor();
    runtime_.blocking = pool_.get_executor();
    runtime_.clock = &clock_;
    runtime_.relay_trust = transport::RelayTrust{pki_.root_pem};
  }

  void TearDown() override {
    if (endpoint_ && node_) {
      node_->run(endpoint_->close());
    }
    // Its timers belong to the node thread's io_context, which goes next.
    endpoint_.reset();
    relays_.clear();
    node_.reset();
    pool_.join();
  }

  std::string relay_host() const { return pair_.second_v4(); }

  transport::RelayUrl relay_url(const RelayPorts& ports) const {
    return *transport::RelayUrl::parse(fmt::format("https://{}:{}/", relay_host(), ports.https));
  }

  transport::RelayConfig relay_config(const RelayPorts& ports,
                                      std::optional<std::string> key = std::nullopt) const {
    transport::RelayConfig config = transport::relay_config(relay_url(ports));
    config.quic.port = ports.quic;
    config.access_key = std::move(key);
    return config;
  }

  // Starts `quorvel_relay` in the relays' namespace; with `key`, it admits only that key,
  // else anyone.
  void start_relay(const std::string& name, const RelayPorts& ports,
                   std::optional<std::string_view> key) {
    const auto state = folder_.path() / name;
    std::filesystem::create_directories(state);
    std::vector<std::string> args = {
        relay_binary(),
        "--hostname",
        relay_host(),
        "--cert",
        (folder_.path() / "cert.pem").string(),
        "--key",
        (folder_.path() / "key.pem").string(),
        "--https-bind",
        fmt::format("{}:{}", relay_host(), ports.https),
        "--http-bind",
        fmt::format("{}:{}", relay_host(), ports.http),
        "--quic-bind",
        fmt::format("{}:{}", relay_host(), ports.quic),
        "--state-dir",
        state.string(),
    };
    if (key) {
      std::filesystem::permissions(state, std::filesystem::perms::owner_all);
      ASSERT_TRUE(sys::create_and_write_file(state / "access-keys",
                                             base::as_bytes(std::string(*key) + "\n"),
                                             sys::FileSecrecy::Secret));
    } else {
      args.emplace_back("--open");
    }
    auto& program = relays_[name];
    program.reset();
    program = std::make_unique<Program>(NatTopology::command_in(pair_.second(), args),
                                        std::vector<std::string>{}, StandardOutput::WithErrors);
    ASSERT_TRUE(program->out().wait_for("use it with:", REAL_TIME_BOUND)) << program->out().text();
  }

  // Ends the relay as an operator would.
  void stop_relay(const std::string& name) {
    Program& relay = *relays_.at(name);
    relay.signal(SIGTERM);
    (void)relay.wait();
  }

  // Binds the node's endpoint in its namespace on `relays`, with the resolver and TLS of a
  // node.
  void bind_node(transport::RelayMap relays) {
    transport::EndpointConfig config;
    config.bind = {{*base::IpAddress::parse(pair_.first_v4()), 0}};
    config.groups = build_tls_provider(node_key_exchange_groups())->endpoint_groups();
    config.relays = std::move(relays);
    config.resolver = build_relay_resolver(runtime_);
    auto tls = transport::RelayClientTls::create(config.groups, runtime_.relay_trust);
    ASSERT_TRUE(tls) << tls.error().chain_text();
    config.relay_tls = *tls;
    auto bound = node_->call([&] {
      return transport::Endpoint::bind(node_->executor(), *transport::SecretKey::generate(),
                                       config);
    });
    ASSERT_TRUE(bound) << bound.error().chain_text();
    endpoint_ = std::move(*bound);
  }

  // Waits in real time until the endpoint's own addresses name `url` as its relay, or no
  // longer do.
  bool wait_relay_address(const transport::RelayUrl& url, bool present) {
    auto waiting = [](transport::Endpoint endpoint, transport::TransportAddress relay,
                      bool present) -> asio::awaitable<bool> {
      transport::TransportAddresses seen = co_await endpoint.addresses();
      while (seen.contains(relay) != present) {
        auto changed = co_await endpoint.addresses_changed(seen);
        if (!changed) {
          co_return false;
        }
        seen = std::move(*changed);
      }
      co_return true;
    };
    auto got = node_->run(waiting(*endpoint_, url, present));
    return got && *got;
  }

  // Waits in real time for a net report in which `url` answered its ping, and gives whether
  // that report found UDP over IPv4 working.
  std::optional<bool> wait_report_with(const transport::RelayUrl& url) {
    auto waiting = [](transport::Endpoint endpoint,
                      transport::RelayUrl relay) -> asio::awaitable<std::optional<bool>> {
      std::uint64_t number = 0;
      for (;;) {
        auto report = co_await endpoint.net_report_after(number);
        if (!report) {
          co_return std::nullopt;
        }
        number = report->number;
        if (report->relay_latency.contains(relay)) {
          co_return report->udp_v4;
        }
      }
    };
    auto got = node_->run(waiting(*endpoint_, url));
    return got ? *got : std::nullopt;
  }

  // Moves the clock on by one period and waits until the task has done its check and parked
  // for the next one.
  void next_check(base::Clock::duration period, std::size_t tasks = 1) {
    // On the node's thread: the clock's waits are timers of that thread's io_context.
    node_->call([&] { clock_.advance(period); });
    ASSERT_TRUE(clock_.wait_parked(period, tasks)) << "the task did not come back to its wait";
  }

  NamespacePair pair_;
  base::testing::TempFolder folder_;
  transport::testing::TestPki pki_;
  std::map<std::string, std::unique_ptr<Program>> relays_;
  asio::thread_pool pool_{2};
  CheckClock clock_;
  NodeRuntime runtime_;
  std::unique_ptr<NamespaceThread> node_;
  std::optional<transport::Endpoint> endpoint_;
};

class RelayFallbackScene : public RelayScene {
protected:
  RelayFallbackScene() : RelayScene(41) {}

  void TearDown() override {
    set_pq_only_routing(false);
    RelayScene::TearDown();
  }

  // Starts both relays, binds the node on its own relay and starts the fallback task, with a
  // control plane recorded behind the fallback relay.
  void start_node() {
    start_relay("own", OWN_PORTS, OWN_RELAY_KEY);
    start_relay("fallback", FALLBACK_PORTS, std::nullopt);
    own_ = transport::RelayMap({relay_config(OWN_PORTS, std::string(OWN_RELAY_KEY))});
    bind_node(own_);
    ASSERT_TRUE(endpoint_);
    ASSERT_TRUE(wait_relay_address(relay_url(OWN_PORTS), true));
    // The reports that the session's start prompted are done, so that the one its end prompts
    // comes after them.
    ASSERT_TRUE(wait_report_with(relay_url(OWN_PORTS)));

    control_ = ControlPlaneAddress{transport::SecretKey::generate()->public_id(),
                                   {{relay_url(FALLBACK_PORTS).text() + "#k"}, {}}};
    FallbackTask task{
        {relay_url(OWN_PORTS), relay_url(FALLBACK_PORTS)},  *endpoint_, lookup_, control_, own_,
        transport::RelayMap({relay_config(FALLBACK_PORTS)})};
    task_ = asio::co_spawn(node_->executor(), run_relay_fallback_task(std::move(task), runtime_),
                           asio::use_future);
    ASSERT_TRUE(clock_.wait_parked(FALLBACK_CHECK_EVERY));
  }

  std::vector<transport::RelayUrl> map_urls() {
    std::vector<transport::RelayUrl> urls;
    for (const transport::RelayConfig& config : own_.configs()) {
      urls.push_back(config.url);
    }
    return urls;
  }

  transport::RelayMap own_;
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  std::optional<ControlPlaneAddress> control_;
  std::future<void> task_;
};

TEST_F(RelayFallbackScene, MovesToTheFallbackWhenTheOwnRelayStopsAndBackWhenItAnswers) {
  set_pq_only_routing(false);
  ASSERT_NO_FATAL_FAILURE(start_node());
  const std::vector<transport::RelayUrl> own = {relay_url(OWN_PORTS)};
  const std::vector<transport::RelayUrl> fallback = {relay_url(FALLBACK_PORTS)};

  ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
  EXPECT_EQ(map_urls(), own);

  stop_relay("own");
  ASSERT_TRUE(wait_relay_address(relay_url(OWN_PORTS), false));
  // The first failing check starts the stretch; the third, a minute later, moves.
  for (int check = 1; check <= 2; ++check) {
    ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
    EXPECT_EQ(map_urls(), own) << "check " << check;
  }
  EXPECT_TRUE(lookup_->addresses(control_->id).empty());
  ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
  EXPECT_EQ(map_urls(), fallback);
  EXPECT_TRUE(wait_relay_address(relay_url(FALLBACK_PORTS), true));
  EXPECT_TRUE(lookup_->addresses(control_->id).contains(relay_url(FALLBACK_PORTS)));

  // Probes of the stopped relay find nobody.
  ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
  EXPECT_EQ(map_urls(), fallback);

  // Two answering probes in a row bring the node back.
  ASSERT_NO_FATAL_FAILURE(start_relay("own", OWN_PORTS, OWN_RELAY_KEY));
  ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
  EXPECT_EQ(map_urls(), fallback);
  ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
  EXPECT_EQ(map_urls(), own);
  EXPECT_TRUE(wait_relay_address(relay_url(OWN_PORTS), true));

  node_->run(endpoint_->close());
  EXPECT_EQ(task_.wait_for(REAL_TIME_BOUND), std::future_status::ready);
}

TEST_F(RelayFallbackScene, PostQuantumOnlyRoutingStaysOnTheOwnRelay) {
  set_pq_only_routing(true);
  ASSERT_NO_FATAL_FAILURE(start_node());
  stop_relay("own");
  ASSERT_TRUE(wait_relay_address(relay_url(OWN_PORTS), false));
  for (int check = 1; check <= 5; ++check) {
    ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY));
    EXPECT_EQ(map_urls(), std::vector<transport::RelayUrl>{relay_url(OWN_PORTS)})
        << "check " << check;
  }
  EXPECT_TRUE(lookup_->addresses(control_->id).empty());
}

// The same through a node's own bind, which starts both relay tasks on the node's clock.
TEST_F(RelayFallbackScene, ABoundNodeMovesToItsFallbackRelaysAndBack) {
  set_pq_only_routing(false);
  ASSERT_NO_FATAL_FAILURE(start_relay("own", OWN_PORTS, OWN_RELAY_KEY));
  ASSERT_NO_FATAL_FAILURE(start_relay("fallback", FALLBACK_PORTS, std::nullopt));
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  const std::vector<std::string> own = {relay_url(OWN_PORTS).text() + "#" +
                                        std::string(OWN_RELAY_KEY)};
  const std::vector<std::string> fallback = {relay_url(FALLBACK_PORTS).text()};
  auto node =
      node_->run(bind_mesh_endpoint(runtime_, {}, std::nullopt, own, fallback, *key, false));
  ASSERT_TRUE(node && *node) << (node ? node->error().chain_text() : "the bind hung");
  endpoint_ = node->value().endpoint;
  // The discovery switch and the fallback task.
  constexpr std::size_t TASKS = 2;
  ASSERT_TRUE(clock_.wait_parked(FALLBACK_CHECK_EVERY, TASKS));
  ASSERT_TRUE(wait_relay_address(relay_url(OWN_PORTS), true));
  ASSERT_TRUE(wait_report_with(relay_url(OWN_PORTS)));

  stop_relay("own");
  ASSERT_TRUE(wait_relay_address(relay_url(OWN_PORTS), false));
  for (int check = 1; check <= 3; ++check) {
    ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY, TASKS));
  }
  EXPECT_TRUE(wait_relay_address(relay_url(FALLBACK_PORTS), true));

  ASSERT_NO_FATAL_FAILURE(start_relay("own", OWN_PORTS, OWN_RELAY_KEY));
  for (int check = 1; check <= 2; ++check) {
    ASSERT_NO_FATAL_FAILURE(next_check(FALLBACK_CHECK_EVERY, TASKS));
  }
  EXPECT_TRUE(wait_relay_address(relay_url(OWN_PORTS), true));
}

TEST_F(RelayFallbackScene, AProbeWithTheWrongAccessKeyFindsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_relay("own", OWN_PORTS, OWN_RELAY_KEY));
  struct Case {
    std::optional<std::string> key;
    bool answers;
  };
  const std::vector<Case> cases = {
      {std::string(OWN_RELAY_KEY), true},
      {"wrongrelaykey0123456789abcdef", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.value_or("no key"));
    auto answered = node_->run(relay_answers(relay_config(OWN_PORTS, c.key), runtime_));
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered.value(), c.answers);
  }
}

class RelayDiscoveryScene : public RelayScene {
protected:
  RelayDiscoveryScene() : RelayScene(42) {}
};

TEST_F(RelayDiscoveryScene, DiscoveryGoesOffOnlyWhileUdpIsDropped) {
  ASSERT_NO_FATAL_FAILURE(start_relay("own", OWN_PORTS, std::nullopt));
  struct Case {
    const char* name;
    bool drop_udp;
    std::vector<bool> on_after_checks;
  };
  const std::vector<Case> cases = {
      {"UDP gets out", false, {true, true, true, true}},
      // The first check sees the addresses change from none; the third is the second steady
      // one.
      {"UDP dropped", true, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop_udp) {
      // Every UDP packet the node sends, and with it each question to the relay's address
      // discovery, dies at its own namespace's output; the relay session is TCP.
      ASSERT_TRUE(NamespacePair::run_in(
          pair_.first(), "nft 'add table inet qvdrop; add chain inet qvdrop out { type filter "
                         "hook output priority 0; }; add rule inet qvdrop out meta l4proto udp "
                         "drop'"));
    }
    transport::RelayMap relays({relay_config(OWN_PORTS)});
    ASSERT_NO_FATAL_FAILURE(bind_node(relays));
    // A report made with the relay's session up, so its discovery was asked.
    std::optional<bool> udp = wait_report_with(relay_url(OWN_PORTS));
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp.value(), !c.drop_udp);

    auto task =
        asio::co_spawn(node_->executor(), switch_relay_quic_discovery(*endpoint_, relays, clock_),
                       asio::use_future);
    ASSERT_TRUE(clock_.wait_parked(QUIC_DISCOVERY_CHECK_EVERY));
    std::vector<bool> on;
    for (std::size_t check = 0; check < c.on_after_checks.size(); ++check) {
      ASSERT_NO_FATAL_FAILURE(next_check(QUIC_DISCOVERY_CHECK_EVERY));
      on.push_back(relays.configs().front().quic.enabled);
    }
    EXPECT_EQ(on, c.on_after_checks);
    // Off keeps the relay's port for when it goes on again.
    EXPECT_EQ(relays.configs().front().quic.port, OWN_PORTS.quic);

    node_->run(endpoint_->close());
    EXPECT_EQ(task.wait_for(REAL_TIME_BOUND), std::future_status::ready);
    endpoint_.reset();
  }
}

class RelayCheckScene : public RelayScene {
protected:
  RelayCheckScene() : RelayScene(43) {}
};

// The check an admin's computer makes before the network moves to a relay of its own.
TEST_F(RelayCheckScene, TellsARightAWrongAndAMissingKeyApart) {
  ASSERT_NO_FATAL_FAILURE(start_relay("own", OWN_PORTS, OWN_RELAY_KEY));
  // The relay refuses at once, so the refused cases wait a second of real time, not fifteen.
  base::SystemClock system;
  NodeRuntime runtime = runtime_;
  runtime.clock = &system;
  const std::string url = relay_url(OWN_PORTS).text();
  struct Case {
    std::string entry;
    // Empty: the node comes online.
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {fmt::format(" {}#{} ", url, OWN_RELAY_KEY), ""},
      {url, RELAY_WANTS_KEY_REASON},
      {url + "#wrongKey0", RELAY_REFUSES_KEY_REASON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto checked = node_->run(check_relay(runtime, c.entry, 1s));
    ASSERT_TRUE(checked);
    if (c.reason.empty()) {
      EXPECT_TRUE(*checked) << checked->error().chain_text();
      continue;
    }
    ASSERT_FALSE(*checked);
    EXPECT_EQ(checked->error().chain_text(),
              fmt::format("relay {} {} (waited {}s)", url, c.reason, 1));
  }
}

} // namespace
} // namespace quorvel::mesh
