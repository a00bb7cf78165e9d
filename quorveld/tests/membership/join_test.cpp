// What the agent's join refuses before it contacts anyone, and how long it waits for a control
// plane that never answers. Joins that reach a real control plane are tested end to end.

#include "quorvel/agent/membership/join.h"

#include "quorvel/agent/runtime/agent_logging.h"
#include "quorvel/agent/this_device/this_device.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/log.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs joins from a real endpoint on loopback, with an address lookup that starts empty, a manual
// clock and a state folder of its own. No control plane stands behind the ids in the tickets, so a
// join ends either in a refusal of its ticket or in a failure to connect.
class JoinWithTicket : public ::testing::Test {
protected:
  JoinWithTicket() {
    auto config = transport::testing::loopback_config({});
    // The endpoint and the node share this lookup, so both see the same addresses.
    config.lookups = {lookup_};
    auto endpoint =
        transport::Endpoint::bind(io_.get_executor(), *key_->transport_key(), std::move(config));
    // EXPECT, because the ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    mesh::NodeRuntime runtime{io_.get_executor(), pool_.get_executor(), &clock_};
    node_.emplace(mesh::MeshNode{runtime, {}, std::move(*endpoint), lookup_});
  }

  // Closing is asynchronous, so it is driven to its end on io_ while the members still exist.
  ~JoinWithTicket() override {
    auto endpoint = node_->endpoint;
    transport::testing::run(io_, endpoint.close());
  }

  // Passes the agent's own JOIN_LIMIT, the value that the timeout test measures against.
  asio::awaitable<base::Result<JoinedMachine>> join(proto::JoinTicket ticket) {
    mesh::JoinDevice device{folder_.path(), *node_, key_, &keeper_files_pool()};
    return join_network_with_ticket(std::move(device), std::move(ticket), describe_this_device(),
                                    JOIN_LIMIT);
  }

  // Gives an id but no address; the timeout test adds one itself.
  proto::JoinTicket ticket(std::string key) const {
    proto::JoinTicket ticket;
    ticket.control = control_;
    ticket.key = std::move(key);
    return ticket;
  }

  // Lists the top level of the state folder. An empty list shows that a failed join left nothing
  // behind.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Declared before node_, which is built on its executor, and therefore destroyed after it.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  base::testing::TempFolder folder_;
  std::shared_ptr<const mesh::DeviceKey> key_ =
      std::make_shared<mesh::DeviceKey>(*mesh::DeviceKey::generate());
  // The id of a key made and dropped here: it passes as a valid id, but nobody answers for it.
  crypto::EndpointId control_ = mesh::DeviceKey::generate()->id();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  // Optional because the node needs an endpoint, which the constructor's body binds first.
  std::optional<mesh::MeshNode> node_;
};

