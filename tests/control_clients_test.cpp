// The device's own control-plane clients (one request per connection, the administration
// requests) against a running `quorvel_control run`, each device on a node of its own.

#include "control_plane_fixture.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/watch_stream.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include <boost/asio/thread_pool.hpp>

namespace quorvel::control::e2e {
namespace {

class ControlClientsTest : public MembersTest {};

TEST_F(ControlClientsTest, AnAdminDeviceRunsEveryAdministrationRequest) {
  const std::optional<std::string> ticket =
      command({"network", "create", "admin-requests", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  Member* admin = joined(*ticket, "laptop");
  ASSERT_NE(admin, nullptr);

  // Settings, all of them known to this control plane.
  proto::SettingsChange change{.approve_devices = true,
                               .max_device_age_secs = 86400,
                               .keep_activity_days = 30,
                               .reports = true,
                               .reports_log = true,
                               .map_size = 50,
                               .update_channel = proto::UpdateChannel::Stable};
  auto settings = run(mesh::change_network_settings(admin->target(), change));
  ASSERT_TRUE(settings) << settings.error().chain_text();
  EXPECT_EQ(*settings, (mesh::NetworkSettings{true, 86400, 30, proto::Reports{true, true}, 50,
                                              proto::UpdateChannel::Stable}));
  auto channel = run(mesh::change_update_channel(admin->target(), proto::UpdateChannel::Dev));
  ASSERT_TRUE(channel) << channel.error().chain_text();
  EXPECT_EQ(*channel, proto::UpdateChannel::Dev);

  // The activity log holds the control plane's record of the join.
  auto page = run(mesh::query_control_audit_page(
      admin->target(), proto::AuditQuery{.source = std::string(CONTROL_SOURCE), .limit = 10}));
  ASSERT_TRUE(page) << page.error().chain_text();
  EXPECT_FALSE(page->entries.empty());

  // A join key with a ticket that names this control plane.
  auto key = run(mesh::ask_control_for_join_key(
      admin->target(), Request::CreateJoinKey{proto::DeviceKind::Agent, proto::MemberRole::Member,
                                              false, 600, std::nullopt}));
  ASSERT_TRUE(key) << key.error().chain_text();
  EXPECT_FALSE(key->key.empty());
  ASSERT_TRUE(key->ticket);
  auto made = mesh::decode_join_ticket(*key->ticket);
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->control, admin->control.id);
  EXPECT_EQ(made->key, key->key);

  // Relays: read, then taken back to the control plane's (an empty list).
  auto relays = run(mesh::get_or_set_network_relays(admin->target(), std::nullopt));
  ASSERT_TRUE(relays) << relays.error().chain_text();
  EXPECT_TRUE(relays->relays.empty());
  auto cleared = run(mesh::get_or_set_network_relays(admin->target(), Request::SetRelays{}));
  ASSERT_TRUE(cleared) << cleared.error().chain_text();
  EXPECT_TRUE(cleared->relays.empty());

  // Company sign-in: none, and turning it off keeps it so.
  auto sign_in = run(mesh::ask_sign_in_settings(admin->target()));
  ASSERT_TRUE(sign_in) << sign_in.error().chain_text();
  EXPECT_FALSE(*sign_in);
  auto off = run(mesh::set_sign_in_settings(admin->target(), std::nullopt));
  ASSERT_TRUE(off) << off.error().chain_text();
  EXPECT_FALSE(*off);

  // The connection map follows the settings above.
  auto map = run(mesh::ask_connection_map(admin->target()));
  ASSERT_TRUE(map) << map.error().chain_text();
  EXPECT_EQ(map->map_size, 50u);
  EXPECT_TRUE(std::ranges::any_of(
      map->devices, [&](const proto::MapDevice& device) { return device.id == admin->device.id; }));
}

TEST_F(ControlClientsTest, AMachinesRequestIsRefusedInTheControlPlanesOwnWords) {
  const std::optional<std::string> admin_ticket =
      command({"network", "create", "refusals", "--admin", "ada@example.com"});
  ASSERT_TRUE(admin_ticket);
  const std::optional<std::string> machine_ticket =
      command({"key", "create", "refusals", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);

  auto settings = run(mesh::change_network_settings(machine->target(), {.approve_devices = true}));
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().chain_text(), proto::ONLY_ADMIN_DEVICES);
  EXPECT_EQ(mesh::control_refusal_code(settings.error()), proto::ControlErrorCode::Forbidden);
}

TEST_F(ControlClientsTest, TheWatchTurnsSnapshotsAndRulesChangesIntoEvents) {
  Member* admin = joined_network_with_admin_laptop("watched");
  ASSERT_NE(admin, nullptr);
  const std::shared_ptr<mesh::RulesKeeper>& keeper = admin->keeper;
  mesh::NetworkViewState view(keeper, admin->device.id, nullptr);
  auto changes = keeper->subscribe(io_.get_executor());
  auto watch = run(open_watch(*admin, device_info("laptop")));
  ASSERT_TRUE(watch) << watch.error().chain_text();

  auto next = [&]() {
    return run(mesh::next_watch_event(watch->queue, watch->connection, view, changes,
                                      base::SystemClock::instance(),
                                      base::SystemClock::instance().now() + PROGRAM_LIMIT));
  };
  // A machine joins: the next snapshot lists it, merged for the views.
  const std::optional<std::string> machine_ticket =
      command({"key", "create", "watched", "--agent"});
  ASSERT_TRUE(machine_ticket);
  ASSERT_NE(joined(*machine_ticket, "nas"), nullptr);
  bool listed = false;
  while (!listed) {
    auto event = next();
    ASSERT_TRUE(event && *event) << (event ? "no event in time" : event.error().chain_text());
    if (const auto* fleet = std::get_if<Event::Fleet>(&(*event)->value)) {
      listed = std::ranges::any_of(
          fleet->devices, [](const proto::Device& device) { return device.name == "nas"; });
    }
  }
  ASSERT_NE(view.latest_snapshot(), nullptr);

  // A change of the rules gives the kept snapshot again, without a frame.
  keeper->signal_change();
  auto again = next();
  ASSERT_TRUE(again && *again) << (again ? "no event in time" : again.error().chain_text());
  ASSERT_TRUE(std::holds_alternative<Event::Fleet>((*again)->value));
  EXPECT_EQ(std::get<Event::Fleet>((*again)->value).network, "watched");

  // A closed connection ends the watch, naming why.
  watch->connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  auto ended = next();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().chain_text().starts_with("control plane closed the connection: "))
      << ended.error().chain_text();
}

} // namespace
} // namespace quorvel::control::e2e
