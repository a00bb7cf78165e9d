// The Updates page in the app's real window as an admin's device uses it against a running
// `quorvel_control run` and a machine's running agent: the network's update channel changed in
// the window and read by a second admin's device, the machine's row with the version its agent
// reports, and What's new opened from the page with the releases this build carries.

#include "admin_window_fixture.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/versions/update_plan.h"
#include "quorvel/mesh/versions/version_client.h"

#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

  // Whether the last frame painted `name` and `version` on one line, as a device's row does.
  bool painted_on_one_line(std::string_view name, std::string_view version) {
    struct Line {
      int top = 0;
      int bottom = 0;
    };
    std::vector<Line> names;
    std::vector<Line> versions;
    std::istringstream lines(ada_.texts_text());
    for (std::string line; std::getline(lines, line);) {
      int min_x = 0;
      int max_x = 0;
      Line painted;
      std::string text;
      std::istringstream fields(line);
      fields >> min_x >> painted.top >> max_x >> painted.bottom;
      std::getline(fields >> std::ws, text);
      if (text == name) {
        names.push_back(painted);
      } else if (text == version) {
        versions.push_back(painted);
      }
    }
    for (const Line& a : names) {
      for (const Line& b : versions) {
        if (a.top < b.bottom && b.top < a.bottom) {
          return true;
        }
      }
    }
    return false;
  }

  // A click in the middle of a painted text that reads `text` whole, such as an entry of an open
  // list whose words also begin a longer text elsewhere.
  bool click_painted_exactly(std::string_view text) {
    for (int look = 0; look < 100; ++look) {
      std::istringstream lines(ada_.texts_text());
      for (std::string line; std::getline(lines, line);) {
        int min_x = 0;
        int min_y = 0;
        int max_x = 0;
        int max_y = 0;
        std::string painted;
        std::istringstream fields(line);
        fields >> min_x >> min_y >> max_x >> max_y;
        std::getline(fields >> std::ws, painted);
        if (painted == text) {
          return ada_.click_at((min_x + max_x) / 2, (min_y + max_y) / 2);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "nothing reads " << text << "; the window has:\n" << ada_.texts_text();
    return false;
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
  const std::optional<proto::UpdateChannel> before = channel_read_by(*desk);
  ASSERT_TRUE(before);
  const bool was_stable = *before == proto::UpdateChannel::Stable;

  // The machine's row, asked again until its agent answered with its version.
  const std::optional<std::string> version = machine_version(*desk, *nas);
  ASSERT_TRUE(version);
  bool shown = false;
  for (int look = 0; look < 10 && !shown; ++look) {
    ASSERT_TRUE(ada_.click("Look again")) << ada_.labels_text();
    for (int wait = 0; wait < 100 && !shown; ++wait) {
      shown = painted_on_one_line("nas", *version);
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(shown) << *version << "\n" << ada_.texts_text();

  // The channel chosen in the window is the one the second admin's device reads.
  const std::string shown_channel = was_stable ? "Stable" : "Dev";
  const std::string other_channel = was_stable ? "Dev" : "Stable";
  // The chooser reads the channel in force; its list offers both.
  ASSERT_TRUE(ada_.shows(shown_channel)) << ada_.texts_text();
  ASSERT_TRUE(click_painted_exactly(shown_channel));
  // The open list paints the other channel as an entry of its own.
  bool picked = false;
  for (int look = 0; look < 100 && !picked; ++look) {
    std::this_thread::sleep_for(50ms);
    const std::string texts = ada_.texts_text();
    std::size_t count = 0;
    for (std::size_t at = texts.find(" " + other_channel + "\n"); at != std::string::npos;
         at = texts.find(" " + other_channel + "\n", at + 1)) {
      ++count;
    }
    picked = count > 0;
  }
  ASSERT_TRUE(picked) << ada_.texts_text();
  ASSERT_TRUE(click_painted_exactly(other_channel));
  ASSERT_TRUE(
      ada_.shows("Devices of the network install builds from the " + other_channel + " channel"))
      << ada_.texts_text();
  EXPECT_EQ(channel_read_by(*desk),
            was_stable ? proto::UpdateChannel::Dev : proto::UpdateChannel::Stable);
  ada_.save_picture("updates");

  // What's new, from the page's header, at the newest release this build carries.
  ASSERT_TRUE(ada_.click("What's new")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("0.5.0-beta \u00b7 build 312")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("0.1 Alpha")) << ada_.texts_text();
  ASSERT_TRUE(click_painted_exactly("0.1 Alpha"));
  EXPECT_TRUE(ada_.shows("A private network of your own machines, run from your own control "
                         "server."))
      << ada_.texts_text();
  ada_.save_picture("whats-new");
  ASSERT_TRUE(ada_.click("Close"));
  EXPECT_TRUE(ada_.stops_showing("0.1 Alpha"));
}

} // namespace
} // namespace quorvel::control::e2e
