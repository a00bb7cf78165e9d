// The agent's control-plane link against a running `quorvel_control run`: a machine that
// joined keeps its watch, applies what the control plane allows, reports its addresses and
// hands in its audit records, and stops when an admin removes it.

#include "control_plane_fixture.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/control_link/control_changes.h"
#include "quorvel/agent/control_link/control_link.h"
#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/control_link/run_as_file.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/halves/connection_halves.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvel::control::e2e {
namespace {

class ControlLinkTest : public MembersTest {
protected:
  void TearDown() override {
    stop_link();
    MembersTest::TearDown();
  }

  // Starts the link of `machine`, which joined as "nas".
  void start_link(Member& machine) {
    trust_ = agent::new_trust({});
    audit_ = agent::open_audit_log(machine.state / agent::AUDIT_LOG_FILE, *machine.key,
                                   base::SystemClock::instance())
                 .value();
    agent::ControlLinkSetup setup{
        .relays = {},
        .node = machine.node,
        .control = machine.control,
        .state_folder = machine.state,
        .trust = trust_,
        .audit = audit_,
        .keeper = machine.keeper,
        .accounts = nullptr,
        .info = device_info("nas"),
        .relays_changed = [this] { relays_changed_ = true; },
        .probe_start = [](std::vector<std::string>, std::shared_ptr<agent::ProbeAnswer>) {},
    };
    asio::co_spawn(io_, agent::run_control_link(std::move(setup)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr, base::Result<void> ended) {
                         link_ended_ = ended.has_value();
                         link_running_ = false;
                       }));
    link_running_ = true;
  }

  void stop_link() {
    if (link_running_) {
      stop_.emit(asio::cancellation_type::terminal);
      eventually([this] { return !link_running_; });
    }
  }

  // Runs the io_context in short steps until `holds` does, for at most ten seconds.
  bool eventually(const std::function<bool()>& holds) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (holds()) {
        return true;
      }
      run(pause_a_little());
    }
    return holds();
  }

  static asio::awaitable<void> pause_a_little() {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // The sequence number of the newest record that the control plane keeps of "nas".
  std::uint64_t newest_record_seq(TestDevice& admin) {
    Request query{Request::QueryAudit{{.source = std::string("nas"), .limit = 1}}};
    const Reply reply = ask(admin, std::move(query));
    const auto* audit = std::get_if<Reply::Audit>(&reply.value);
    if (audit == nullptr || audit->page.entries.empty()) {
      return 0;
    }
    return audit->page.entries.front().signed_record.record.seq;
  }

  std::shared_ptr<agent::Trust> trust_;
  std::shared_ptr<agent::Audit> audit_;
  asio::cancellation_signal stop_;
  bool link_running_ = false;
  bool link_ended_ = false;
  bool relays_changed_ = false;
};

