// Serving passes in this process, on the manual clock: what a pass prints, when it serves again,
// how the saved signed rules decide who may call, and which start-up failures end it.

#include "quorvel/agent/serving/serve.h"

#include "../absent_control.h"
#include "../file_text.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/this_device/this_device.h"
#include "quorvel/agent/trust/signed_rules_apply.h"

#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ABSENT_CONTROL;
using testing::read_text;

asio::awaitable<void> wait_for_notice(base::Notice& notice) {
  (void)co_await notice.wait();
}

class Serving : public ::testing::Test {
protected:
  Serving() {
    fs::create_directories(state_);
    output_ = ::open((folder_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    errors_ = ::open((folder_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  ~Serving() override {
    ::close(output_);
    ::close(errors_);
  }

  // Starts `serve_loop`; each pass that serves gives its relay notice to `on_serving`.
  void start(std::function<void(base::Notice&)> on_serving = {}) {
    ServeContext context;
    context.runtime.clock = &clock_;
    context.pool = &pool_;
    context.output = output_;
    context.errors = errors_;
    context.serving = [this, on_serving](const mesh::MeshNode& node, base::Notice& changed) {
      ids_.push_back(node.endpoint.id().to_string());
      node_ = node;
      if (on_serving) {
        on_serving(changed);
      }
    };
    auto looping = serve_loop(state_, DEFAULT_DETACH_GRACE_SECS, stop_, std::move(context));
    asio::co_spawn(io_, std::move(looping),
                   [this](std::exception_ptr, base::Result<void> result) { ended_ = result; });
  }

  // Runs the io_context until `done` holds, on a bound of wall time for a pass that hangs.
  // The manual clock moves on by `step` each turn, on the io_context's thread, so that the
  // passes' relay waits run out: no relay answers here.
  template <class Done> bool run_until(Done done, base::Clock::duration step = 100ms) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      io_.restart();
      io_.run_one_for(10ms);
      clock_.advance(step);
    }
    return true;
  }

  void stop() { stop_notice_.give(); }

  std::string out() const { return read_text(folder_.path() / "out"); }
  std::string err() const { return read_text(folder_.path() / "err"); }

  std::string peers_line(std::size_t local, std::size_t network = 0) const {
    return fmt::format(
        "trusted peers: {} local, {} from the network  detached shells kept: {}s  (state: {})",
        local, network, DEFAULT_DETACH_GRACE_SECS, state_.string());
  }

  void write_membership(const mesh::Membership& membership) {
    std::ofstream(state_ / "control.toml") << mesh::membership_toml(membership);
  }

  // `peer` asks the serving agent `command` from a node of its own, told where the agent
  // listens on loopback.
  base::Result<proto::AgentReply> ask(const mesh::DeviceKey& peer, proto::AgentCommand command) {
    const mesh::MeshNode& agent_node = *node_;
    auto lookup = std::make_shared<transport::MemoryLookup>();
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup};
    auto endpoint =
        transport::Endpoint::bind(io_.get_executor(), *peer.transport_key(), std::move(config));
    if (!endpoint) {
      return std::move(endpoint.error());
    }
    transport::TransportAddresses agent_at;
    for (const base::SocketAddress& bound : agent_node.endpoint.local_addresses()) {
      agent_at.insert(
          base::SocketAddress{base::IpAddress::loopback(bound.ip.family()), bound.port});
    }
    lookup->add(agent_node.endpoint.id(), agent_at);
    mesh::MeshNode peer_node{
        mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
        {},
        *endpoint,
        lookup};
    std::optional<base::Result<proto::AgentReply>> reply;
    auto asking = mesh::ask_agent_once(
        mesh::AgentTarget{std::chrono::seconds(20), peer_node, peer, agent_node.endpoint.id()},
        std::move(command));
    asio::co_spawn(io_, std::move(asking),
                   [&reply](std::exception_ptr, base::Result<proto::AgentReply> got) {
                     reply = std::move(got);
                   });
    const bool answered = run_until([&reply] { return reply.has_value(); }, 0ms);
    // Kept by the fixture: the close holds no handle of its own.
    peer_endpoints_.push_back(*endpoint);
    auto closing = peer_endpoints_.back().close();
    asio::co_spawn(io_, std::move(closing), asio::detached);
    if (!answered) {
      return base::Error("the agent did not answer");
    }
    return std::move(*reply);
  }

  base::testing::TempFolder folder_;
  const fs::path state_ = folder_.path() / "state";
  int output_ = -1;
  int errors_ = -1;
  base::ManualClock clock_;
  // The io_context outlives the pool: blocking work that ends while the pool joins still
  // posts its completion to the io_context.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::Notice stop_notice_{io_.get_executor()};
  StopSignal stop_ = [this] {
    return wait_for_notice(stop_notice_);
  };
  std::vector<std::string> ids_;
  std::optional<mesh::MeshNode> node_;
  std::list<transport::Endpoint> peer_endpoints_;
  std::optional<base::Result<void>> ended_;
};

TEST_F(Serving, AMachineNobodyMayCallWarnsServesAndStopsOnTheSignal) {
  start();
  ASSERT_TRUE(run_until([this] { return !ids_.empty(); }));
  EXPECT_EQ(err(), "warning: not in a network and no trusted peers; every caller will be "
                   "rejected\n         join one with `quorveld join <control> <key>`\n");
  EXPECT_EQ(out(), fmt::format("quorveld {} serving as {}\n{}\n{}\n", AGENT_VERSION, ids_[0],
                               "network: none", peers_line(0)));
  // The key and the audit log are the machine's from now on.
  EXPECT_EQ(mesh::load_device_key(state_).value().id().to_string(), ids_[0]);
  EXPECT_TRUE(fs::exists(state_ / AUDIT_LOG_FILE));

  stop();
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();
}

TEST_F(Serving, ATrustedPeerIsCountedAndSilencesTheWarning) {
  std::ofstream(state_ / "trusted_peers") << ABSENT_CONTROL << "\n";
  start([this](base::Notice&) { stop(); });
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  EXPECT_TRUE(*ended_);
  EXPECT_EQ(err(), "");
  EXPECT_NE(out().find(peers_line(1)), std::string::npos) << out();
}

TEST_F(Serving, InANetworkItNamesItAndServesAgainOnNewRelays) {
  write_membership({std::string(ABSENT_CONTROL),
                    "home",
                    "nas",
                    {"http://127.0.0.1:9#relaykey1"},
                    {},
                    {},
                    false});
  // What the control plane allowed before: one device, counted before the control plane answers.
  std::ofstream(state_ / "control_peers") << ABSENT_CONTROL << " shell,read\n";
  // A download an earlier run left.
  fs::create_directories(state_ / "updates" / "partial");
  int passes = 0;
  ::testing::internal::CaptureStderr();
  start([this, &passes](base::Notice& relays_changed) {
    if (++passes == 1) {
      // The control link learns of new relays: the next pass reads control.toml again.
      write_membership({std::string(ABSENT_CONTROL),
                        "home",
                        "nas",
                        {},
                        {},
                        {"http://127.0.0.1:10#fallbackkey", "http://127.0.0.1:11"},
                        false});
      relays_changed.give();
    } else {
      stop();
    }
  });
  ASSERT_TRUE(run_until([&passes] { return passes == 1; }));
  EXPECT_FALSE(fs::exists(state_ / "updates"));
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  // Each pass stopped its tasks, and a stop is their normal end.
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* task :
       {"rules sync", "receiving the allowed ports", "following the subnet offers",
        "announcing the subnet offers", "following the exit offer", "announcing the exit offer"}) {
    EXPECT_EQ(log.find(fmt::format("the task {} ", task)), std::string::npos) << log;
  }
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();
  ASSERT_EQ(ids_.size(), 2u);
  const std::string network =
      fmt::format("network: {} (as {}), control plane {}", "home", "nas", ABSENT_CONTROL);
  EXPECT_EQ(out(), fmt::format("quorveld {0} serving as {1}\n{2}\nrelays: http://127.0.0.1:9\n{3}\n"
                               "quorveld {0} serving as {1}\n{2}\nrelays: public defaults\n"
                               "while none of them answers: http://127.0.0.1:10, "
                               "http://127.0.0.1:11\n{3}\n",
                               AGENT_VERSION, ids_[0], network, peers_line(0, 1)));
  EXPECT_EQ(out().find("key"), std::string::npos);
  EXPECT_EQ(err(), "");
}

TEST_F(Serving, ATrustedPeerIsAnsweredOnTheAgentProtocol) {
  const mesh::DeviceKey peer = *mesh::DeviceKey::generate();
  std::ofstream(state_ / "trusted_peers") << peer.id().to_string() << "\n";
  start();
  ASSERT_TRUE(run_until([this] { return node_.has_value(); }));

  const base::Result<proto::AgentReply> reply = ask(peer, {proto::AgentCommand::Info{}});
  ASSERT_TRUE(reply) << reply.error().chain_text();
  const auto* info = std::get_if<proto::AgentReply::Info>(&reply->value);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->agent_version, AGENT_VERSION);

