/*
 * Checks which HTTPS authorities of a network a device trusts, in three steps: the domains the
 * network may use, the authorities in force for them, and a watch that publishes their
 * certificates. The watch depends on two inputs, the rules in the keeper and a switch for trust,
 * and its task has to run for changes in either to reach the published value. The tests drive that
 * task by hand on their own loop, so settle has to follow each change before the value is read.
 */
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using crypto::testing::TestAuthority;
using namespace std::chrono_literals;

const proto::EndpointId MACHINE_ID{proto::EndpointId::Array{1}};
const proto::EndpointId ADMIN_ID{proto::EndpointId::Array{2}};

// A network "office" with HTTPS on: an admin's device holding an authority for office.quorvel,
// and a machine.
struct HttpsNetwork {
  TestAuthority authority =
      TestAuthority::make(crypto::testing::network_authority_spec({"office.quorvel"}));
  Document document;

  HttpsNetwork() {
    document.name = "Office";
    document.dns.domain = "office";
    Member admin;
    admin.id = ADMIN_ID;
    admin.name = "laptop";
    admin.place = proto::Place::App;
    admin.role = proto::MemberRole::Admin;
    Member machine;
    machine.id = MACHINE_ID;
    machine.name = "nas";
    // The machine is at index 1, which the watch test relies on when it renames a device.
    document.devices = {admin, machine};
    document.https = {true, true, {proto::Authority{ADMIN_ID, authority.der}}};
  }
};

TEST(NetworkHttpsDomains, StartWithTheNetworksLabelAndDropRepeats) {
  struct Case {
    std::string_view name;
    std::optional<std::string> domain;
    std::vector<std::string> old_labels;
    std::vector<std::string> want;
  };
  // With no domain set, the label comes from the name "Main Office" and becomes main-office. In
  // the last case hq, office, hq gives only hq.quorvel as an addition, because office is already
  // the first domain and the second hq is a repeat.
  const Case cases[] = {
      {"the domain label", "office", {}, {"office.quorvel"}},
      {"no domain label: the network's name", std::nullopt, {}, {"main-office.quorvel"}},
      {"former domains after it, once each",
       "office",
       {"hq", "office", "hq"},
       {"office.quorvel", "hq.quorvel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document document;
    document.name = "Main Office";
    document.dns.domain = c.domain;
    for (const std::string& label : c.old_labels) {
      document.dns.old_domains.push_back({label, 1});
    }
    EXPECT_EQ(collect_network_https_domains(document), c.want);
  }
}

TEST(NetworkHttpsAuthorities, CountOnlyAdminsAuthoritiesForTheNetworksNamesWhileHttpsIsOn) {
  HttpsNetwork network;
  const TestAuthority foreign =
      TestAuthority::make(crypto::testing::network_authority_spec({"elsewhere.quorvel"}));
  const TestAuthority machines =
      TestAuthority::make(crypto::testing::network_authority_spec({"office.quorvel"}));
  // Each of the first two fails one condition: the first is an admin's but is for
  // elsewhere.quorvel, the second is for office.quorvel but belongs to a device that is no admin.
  // Only the third meets both.
  network.document.https.authorities = {
      {ADMIN_ID, foreign.der}, {MACHINE_ID, machines.der}, {ADMIN_ID, network.authority.der}};
  auto in_force = list_network_https_authorities(network.document);
  ASSERT_EQ(in_force.size(), 1u);
  EXPECT_EQ(in_force.front()->cert, network.authority.der);

  network.document.https.on = false;
  EXPECT_TRUE(list_network_https_authorities(network.document).empty());
}

// The keeper and the trust switch of one device, and the watch's task on a loop the test runs.
struct HttpsAuthoritiesWatch : ::testing::Test {
  asio::io_context io;
  asio::thread_pool pool{1};
  std::shared_ptr<RulesKeeper> keeper = std::make_shared<RulesKeeper>(MACHINE_ID, ADMIN_ID, pool);
  std::optional<base::StopSource> tasks{std::in_place, io.get_executor()};

  ~HttpsAuthoritiesWatch() override {
    // Stopping has to be awaited, so it runs as a task on the loop. The source is passed as an
    // argument and not captured, because the lambda is a temporary and is gone before the
    // coroutine ends. run_for returns early once nothing is left to do, and the pool is joined
    // after that.
    base::spawn(
        io.get_executor(), "stopping",
        [](base::StopSource& source) -> asio::awaitable<base::Result<void>> {
          co_await source.stop(base::SystemClock::instance(), 1s);
          co_return base::ok();
        }(*tasks),
        [](base::Result<void>) {});
    io.run_for(1s);
    pool.join();
  }

  // Each call puts in a new Known instead of changing the one held, then signals the change so
  // that a waiting task looks at the rules again.
  void hold(const Document& document) {
    auto known = std::make_shared<Known>();
    known->document = document;
    keeper->change_state([&](KeeperState& state) { state.known = known; });
    keeper->signal_change();
  }
  // poll runs what is ready and does not wait. A loop that runs out of work is stopped and would
  // run nothing more, so it is restarted after each round; the last restart also leaves it usable
  // for the destructor.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.poll();
      io.restart();
    }
  }
};

TEST_F(HttpsAuthoritiesWatch, IsEmptyWhileTrustIsOffAndWakesOnlyWhenTheListChanges) {
  HttpsNetwork network;
  hold(network.document);
  auto trusted = std::make_shared<base::WatchValue<bool>>(false);
  // The value can be read before the task has run. The task is moved out below, while
  // watching.watch stays here for the checks.
  auto watching = watch_network_https_authorities(keeper, trusted);
  EXPECT_TRUE(watching.watch->current().value.empty());
  tasks->spawn("authorities", std::move(watching.task));
  settle();

  trusted->set(true);
  settle();
  // Version 1 here means that the earlier round, with trust off and the list still empty, did not
  // count as a change. The rename below leaves it at 1, and turning HTTPS off makes it 2.
  EXPECT_EQ(watching.watch->current().version, 1u);
  EXPECT_EQ(watching.watch->current().value, std::vector<base::Bytes>{network.authority.der});

  // A new version with the same authorities wakes nobody.
  Document renamed = network.document;
  renamed.devices[1].name = "files";
  hold(renamed);
  settle();
  EXPECT_EQ(watching.watch->current().version, 1u);

  renamed.https.on = false;
  hold(renamed);
  settle();
  EXPECT_EQ(watching.watch->current().version, 2u);
  EXPECT_TRUE(watching.watch->current().value.empty());

  // The switch closing ends the task rather than waking it for ever.
  trusted->close();
  settle();
  EXPECT_EQ(tasks->live_tasks(), 0u);
}

} // namespace
} // namespace quorvel::mesh