TEST_F(ControlLinkTest, AMachineFollowsItsControlPlaneUntilAnAdminRemovesIt) {
  const proto::DeviceInfo laptop_info = device_info("laptop");
  TestDevice* admin = network_with_admin_laptop("lnk", laptop_info);
  ASSERT_NE(admin, nullptr);
  std::optional<TestWatch> admin_watch = watching(*admin, laptop_info, false);
  ASSERT_TRUE(admin_watch);

  const std::optional<std::string> machine_ticket = command({"key", "create", "lnk", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);
  start_link(*machine);
  // Written before the link's first watch: the control plane's cursor asks for them all.
  for (int i = 0; i < 600; ++i) {
    audit_->append(std::nullopt, proto::AuditEvent{proto::AuditEvent::Revoked{0}});
  }

  // The first Fleet: the admin's laptop may use the machine, and the cache says so too.
  ASSERT_TRUE(eventually([&] { return trust_->peer_permissions(admin->id()).bits != 0; }));
  const agent::ControlPeers cached = agent::read_control_peers_file(machine->state);
  ASSERT_TRUE(cached.permissions.contains(admin->id()));
  EXPECT_EQ(cached.permissions.at(admin->id()), trust_->peer_permissions(admin->id()).bits);
  EXPECT_TRUE(std::filesystem::exists(machine->state / agent::RUN_AS_FILE_NAME));

  // Its addresses reach the admin's view.
  ASSERT_TRUE(fleet_showing(*admin_watch, [](const Event::Fleet& shown) {
    return std::ranges::any_of(shown.devices, [](const proto::Device& device) {
      return device.name == "nas" && !device.addrs.direct.empty();
    });
  }));

  // All 600 records arrive, in batches after the cursor.
  ASSERT_TRUE(eventually([&] { return newest_record_seq(*admin) == 600; }));

  // Removed by the admin: every grant and cached file goes, and without signed rules listing
  // the machine the link ends. The removal is applied off the event loop, the trust marked
  // removed before the grants and files go; the link ends once all of it is done.
  const Reply removed = ask(*admin, Request{Request::RemoveDevice{"nas"}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value));
  ASSERT_TRUE(eventually([this] { return !link_running_; }));
  EXPECT_TRUE(link_ended_);
  EXPECT_TRUE(trust_->is_removed());
  EXPECT_EQ(trust_->peer_permissions(admin->id()).bits, 0);
  EXPECT_FALSE(std::filesystem::exists(machine->state / agent::CONTROL_PEERS_FILE_NAME));
  EXPECT_FALSE(std::filesystem::exists(machine->state / agent::RUN_AS_FILE_NAME));
  EXPECT_FALSE(relays_changed_);
}

TEST_F(ControlLinkTest, AMachineReportsItsConnectionsWhileTheNetworkWantsThem) {
  TestDevice* admin = network_with_admin_laptop("map");
  ASSERT_NE(admin, nullptr);
  const Reply reporting = ask(*admin, Request{Request::ChangeSettings{{.reports = true}}});
  ASSERT_TRUE(std::holds_alternative<Reply::Settings>(reporting.value)) << describe(reporting);
  const std::optional<std::string> machine_ticket = command({"key", "create", "map", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);
  start_link(*machine);

  // The link's own connection is one of the machine's connections: its half, as the machine
  // reported it, reaches the admin's connection map.
  const proto::MapDeviceKind control_plane{proto::MapDeviceKind::Control{}};
  const auto reported = [&]() -> std::optional<proto::KeptHalf> {
    const Reply map = ask(*admin, Request{Request::ConnectionMap{}});
    if (!std::holds_alternative<Reply::ConnectionMap>(map.value)) {
      ADD_FAILURE() << describe(map);
      return std::nullopt;
    }
    for (const proto::MapConnection& connection :
         std::get<Reply::ConnectionMap>(map.value).map.connections) {
      if (connection.a == machine->node.endpoint.id() && connection.b == control_plane) {
        return connection.from_a;
      }
    }
    return std::nullopt;
  };
  std::optional<proto::KeptHalf> half;
  // An admin's requests draw on a budget of 20 a second: the map is asked for ten times a second.
  auto next_question = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    if (std::chrono::steady_clock::now() < next_question) {
      return false;
    }
    next_question = std::chrono::steady_clock::now() + 100ms;
    return (half = reported()).has_value();
  }));
  EXPECT_EQ(half->half.other, control_plane);
  EXPECT_EQ(half->half.state, proto::HalfState::Open);

  // Switched off, the machine stops reporting: the registry no longer wants halves.
  auto halves = mesh::get_shared_connection_map(machine->node);
  EXPECT_TRUE(halves->reporting());
  const Reply quiet = ask(*admin, Request{Request::ChangeSettings{{.reports = false}}});
  ASSERT_TRUE(std::holds_alternative<Reply::Settings>(quiet.value)) << describe(quiet);
  EXPECT_TRUE(eventually([&] { return !halves->reporting(); }));
}

TEST_F(ControlLinkTest, NewRelaysOfTheNetworkEndTheLinkForANewPass) {
  TestDevice* admin = network_with_admin_laptop("hop");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> machine_ticket = command({"key", "create", "hop", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);
  start_link(*machine);
  ASSERT_TRUE(eventually([&] { return trust_->peer_permissions(admin->id()).bits != 0; }));
  EXPECT_FALSE(relays_changed_);

  // The same relay by another name is another relay list.
  const std::string own_relay = fmt::format("http://localhost:{}", plane_->relay_port);
  const Reply set = ask(*admin, Request{Request::SetRelays{{own_relay}, false, true}});
  ASSERT_TRUE(std::holds_alternative<Reply::Relays>(set.value)) << describe(set);
  ASSERT_TRUE(eventually([this] { return !link_running_; }));
  EXPECT_TRUE(link_ended_);
  EXPECT_TRUE(relays_changed_);
  auto membership = mesh::load_control_toml(machine->state).value();
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->relays, (std::vector<std::string>{own_relay}));
  // Nothing was taken away on the way.
  EXPECT_FALSE(trust_->is_removed());
  EXPECT_NE(trust_->peer_permissions(admin->id()).bits, 0);
}

TEST_F(ControlLinkTest, AMachineTheControlPlaneNoLongerKnowsDropsItsGrantsAndStops) {
  TestDevice* admin = network_with_admin_laptop("gone");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> machine_ticket = command({"key", "create", "gone", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);
  // Removed while its agent was not running; what it cached then is still there.
  const Reply removed = ask(*admin, Request{Request::RemoveDevice{"nas"}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value)) << describe(removed);
  ASSERT_TRUE(agent::save_control_peers_file(machine->state, {{admin->id(), 0x7f}}, {}));

  start_link(*machine);
  ASSERT_TRUE(eventually([this] { return !link_running_; }));
  EXPECT_TRUE(link_ended_);
  EXPECT_TRUE(trust_->is_removed());
  EXPECT_FALSE(std::filesystem::exists(machine->state / agent::CONTROL_PEERS_FILE_NAME));
  EXPECT_FALSE(relays_changed_);
}

} // namespace
} // namespace quorvel::control::e2e
