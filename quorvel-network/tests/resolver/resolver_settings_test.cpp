// The DNS settings put in force and what follows from them: names of other networks dropped
// with a warning, settings that fail their checks, the cache and the verdict on a change, the
// names for the adapter with the network helper's limits, the verdict on the servers and the
// probes of the resolver task with their growing pauses, and an exit that comes and goes.

#include "quorvel/network/resolver/resolver_settings.h"
#include "quorvel/network/resolver/servers_health.h"

#include "../dns_test_messages.h"

#include "quorvel/transport/testing/captured_log.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

proto::DnsServer plain_at(base::Ipv4Address address, std::uint16_t port = 53) {
  return {proto::DnsServer::Plain{base::SocketAddress{address, port}}};
}

// Label `office` is what makes names ending in office.quorvel this network's own; the IPv4 range
// is where a test puts its server.
proto::PeerMap office_map() {
  proto::PeerMap map;
  map.ranges.v4 = base::Ipv4Address{{100, 64, 16, 0}};
  map.ranges.v6 = base::Ipv6Address{{0xfd, 0x7a, 1, 2, 3, 4}};
  map.label = "office";
  map.me.name = "laptop";
  map.me.id = proto::EndpointId(proto::EndpointId::Array{1});
  return map;
}

proto::DnsRecord record(std::string name) {
  return {std::move(name), {proto::DnsTarget::Address{base::Ipv4Address{{192, 0, 2, 10}}}}};
}

TEST(ResolverSettingsNames, DropsNamesOfOtherNetworksWithAWarningEach) {
  proto::DnsSettings settings;
  // Below `quorvel`, a name must end in `.office.quorvel`: bare `quorvel` fails, and so does
  // `wikioffice.quorvel`, which lacks the dot. `notquorvel` is not below `quorvel` at all and is
  // kept.
  settings.records = {record("quorvel"),
                      record("wiki.office.quorvel"),
                      record("wiki.other.quorvel"),
                      record("wiki.other.quorvel"),
                      record("wikioffice.quorvel"),
                      record("notquorvel"),
                      record("wiki.other.quorvel")};
  settings.search = {"office.quorvel", "other.quorvel"};
  base::Result<CheckedSettings> checked = check_settings_names(settings, {}, "office");
  ASSERT_TRUE(checked) << checked.error().message();
  std::vector<std::string> kept;
  for (const proto::DnsRecord& r : checked->settings.records) {
    kept.push_back(r.name);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"wiki.office.quorvel", "notquorvel"}));
  EXPECT_EQ(checked->settings.search, std::vector<std::string>{"office.quorvel"});
  // Five records are dropped but four told: the two neighbouring `wiki.other.quorvel` share a
  // warning, while the third, after another name, gets its own. The search entry comes last.
  EXPECT_EQ(checked->warnings,
            (std::vector<std::string>{
                "quorvel is not a name of this network: those end in office.quorvel",
                "wiki.other.quorvel is not a name of this network: those end in office.quorvel",
                "wikioffice.quorvel is not a name of this network: those end in office.quorvel",
                "wiki.other.quorvel is not a name of this network: those end in office.quorvel",
                "other.quorvel is not a name of this network: those end in office.quorvel"}));
  // A domain in the settings takes the label's place, so the names must now end in lab.quorvel.
  settings.domain = "lab";
  checked = check_settings_names(settings, {}, "office");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->warnings.front(),
            "quorvel is not a name of this network: those end in lab.quorvel");
}

class ResolverSettingsTest : public ::testing::Test {
protected:
  // The map comes first as `apply_dns_settings` is given no label: it can judge names by the one
  // in the shared state.
  ResolverSettingsTest() { shared_->set_network_map(office_map()); }

  base::ManualClock clock_;
  boost::asio::thread_pool blocking_{1};
  std::shared_ptr<ResolverShared> shared_ =
      new_resolver_shared(new_upstream_state(nullptr, clock_, blocking_));
};