TEST_F(JoinWithTicket, SignInTicketsAndABadControlPlaneIdAreRefusedBeforeAnyoneIsAsked) {
  // Not a point on the curve.
  crypto::EndpointId::Array not_a_point{};
  not_a_point[0] = 0x02;
  struct Case {
    const char* name;
    proto::JoinTicket ticket;
    // The failure's whole text, or its start when it ends in a cause.
    std::string refusal;
  };
  // The key is an ordinary one, so only the control plane id can be the reason for the refusal.
  proto::JoinTicket bad_control = ticket("qvk-0123");
  bad_control.control = crypto::EndpointId(not_a_point);
  // Space around a key is dropped before it is compared, and that includes U+2003, an em space
  // outside ASCII. The prefix `qvl-` is enough by itself, while the e-mail ticket has to match as
  // a whole.
  const std::vector<Case> cases = {
      {"e-mail sign-in, with space around it", ticket(" \tqvm-email\n"),
       std::string("this is a ticket for signing in with an email address: use `qv signin <email> "
                   "--service <ticket>`")},
      {"people's sign-in", ticket("qvl-3f2a"),
       "this is a sign-in ticket for people: use `qv login` (machines join with `qv key create "
       "--agent`)"},
      {"people's sign-in prefix alone", ticket("\u2003qvl-"),
       "this is a sign-in ticket for people: use `qv login` (machines join with `qv key create "
       "--agent`)"},
      {"a control plane id that is no key", bad_control,
       std::string(mesh::INVALID_CONTROL_PLANE_ID_TEXT) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = transport::testing::run(io_, join(c.ticket));
    // The run has to yield a result, and that result has to be an error.
    ASSERT_TRUE(joined && !*joined);
    EXPECT_TRUE(joined->error().chain_text().starts_with(c.refusal))
        << joined->error().chain_text();
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
}

// The near misses of both rules: qvm-emails goes on after the e-mail ticket's text, qvm-0123
// shares only its start, and qvl lacks the dash. With the plain qvk-0123 they must all get as far
// as connecting.
TEST_F(JoinWithTicket, KeysThatOnlyLookLikeSignInTicketsGoToTheControlPlane) {
  // The control plane has no address, so asking it fails at once, past the ticket's checks.
  for (const std::string key : {"qvm-emails", "qvm-0123", "qvl", "qvk-0123"}) {
    SCOPED_TRACE(key);
    auto joined = transport::testing::run(io_, join(ticket(key)));
    ASSERT_TRUE(joined && !*joined);
    // Compares the outermost message only; the cause below it is left open.
    EXPECT_EQ(joined->error().message(),
              fmt::format("connecting to the control plane {}", control_.to_string()))
        << joined->error().chain_text();
  }
}

TEST_F(JoinWithTicket, AControlPlaneThatDropsEveryPacketTimesOutAfterTheLimitAndLeavesNoFiles) {
  // Takes the datagrams and never reads them.
  asio::ip::udp::socket silent(io_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  proto::JoinTicket dropped = ticket("qvk-0123");
  // The socket was bound to port 0, so the port that the system picked is read back. The socket
  // stays open for the whole test: a closed port could answer with an ICMP error, and the join
  // would not be facing silence.
  dropped.control_addrs.direct = {fmt::format("127.0.0.1:{}", silent.local_endpoint().port())};
  const base::Clock::time_point start = clock_.now();
  // The limit passes in clock time, not real time. The clock moves in steps of 1 s, so the timeout
  // may be noticed up to one step late, which is why the bounds below are JOIN_LIMIT and
  // JOIN_LIMIT + 1s.
  auto joined = transport::testing::run_in_clock_time(io_, clock_, join(dropped), 1s, 60s);
  ASSERT_TRUE(joined && !*joined);
  EXPECT_EQ(joined->error().chain_text(),
            fmt::format("timed out connecting to the control plane {}", control_.to_string()));
  EXPECT_GE(clock_.now() - start, JOIN_LIMIT);
  EXPECT_LE(clock_.now() - start, JOIN_LIMIT + 1s);
  EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST(JoinedLines, TheNameIsEscapedAndAWaitingMachineIsToldWhoSaysYes) {
  JoinedMachine joined{"office\x1b[2J", {}};
  joined.device.name = "nas\n";
  joined.device.status = proto::DeviceStatus::Pending;
  EXPECT_EQ(joined_lines(joined, true),
            (std::vector<std::string>{
                "joined network office\\u{1b}[2J as nas\\n",
                "an admin has to say yes to this machine in the app, or with `qv approve nas\\n`",
                "start the agent with `quorveld --system run`, or keep it running with `quorveld "
                "--system service install` (restart a running agent to apply)"}));
  // An active machine needs no approval, so that line goes and two of the three remain.
  joined.device.status = proto::DeviceStatus::Active;
  EXPECT_EQ(joined_lines(joined, false).size(), 2u);
  EXPECT_EQ(joined_lines(joined, false)[1],
            "start the agent with `quorveld run`, or keep it running with `quorveld service "
            "install` (restart a running agent to apply)");
}

// Regression: the join's and the keeper's warnings had targets outside the agent's filter, so a
// join that checks the rules later and a reset the agent noticed said nothing.
TEST(AgentLogFilter, ShowsTheWarningsOfTheJoinAndOfTheRulesKeeper) {
  // Takes the real default filter and the targets' own constants, so renaming a target or
  // narrowing the filter shows up here.
  const auto filter = base::log::Filter::parse(AGENT_DEFAULT_LOG_FILTER);
  ASSERT_TRUE(filter) << filter.error().chain_text();
  for (std::string_view target : {mesh::JOIN_LOG_TARGET, mesh::KEEPER_LOG_TARGET}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(filter->allows(target, base::log::Level::Warn));
  }
}

} // namespace
} // namespace quorvel::agent
