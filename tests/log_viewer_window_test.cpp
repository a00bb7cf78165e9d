// The log viewer in the app's real window: a machine card's Logs opens the last lines of a real
// agent's log, Clear asks before it empties them, and the Machines header opens this app's own
// two logs on this computer. Pictures are saved as updates-<state>.png.

#include "admin_window_fixture.h"

#include <fstream>

namespace quorvel::control::e2e {
namespace {

class LogViewerTest : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    picture_prefix_ = "updates";
  }

  static void append_line(const std::filesystem::path& log, std::string_view line) {
    std::filesystem::create_directories(log.parent_path());
    std::ofstream file(log, std::ios::app);
    file << line << '\n';
  }
};

TEST_F(LogViewerTest, AMachinesLogsAndThisAppsOwnShowInTheViewerAndClearAfterAQuestion) {
  ASSERT_TRUE(admin_app_on_new_network("logs", desktop::Page::Machines));
  Machine* machine = serving_machine("logs", "nas");
  ASSERT_NE(machine, nullptr);
  append_line(machine->state / "logs" / "agent.log", "the last words of the test");
  ASSERT_TRUE(shows("nas")) << texts_text();

  ASSERT_TRUE(click_icon_noted("Logs"));
  ASSERT_TRUE(shows("Logs of nas")) << texts_text();
  EXPECT_TRUE(shows("the last words of the test")) << texts_text();
  save_picture("logs-remote");

  // Clear asks first; the yes empties the machine's logs and says so.
  ASSERT_TRUE(click("Clear")) << labels_text();
  EXPECT_TRUE(shows("Clear Quorvel's logs on nas? This cannot be undone.")) << texts_text();
  ASSERT_TRUE(click("Yes, clear them")) << labels_text();
  EXPECT_TRUE(shows("logs of nas cleared")) << texts_text();
  ASSERT_TRUE(click("Load again")) << labels_text();
  EXPECT_TRUE(stops_showing("the last words of the test")) << texts_text();
  ASSERT_TRUE(click("Close")) << labels_text();
  EXPECT_TRUE(stops_showing("Logs of nas")) << texts_text();

  // This app's logs: the current one, the newest first, and the older one beside it (the
  // window program writes no log of its own, so the test writes both).
  append_line(laptop_->state / "logs" / "app.old.log", "a line of the app's run before");
  append_line(laptop_->state / "logs" / "app.log", "a line of the app's run now");
  ASSERT_TRUE(click_right_of("Add machine"));
  ASSERT_TRUE(shows("Logs of this computer")) << texts_text();
  EXPECT_TRUE(shows("a line of the app's run now")) << texts_text();
  ASSERT_TRUE(click_text("app (older)"));
  EXPECT_TRUE(shows("a line of the app's run before")) << texts_text();
  save_picture("logs-this-app");
  ASSERT_TRUE(click("Close")) << labels_text();
  EXPECT_TRUE(stops_showing("Logs of this computer")) << texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