TEST_F(ResolverSettingsTest, WarnsOncePerProblemAndUsesNothingOfSettingsThatFailTheirChecks) {
  transport::testing::CapturedLog log("error,quorvel_network=info");
  proto::DnsSettings settings;
  settings.servers = {plain_at(base::Ipv4Address{{192, 0, 2, 53}})};
  settings.records = {record("wiki.office.quorvel"), record("wiki.other.quorvel")};
  // Returns whether the settings in force changed; the same settings again return false and log
  // nothing more.
  EXPECT_TRUE(apply_dns_settings(*shared_, settings));
  EXPECT_FALSE(apply_dns_settings(*shared_, settings));
  EXPECT_EQ(log.lines_with("Some of the network’s DNS names are not used: wiki.other.quorvel is "
                           "not a name of this network: those end in office.quorvel.")
                .size(),
            1u);
  EXPECT_EQ(log.lines_with("the DNS settings changed").size(), 1u);
  EXPECT_EQ(shared_->view()->settings.records.size(), 1u);

  proto::DnsSettings broken = settings;
  // A domain without a server fails the whole settings, so even the valid server above is not
  // used.
  broken.domains = {{"corp.example", {}}};
  apply_dns_settings(*shared_, broken);
  EXPECT_EQ(log.lines_with("The network’s DNS settings are not used: corp.example needs a server.")
                .size(),
            1u);
  EXPECT_TRUE(shared_->view()->settings.servers.empty());
  // Back to the first settings, the problem of their names is told again.
  apply_dns_settings(*shared_, settings);
  // The count is 2 as the broken settings in between replaced the last problem told; without them
  // a repeat is silent.
  EXPECT_EQ(log.lines_with("Some of the network’s DNS names are not used").size(), 2u);
}

TEST_F(ResolverSettingsTest, AChangeEmptiesTheCacheAndNewServersLoseTheirVerdict) {
  proto::DnsSettings settings;
  settings.servers = {plain_at(base::Ipv4Address{{192, 0, 2, 53}})};
  settings.search = {"office.quorvel"};
  apply_dns_settings(*shared_, settings);
  set_servers_verdict(*shared_, true);
  const base::Bytes asked = testing::question("www.example.com", ip::DNS_TYPE_A);
  const auto query = std::get<ip::DnsQuestion>(ip::read_dns_question(asked));
  auto fill_cache = [&] {
    shared_->answer_cache().store(
        query,
        testing::answer_to(asked, 0, {testing::a_record(base::Ipv4Address{{192, 0, 2, 1}})}));
  };
  fill_cache();
  // With the servers the same, the verdict on them holds; the cache is emptied all the same.
  settings.search.clear();
  EXPECT_TRUE(apply_dns_settings(*shared_, settings));
  EXPECT_EQ(shared_->answer_cache().size(), 0u);
  EXPECT_TRUE(shared_->health().answering);

  fill_cache();
  // Marks the old server so that the last check can tell that a change of servers clears failure
  // marks along with the verdict.
  shared_->upstream()->mark_failed(settings.servers[0], clock_.now());
  settings.servers = {plain_at(base::Ipv4Address{{192, 0, 2, 54}})};
  EXPECT_TRUE(apply_dns_settings(*shared_, settings));
  EXPECT_EQ(shared_->answer_cache().size(), 0u);
  EXPECT_FALSE(shared_->health().answering);
  EXPECT_FALSE(shared_->upstream()->has_failure_mark(plain_at(base::Ipv4Address{{192, 0, 2, 53}})));
}

TEST(AdapterNames, SendsEveryNameOnlyWhileTheServersForAllNamesCanTakeIt) {
  proto::DnsSettings settings;
  settings.servers = {plain_at(base::Ipv4Address{{192, 0, 2, 53}})};
  settings.domains = {{"corp.example", {plain_at(base::Ipv4Address{{192, 0, 2, 1}})}}};
  settings.records = {record("wiki.office.quorvel"), record("intranet.example"),
                      record("a.intranet.example")};
  settings.search = {"office.quorvel", "corp.example", "elsewhere.example"};
  // While the servers cannot take every name, the adapter gets the domain and the public records,
  // and of the search list the network's own name and the domain with a server.
  // `elsewhere.example` is left out, and `wiki.office.quorvel` is not listed by itself.
  const AdapterNames own{false,
                         {"a.intranet.example", "corp.example", "intranet.example"},
                         {"office.quorvel", "corp.example"}};
  // `names` is empty since `all` covers them, and `elsewhere.example` can be searched too.
  const AdapterNames every{true, {}, {"office.quorvel", "corp.example", "elsewhere.example"}};
  EXPECT_EQ(adapter_names_for(settings, false, false), own);
  EXPECT_EQ(adapter_names_for(settings, true, false), every);
  EXPECT_EQ(adapter_names_for(settings, false, true), every);
  // Encrypted-only settings take every name even while the servers are silent, so questions are
  // not left to the computer's own servers.
  settings.encrypted = true;
  EXPECT_EQ(adapter_names_for(settings, false, false), every);
  // Without servers for all names only an exit, whose name server the resolver then asks,
  // takes every name.
  settings.servers.clear();
  EXPECT_FALSE(adapter_names_for(settings, true, false).all);
  EXPECT_EQ(adapter_names_for(settings, false, true), every);
}