  stop();
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  EXPECT_TRUE(*ended_);
}

TEST_F(Serving, AMachineAskedToStayAwakeIsKeptAwakeAgainAfterARestart) {
  const mesh::DeviceKey peer = *mesh::DeviceKey::generate();
  std::ofstream(state_ / "trusted_peers") << peer.id().to_string() << "\n";
  // What a peer's earlier "keep awake" left.
  std::ofstream(state_ / "keep_awake").flush();
  start();
  ASSERT_TRUE(run_until([this] { return node_.has_value(); }));

  const base::Result<proto::AgentReply> asked = ask(peer, {proto::AgentCommand::KeepAwake{}});
  ASSERT_TRUE(asked) << asked.error().chain_text();
  const auto* state = std::get_if<proto::AgentReply::KeepAwake>(&asked->value);
  ASSERT_NE(state, nullptr);
  // Wanted, whether or not this system can hold it (a problem says why not).
  EXPECT_TRUE(state->on);

  const base::Result<proto::AgentReply> off = ask(peer, {proto::AgentCommand::KeepAwake{false}});
  ASSERT_TRUE(off) << off.error().chain_text();
  ASSERT_NE(std::get_if<proto::AgentReply::KeepAwake>(&off->value), nullptr);
  EXPECT_EQ(*std::get_if<proto::AgentReply::KeepAwake>(&off->value),
            (proto::AwakeState{false, std::nullopt}));
  EXPECT_FALSE(fs::exists(state_ / "keep_awake"));

  stop();
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  EXPECT_TRUE(*ended_);
}

