// The Updates page in the app's real window as an admin's device uses it against a running
// `quorvel_control run` and a machine's running agent: the network's update channel changed in
// the window and read by a second admin's device, the machine's row with the version its agent
// reports, and What's new opened from the page with the releases this build carries.

#include "admin_window_fixture.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/versions/update_plan.h"
#include "quorvel/mesh/versions/version_client.h"

#include <string>

namespace quorvel::control::e2e {
namespace {

// This app's own update, as the second device's version questions answer about it.
class QuietApp final : public mesh::OwnUpdates {
public:
  std::string version_text() const override { return "0.5.0-beta (build 314)"; }
  std::uint64_t build() const override { return 314; }
  proto::UpdateStatus status() const override { return {proto::UpdateStatus::Newest{}}; }
  void request_update_now() override {}
};

class NetworkUpdatesWindow : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("network-pages");
  }

  // The network's channel as `member` reads it from the control plane.
  std::optional<proto::UpdateChannel> channel_read_by(Member& member) {
    const mesh::RulesAsker asker = member.asker();
    auto settings = run(mesh::change_network_settings(
        mesh::ControlTarget{asker.node, asker.control, 20s}, proto::SettingsChange{}));
    if (!settings) {
      ADD_FAILURE() << settings.error().chain_text();
      return std::nullopt;
    }
    return settings->update_channel;
  }

  // The version the machine's agent gives, as the update plan asked of `member` reads it.
  std::optional<std::string> machine_version(Member& member, const Machine& machine) {
    mesh::VersionClientCache cache;
    const std::shared_ptr<const mesh::VersionClient> client =
        mesh::get_version_client(cache, member.asker(), std::make_shared<QuietApp>());
    const std::string key = machine.id.to_string();
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto plan = run(mesh::plan_device_updates(client, std::nullopt));
      if (plan) {
        for (const mesh::DeviceUpdateRow& row : plan->rows) {
          if (row.key == key && !row.error && !row.version.empty()) {
            return row.version;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

TEST_F(NetworkUpdatesWindow, TheChannelChangedHereIsReadElsewhereAndRowsShowTheVersion) {
  ASSERT_TRUE(admin_app_on_new_network("window-updates", desktop::Page::Updates));
  Machine* nas = serving_machine("window-updates", "nas");
  ASSERT_NE(nas, nullptr);
  const std::optional<std::string> admin_key =
      command({"key", "create", "window-updates", "--admin"});
  ASSERT_TRUE(admin_key);
  Member* desk = joined(*admin_key, "ada-desk");
  ASSERT_NE(desk, nullptr);

  ASSERT_TRUE(ada_.shows("Machines and apps")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("is not in this build yet")) << ada_.texts_text();
  ASSERT_EQ(channel_read_by(*desk), proto::UpdateChannel::Dev);

  // The machine's row, asked again until its agent answered with its version.
  const std::optional<std::string> version = machine_version(*desk, *nas);
  ASSERT_TRUE(version);
  bool shown = false;
  for (int look = 0; look < 10 && !shown; ++look) {
    ASSERT_TRUE(ada_.click("Look again")) << ada_.labels_text();
    shown = ada_.shows(*version);
  }
  EXPECT_TRUE(shown) << *version << "\n" << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("nas"));

  // The channel chosen in the window is the one the second admin's device reads.
  ASSERT_TRUE(ada_.click("Dev")) << ada_.labels_text();
  ASSERT_TRUE(ada_.click("Stable")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Devices of the network install builds from the Stable channel"))
      << ada_.texts_text();
  EXPECT_EQ(channel_read_by(*desk), proto::UpdateChannel::Stable);
  ada_.save_picture("updates");

  // What's new, from the page's header, at the newest release this build carries.
  ASSERT_TRUE(ada_.click("What's new")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("0.5.0-beta \u00b7 build 312")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("0.1 Alpha")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("0.1 Alpha")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("A private network of your own machines, run from your own control "
                         "server."))
      << ada_.texts_text();
  ada_.save_picture("whats-new");
  ASSERT_TRUE(ada_.click("Close"));
  EXPECT_TRUE(ada_.stops_showing("0.1 Alpha"));
}

} // namespace
} // namespace quorvel::control::e2e
