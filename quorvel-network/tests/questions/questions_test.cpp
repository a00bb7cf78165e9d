// The answers to questions asked while the private network runs: the resolver's state in the
// names answer, and the exit answer showing a change the engine has not taken up yet.

#include "quorvel/network/questions/questions.h"

#include "../shared_service_of_folder.h"

#include "quorvel/network/resolver/resolver_shared.h"
#include "quorvel/network/resolver/servers_health.h"
#include "quorvel/network/service/service_state.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/testing/loopback_endpoint.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using Request = ip::NetworkPipeRequest;
using Reply = ip::NetworkPipeReply;

const std::string PLAIN_WARNING =
    "The network\u2019s DNS servers do not answer. This computer uses its own until they do.";
// Takes the place of PLAIN_WARNING when the settings have `encrypted` set: the computer's own
// servers are no way out then.
const std::string ENCRYPTED_WARNING =
    "The network\u2019s DNS servers do not answer. This network only allows encrypted DNS, so "
    "names on the internet do not work until they do.";

proto::DnsServer plain_server() {
  return {proto::DnsServer::Plain{base::SocketAddress{base::Ipv4Address{{192, 0, 2, 53}}, 53}}};
}

// A service whose private network runs: its engine publishes what the test sets, and its
// resolver is the test's.
class RunningQuestionsTest : public ::testing::Test {
protected:
  // Assembles a running network by hand instead of starting one. The engine handle shares
  // `exit_status_` and `resolver_` with the fixture, so what a test sets on them is what
  // `answer_question` finds.
  void SetUp() override {
    service_ = testing::shared_service_of_folder(
        folder_.path(), ServiceRuntime{io_.get_executor(), &pool_, &clock_});
    state_ = &service_->state;
    state_->membership = mesh::Membership{.control = "control", .network = "office", .name = "den"};
    const mesh::DeviceKey key = *mesh::DeviceKey::generate();
    auto lookup = std::make_shared<transport::MemoryLookup>();
    mesh::MeshNode node{mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_},
                        {},
                        mesh::testing::bind_loopback_endpoint(io_.get_executor(), key, {}, lookup),
                        lookup};
    RunningNetwork running{node, std::make_shared<mesh::ControlProblem>(),
                           std::make_unique<base::StopSource>(io_.get_executor())};
    EngineHandle engine;
    engine.network_map = std::make_shared<mesh::NetworkMapChannel>();
    engine.adapter_state = std::make_shared<base::WatchValue<ip::NetLinkStatus>>();
    engine.route_state = std::make_shared<base::WatchValue<RouteState>>();
    engine.exit_status = exit_status_;
    engine.resolver = resolver_;
    running.engine = std::move(engine);
    state_->network = std::move(running);
  }

  // Folds an empty run and a failed Result into `Reply::Error{"no answer"}`, so callers have one
  // variant to look at. The outer test comes first, as `*reply` on an empty optional is undefined.
  Reply ask(Request request) {
    std::optional<base::Result<Reply>> reply =
        transport::testing::run(io_, answer_question(*service_, request));
    if (!reply || !*reply) {
      return Reply{Reply::Error{"no answer"}};
    }
    return std::move(**reply);
  }
  // A reply of another kind fails the test but yields an empty report, so the checks after it
  // still run without a null pointer.
  ip::NamesReport names() {
    Reply reply = ask(Request{Request::Names{}});
    const auto* report = std::get_if<ip::NamesReport>(&reply.value);
    EXPECT_NE(report, nullptr);
    return report ? *report : ip::NamesReport{};
  }
  // Serves SetLan, SetExit and Exit alike, as each is answered with an ExitReport. An error reply
  // puts its text in the failure, the "no answer" of `ask` included.
  ip::ExitReport exit_after(Request request) {
    Reply reply = ask(std::move(request));
    const auto* report = std::get_if<ip::ExitReport>(&reply.value);
    if (report == nullptr) {
      const auto* error = std::get_if<Reply::Error>(&reply.value);
      ADD_FAILURE() << "no exit answer: " << (error ? error->text : "another answer");
      return {};
    }
    return *report;
  }

  // Declared first and so destroyed last: the service and its state, built on this folder, are
  // gone before it is removed.
  base::testing::TempFolder folder_;
  // Outlives the context, whose pending waits it holds.
  base::ManualClock clock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  // Built from `clock_` and `pool_`, so it has to stay declared below them.
  std::shared_ptr<ResolverShared> resolver_ =
      new_resolver_shared(new_upstream_state(nullptr, clock_, pool_));
  std::shared_ptr<base::WatchValue<std::optional<ExitStatus>>> exit_status_ =
      std::make_shared<base::WatchValue<std::optional<ExitStatus>>>();
  std::shared_ptr<SharedService> service_;
  ServiceState* state_ = nullptr;
};