TEST(AdapterNames, KeepsWithinWhatTheNetworkHelperTakes) {
  transport::testing::CapturedLog log("error,quorvel_network=warn");
  proto::DnsSettings settings;
  // d100 to d169 and Upper.example are 71 domains; 64 are sent, up to d163, and 7 left out. Of 8
  // search entries 6 are sent. The 7 and the 2 make the 9 in the log.
  for (int i = 0; i < 70; ++i) {
    settings.domains.push_back({"d" + std::to_string(100 + i) + ".example", {}});
  }
  settings.domains.push_back({"Upper.example", {}});
  for (int i = 0; i < 8; ++i) {
    settings.search.push_back("s" + std::to_string(i) + ".d100.example");
  }
  base::WatchValue<AdapterNames> watch;
  publish_adapter_names(watch, settings, false, false);
  // Same settings again: the watch stays at version 1 and the warning is not repeated.
  publish_adapter_names(watch, settings, false, false);
  const AdapterNames& sent = watch.current().value;
  ASSERT_EQ(sent.names.size(), 64u);
  EXPECT_EQ(sent.names.front(), "d100.example");
  EXPECT_EQ(sent.names.back(), "d163.example");
  EXPECT_EQ(sent.search.size(), 6u);
  EXPECT_EQ(sent.search.back(), "s5.d100.example");
  EXPECT_EQ(watch.current().version, 1u);
  EXPECT_EQ(log.lines_with("9 of the network's DNS names are not given to this computer's name "
                           "rules")
                .size(),
            1u);
}

TEST_F(ResolverSettingsTest, ForwardedQuestionsThatKeepFailingAfterFiveSecondsAskForAProbe) {
  set_servers_verdict(*shared_, true);
  const std::uint64_t woken = shared_->resolver_wakeup().current().version;
  // The limit is exclusive: at 5 s after the good verdict two failures change nothing, 1 ms later
  // one more does.
  clock_.advance(5s);
  report_forward_outcome(*shared_, false);
  report_forward_outcome(*shared_, false);
  EXPECT_FALSE(shared_->health().failing);
  clock_.advance(1ms);
  report_forward_outcome(*shared_, false);
  EXPECT_TRUE(shared_->health().failing);
  // Beside the flag, the raised version of the wakeup is the request for a probe.
  EXPECT_GT(shared_->resolver_wakeup().current().version, woken);
  report_forward_outcome(*shared_, true);
  EXPECT_FALSE(shared_->health().failing);
  EXPECT_TRUE(shared_->health().answering);
}

