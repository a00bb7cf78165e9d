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
    ada_.name_pictures_after("updates");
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
  ASSERT_TRUE(ada_.shows("nas")) << ada_.texts_text();

  ASSERT_TRUE(ada_.click_icon_noted("Logs"));
  ASSERT_TRUE(ada_.shows("Logs of nas")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("the last words of the test")) << ada_.texts_text();
  ada_.save_picture("logs-remote");

  // Clear asks first; the yes empties the machine's logs and says so.
  ASSERT_TRUE(ada_.click("Clear")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("Clear Quorvel's logs on nas? This cannot be undone."))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Yes, clear them")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("logs of nas cleared")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Load again")) << ada_.labels_text();
  EXPECT_TRUE(ada_.stops_showing("the last words of the test")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Close")) << ada_.labels_text();
  EXPECT_TRUE(ada_.stops_showing("Logs of nas")) << ada_.texts_text();

  // This app's logs: the current one, the newest first, and the older one beside it (the
  // window program writes no log of its own, so the test writes both).
  append_line(laptop_->state / "logs" / "app.old.log", "a line of the app's run before");
  append_line(laptop_->state / "logs" / "app.log", "a line of the app's run now");
  ASSERT_TRUE(ada_.click_right_of("Add machine"));
  ASSERT_TRUE(ada_.shows("Logs of this computer")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("a line of the app's run now")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("app (older)"));
  EXPECT_TRUE(ada_.shows("a line of the app's run before")) << ada_.texts_text();
  ada_.save_picture("logs-this-app");
  ASSERT_TRUE(ada_.click("Close")) << ada_.labels_text();
  EXPECT_TRUE(ada_.stops_showing("Logs of this computer")) << ada_.texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