TEST_F(RunningQuestionsTest, TheNamesAnswerTellsWhetherTheNetworksServersAnswer) {
  proto::DnsSettings records_only;
  records_only.records = {
      {"wiki.example", {proto::DnsTarget::Address{base::Ipv4Address{{192, 0, 2, 9}}}}}};
  proto::DnsSettings with_server;
  with_server.servers = {plain_server()};
  proto::DnsSettings encrypted_only = with_server;
  encrypted_only.encrypted = true;
  const struct {
    const char* name;
    proto::DnsSettings settings;
    bool answering;
    bool exit_dns;
    std::vector<std::string> problems;
    // Expected where servers are listed and they answer, or encryption is required, or an exit
    // brings its own DNS. Silent plain servers leave internet names to the computer, hence false
    // with PLAIN_WARNING.
    bool internet_names;
  } cases[] = {
      {"no settings", {}, false, false, {}, false},
      {"records without servers", records_only, false, false, {}, false},
      {"servers silent", with_server, false, false, {PLAIN_WARNING}, false},
      {"servers silent, encrypted only", encrypted_only, false, false, {ENCRYPTED_WARNING}, true},
      {"servers answer", with_server, true, false, {}, true},
      {"servers not needed through an exit", with_server, false, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The resolver is carried from row to row, so each row sets all three inputs again, `nullopt`
    // for the exit included.
    resolver_->replace_settings(c.settings);
    set_servers_verdict(*resolver_, c.answering);
    resolver_->set_exit_dns(c.exit_dns ? std::optional(plain_server()) : std::nullopt);
    const ip::NamesReport report = names();
    EXPECT_TRUE(report.network_names);
    EXPECT_EQ(report.own_dns, c.settings != proto::DnsSettings{});
    EXPECT_EQ(report.internet_names, c.internet_names);
    EXPECT_EQ(report.problems, c.problems);
  }
}

TEST_F(RunningQuestionsTest, TheNamesAnswerCountsBlockedNamesAndListsEveryProblemInTurn) {
  proto::DnsSettings settings;
  settings.servers = {plain_server()};
  resolver_->apply(ResolverChange{
      ResolverChange::Settings{settings, "some settings are not used", clock_.now()}});
  BlockListHashes ads;
  ads.exact_names = {1, 2};
  // Two exact names and one with subdomains make the 3 expected in `blocked`.
  ads.names_with_subdomains = {3};
  resolver_->blocked_names().install("https://lists.example/ads.txt", ads);
  // A failed list keeps the names it had installed, so `ads` still counts 3; `trackers` was never
  // installed and adds a problem alone.
  resolver_->blocked_names().mark_failed("https://lists.example/ads.txt", "ads: gone");
  resolver_->blocked_names().mark_failed("https://lists.example/trackers.txt", "trackers: gone");
  // The two switches run in opposite senses: the marker present and `own_names` false both mean
  // the names are off.
  ASSERT_TRUE(set_marker_file(folder_.path(), OWN_NAMES_MARKER, true));
  state_->own_names->set(false);

  const ip::NamesReport report = names();
  EXPECT_FALSE(report.network_names);
  EXPECT_EQ(report.blocked, 3u);
  // The order is fixed: servers, then lists, then settings, although the settings' problem was
  // recorded first.
  EXPECT_EQ(report.problems, (std::vector<std::string>{PLAIN_WARNING, "ads: gone", "trackers: gone",
                                                       "some settings are not used"}));
}

TEST_F(RunningQuestionsTest, ExitAnswersShowTheChangeBeforeTheEngineTakesItUp) {
  // What the engine published before the question: no exit, the local network not kept.
  ExitStatus published;
  published.choice = "off";
  published.lan = false;
  published.exits = {"nas", "gateway"};
  published.through = "nas";
  exit_status_->set(published);

  // `exit_status_` is not touched again, so `lan` true can come from the new setting alone while
  // `exits` and `through` are still the engine's.
  ip::ExitReport lan = exit_after(Request{Request::SetLan{true}});
  EXPECT_EQ(lan.choice, "off");
  EXPECT_TRUE(lan.lan);
  EXPECT_EQ(lan.exits, published.exits);
  EXPECT_EQ(lan.through, published.through);

  // The spaces around the name are trimmed. `lan` stays true from the question before, though the
  // engine's copy still says false.
  ip::ExitReport chosen = exit_after(Request{Request::SetExit{" gateway "}});
  EXPECT_EQ(chosen.choice, "gateway");
  EXPECT_TRUE(chosen.lan);
  EXPECT_EQ(chosen.exits, published.exits);

  // Asked again, the settings still show over the engine's older copy.
  ip::ExitReport asked = exit_after(Request{Request::Exit{}});
  EXPECT_EQ(asked.choice, "gateway");
  EXPECT_TRUE(asked.lan);
}

} // namespace
} // namespace quorvel::network