// A server on 127.0.0.1 that answers the root's NS question with `rcode` once `answering` is
// set, and stays silent until then; it counts the questions it got.
class ProbedServer {
public:
  // `serve` uses this object and `clock`, so the object must stay in place and `clock` must be set
  // before `io` first runs with a packet waiting.
  explicit ProbedServer(asio::io_context& io)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  bool answering = false;
  std::vector<base::Clock::time_point> asked;
  base::Clock* clock = nullptr;

private:
  asio::awaitable<void> serve() {
    base::Bytes buffer(512);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [error, length] = co_await socket_.async_receive_from(
          asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return;
      }
      // Noted before `answering` is looked at, so probes left without an answer are recorded too.
      asked.push_back(clock->now());
      if (answering) {
        // An answer without records and with code 0 is enough to count as answering.
        const base::Bytes reply = testing::answer_to(base::ByteView(buffer).first(length), 0);
        co_await socket_.async_send_to(asio::buffer(reply), from,
                                       asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  asio::ip::udp::socket socket_;
};

TEST_F(ResolverSettingsTest, TheResolverTaskProbesWithGrowingPausesUntilTheServersAnswer) {
  transport::testing::CapturedLog log("error,quorvel_network=info");
  asio::io_context io;
  ProbedServer server(io);
  server.clock = &clock_;
  // The settings take no loopback server; one inside the network's /20 is asked inside the
  // adapter's, which the test puts on loopback.
  shared_->set_adapter_ipv4_range(base::Ipv4Address{{127, 0, 0, 0}});
  proto::DnsSettings settings;
  settings.servers = {plain_at(base::Ipv4Address{{100, 64, 16, 1}}, server.port())};
  auto adapter_names = std::make_shared<base::WatchValue<AdapterNames>>();
  // Settings are in the watch before the task starts, so it begins to probe without waiting for a
  // first change.
  auto dns_settings =
      std::make_shared<base::WatchValue<proto::DnsState>>(proto::DnsState{1, settings});
  auto wish = std::make_shared<base::WatchValue<BlockListWish>>();
  asio::thread_pool pool(1);
  ResolverTaskInputs inputs{
      std::nullopt,  shared_, dns_settings, std::make_shared<base::WatchValue<bool>>(true),
      adapter_names, wish,    &pool};
  asio::co_spawn(io, run_resolver_task(std::move(inputs)), asio::detached);
  auto run_for = [&](base::Clock::duration span) {
    for (base::Clock::duration passed{0}; passed < span; passed += 10ms) {
      // `poll` leaves the context stopped once it runs out of work, and then does nothing until
      // `restart`. The inner loop goes on until nothing is ready, as one handler may make another
      // ready, and then time moves 10 ms.
      io.restart();
      while (io.poll() > 0) {
      }
      clock_.advance(10ms);
    }
  };
  const base::Clock::time_point started = clock_.now();
  // Each probe lasts the race's 5 s, then pauses 2, 4, 8, 16, 30 and 30 s.
  run_for(5s * 7 + 2s + 4s + 8s + 16s + 30s + 30s + 1s);
  ASSERT_FALSE(server.asked.empty());
  std::vector<base::Clock::duration> probes;
  for (const base::Clock::time_point at : server.asked) {
    // A probe can send more than one packet; those less than 5 s after its first belong to it.
    if (probes.empty() || at - started - probes.back() >= 5s) {
      probes.push_back(at - started);
    }
  }
  std::vector<long> gaps;
  for (std::size_t i = 1; i < probes.size(); ++i) {
    // The 50 ms make up for clock steps before the cut to whole seconds: 6.96 s would otherwise
    // count as 6.
    gaps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(probes[i] - probes[i - 1] + 50ms).count());
  }
  // Each gap is 5 s of probe and the pause after it: 5 + 2 = 7, 5 + 4 = 9, up to 5 + 30 = 35,
  // where the pause stops growing.
  EXPECT_EQ(gaps, (std::vector<long>{7, 9, 13, 21, 35, 35}));
  EXPECT_FALSE(adapter_names->current().value.all);
  EXPECT_TRUE(log.lines_with("the network's DNS servers").empty());

  // While they do not answer, an exit in use takes every name, until it is left.
  shared_->set_exit_dns(plain_at(base::Ipv4Address{{100, 64, 16, 9}}));
  // 100 ms are far less than a pause, so the change of exit is taken up at once and not at the
  // next probe.
  run_for(100ms);
  EXPECT_TRUE(adapter_names->current().value.all);
  shared_->set_exit_dns(std::nullopt);
  run_for(100ms);
  EXPECT_FALSE(adapter_names->current().value.all);

  server.answering = true;
  // Covers a pause of 30 s and a probe of 5 s that may be under way, with 1 s over.
  run_for(36s);
  EXPECT_TRUE(shared_->health().answering);
  EXPECT_EQ(log.lines_with("the network's DNS servers answer").size(), 1u);
  EXPECT_TRUE(adapter_names->current().value.all);
  // The block-list task beside it is told the verdict.
  EXPECT_TRUE(wish->current().value.answering);
  // Closing the settings ends the task; the last run lets it finish while the server, pool and
  // context it uses still exist.
  dns_settings->close();
  run_for(100ms);
}

} // namespace
} // namespace quorvel::network