TEST_F(Serving, InANetworkTheSavedSignedRulesDecideUntilAResetForgetsThem) {
  const mesh::DeviceKey machine = mesh::load_or_create_device_key(state_).value();
  const mesh::DeviceKey laptop = mesh::DeviceKey::generate().value();
  const mesh::testing::DeviceKeys admin = mesh::device_signing_keys(laptop).value();
  // The rules give the admin's laptop a right on this machine, and record both keys'
  // post-quantum digests, so that the laptop must prove its key.
  const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
  mesh::Document document = mesh::testing::network_of(admins, 1, true);
  document.devices[1].id = machine.id();
  document.access.push_back({document.next,
                             {{proto::Selector::Device{"admin-1"}},
                              {proto::Selector::Device{"machine-0"}},
                              proto::Permissions{0x01}}});
  ++document.next;
  mesh::testing::RulesChainBuilder chain;
  chain.add(document, admin, clock_.unix_time_ms());
  const crypto::EndpointId control = crypto::EndpointId::parse(ABSENT_CONTROL).value();
  mesh::KeeperState saved;
  saved.known =
      std::make_shared<const mesh::Known>(mesh::check_first_rules_version(chain.state()).value());
  saved.network_name = base::Bytes(document.name.begin(), document.name.end());
  ASSERT_TRUE(mesh::write_rules_log_file(state_, mesh::RULES_LOG_FILE_NAME,
                                         mesh::rules_log_record(control, saved)));
  write_membership({std::string(ABSENT_CONTROL), "office", "machine-0", {}, {}, {}, false});
  // The control plane's grants, which count again once the rules are forgotten: none for the
  // laptop.
  std::ofstream(state_ / "control_peers") << ABSENT_CONTROL << " read\n";
  start();
  ASSERT_TRUE(run_until([this] { return node_.has_value(); }));

  const base::Result<proto::AgentReply> allowed = ask(laptop, {proto::AgentCommand::Info{}});
  ASSERT_TRUE(allowed) << allowed.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<proto::AgentReply::Info>(allowed->value));

  // `quorveld trust --reset` in another process: the running agent forgets the rules after
  // its sync task's next wait, and the laptop loses its right once the agent has applied the
  // forgotten rules. The keeper empties first, off the event loop, so an empty keeper alone
  // does not yet say that the agent has applied it.
  base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  base::log::set_filter(*base::log::Filter::parse("error,quorveld::rules=info"));
  ::testing::internal::CaptureStderr();
  std::string log;
  fs::remove(state_ / mesh::RULES_LOG_FILE_NAME);
  const std::shared_ptr<mesh::RulesKeeper> keeper =
      mesh::open_rules_keeper(machine.id(), control, keeper_files_pool());
  const bool applied = run_until(
      [&log] {
        log += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return log.find("rules of the network checked and applied") != std::string::npos;
      },
      1s);
  log += ::testing::internal::GetCapturedStderr();
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  ASSERT_TRUE(applied) << log;
  EXPECT_FALSE(keeper->state()->holds_anything());
  const base::Result<proto::AgentReply> refused = ask(laptop, {proto::AgentCommand::Info{}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain_text().find(proto::CLOSE_UNAUTHORIZED.reason), std::string::npos)
      << refused.error().chain_text();

  stop();
  ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
  EXPECT_TRUE(*ended_) << ended_->error().chain_text();
}

TEST_F(Serving, StartUpFailuresEndServingWithTheirError) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"control.toml that does not parse",
       [this] { std::ofstream(state_ / "control.toml") << "control = ["; },
       fmt::format("parsing {}", (state_ / "control.toml").string())},
      {"trusted_peers that does not parse",
       [this] { std::ofstream(state_ / "trusted_peers") << "not an id\n"; },
       fmt::format("parsing {}", (state_ / "trusted_peers").string())},
      {"an audit log that cannot be opened",
       [this] { fs::create_directories(state_ / AUDIT_LOG_FILE); },
       fmt::format("opening the audit log {}", (state_ / AUDIT_LOG_FILE).string())},
      {"a control plane id that is no endpoint id",
       [this] { write_membership({"nonsense", "home", "nas", {}, {}, {}, false}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_);
    fs::create_directories(state_);
    c.arrange();
    ended_.reset();
    start();
    ASSERT_TRUE(run_until([this] { return ended_.has_value(); }));
    ASSERT_FALSE(*ended_);
    if (!c.message.empty()) {
      EXPECT_EQ(ended_->error().message(), c.message);
    }
    EXPECT_TRUE(ids_.empty());
  }
  EXPECT_EQ(out(), "");
}

} // namespace
} // namespace quorvel::agent
