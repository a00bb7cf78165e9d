/*
 * Drives a DesktopNotifier against a notification daemon on a private session bus and checks what
 * reaches the user: the call on the bus, the picture on disk, the reported error and the reaction
 * to a click. Outcomes arrive through callbacks, so each step posts a notice and then polls with
 * wait_until before it looks at counts, logs or files. The first test is one long sequence over a
 * single notifier, and its later counts build on the earlier steps. The second starts no bus and
 * expects the missing data folder as the reported error.
 */
#include "quorvel/desktop/notify/desktop_notifier.h"

#include "quorvel/desktop/testing/test_desktop.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::desktop::desktop_notifier_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a missing picture fails the comparison instead
// of throwing. The stream-buffer iterators keep whitespace, which formatted reading would skip.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

base::Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DesktopNotifier, ShowsThroughTheSessionsDaemonAndAClickBringsTheMachinesPage) {
  if (!testing::notification_daemon_available()) {
    GTEST_SKIP() << "python3-dbusmock is not installed";
  }
  testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Set before the notifier exists, so that a session-bus connection made from here on goes to the
  // private bus and not to the desktop the test runs on.
  const base::testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  const base::testing::TempFolder data;
  const fs::path picture = data.path() / "Quorvel" / "notification.png";

  // The callbacks capture these locals by reference. They are declared before the notifier because
  // locals are destroyed in reverse order, so the notifier goes first.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> machines_shown = 0;
  const base::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  DesktopNotifier notifier({.loop = sys::DesktopLoop::start(),
                            .picture = png,
                            .picture_path = picture,
                            .show_machines = [&] { ++machines_shown; },
                            .failed =
                                [&](const base::Error& failure) {
                                  const std::lock_guard lock(mutex);
                                  failures.push_back(failure.chain_text());
                                }});
  // Takes the same lock as the failed callback, which may run on another thread while wait_until
  // polls here.
  auto failure_count = [&] {
    const std::lock_guard lock(mutex);
    return failures.size();
  };

  // Nothing answers on the bus yet: one failure, and the picture is in place.
  notifier.notify_desktop({"desk is offline", ""});
  ASSERT_TRUE(testing::wait_until([&] { return failure_count() == 1; }));
  EXPECT_TRUE(failures[0].starts_with("the desktop did not show it: ")) << failures[0];
  EXPECT_EQ(read_bytes(picture), png);

  ASSERT_TRUE(bus.start_notification_daemon());
  // A deleted picture is written again; the calls carry the app's name, the texts and the hint.
  fs::remove(picture);
  notifier.notify_desktop({"desk is offline", "It was last seen a minute ago."});
  notifier.notify_desktop({"desk is back", ""});
  // Both calls must be in before the log is read. A failure count still at 1 then shows that a
  // notifier created before the daemon works once the daemon is there, without being rebuilt.
  ASSERT_TRUE(testing::wait_until([&] { return bus.notify_calls().size() == 2; }))
      << bus.notification_log();
  EXPECT_EQ(failure_count(), 1u);
  EXPECT_EQ(read_bytes(picture), png);
  const auto calls = bus.notify_calls();
  // The 0 after the app's name is the id of a notification to replace; 0 asks for a new one, so
  // the second notice does not overwrite the first.
  EXPECT_NE(calls[0].find("Notify \"Quorvel\" 0 \"" + picture.string() +
                          "\" \"desk is offline\" \"It was last seen a minute ago.\""),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find("\"desk is back\" \"\""), std::string::npos) << calls[1];
  for (const std::string& call : calls) {
    EXPECT_NE(call.find("\"desktop-entry\": \"quorvel\""), std::string::npos) << call;
    // By the notification convention, the action keyed "default" is what a click on the
    // notification itself invokes, and the click at the end of this test relies on it.
    EXPECT_NE(call.find("[\"default\""), std::string::npos) << call;
  }

  // A damaged picture is left alone.
  std::ofstream(picture) << "not a picture";
  // The notice still goes out as the third call while the file keeps its text. With the removal
  // above, this fixes the rule: the picture is written when it is missing, not when its content
  // differs.
  notifier.notify_desktop({"desk is offline", ""});
  ASSERT_TRUE(testing::wait_until([&] { return bus.notify_calls().size() == 3; }));
  EXPECT_EQ(read_text(picture), "not a picture");

  // show_machines may run on another thread, hence the atomic counter and a wait rather than a
  // direct check.
  ASSERT_TRUE(bus.click_notification(2));
  EXPECT_TRUE(testing::wait_until([&] { return machines_shown == 1; }));
}

TEST(DesktopNotifier, WithoutADataFolderThereIsNoNotification) {
  // Both variables have to go: the data folder comes from XDG_DATA_HOME, and with HOME still set
  // the usual fallback below it could form a path.
  const base::testing::ScopedEnv data("XDG_DATA_HOME", nullptr);
  const base::testing::ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(notification_picture_path());
  std::atomic<bool> failed = false;
  std::string text;
  DesktopNotifier notifier({.loop = sys::DesktopLoop::start(),
                            .picture = {},
                            .picture_path = std::nullopt,
                            .show_machines = {},
                            .failed = [&](const base::Error& failure) {
                              // The text is stored before the flag. The test thread reads it only
                              // after it has seen the atomic flag, which makes the finished string
                              // visible to it; in the other order it could read a string still
                              // being written.
                              text = failure.chain_text();
                              failed = true;
                            }});
  notifier.notify_desktop({"desk is offline", ""});
  ASSERT_TRUE(testing::wait_until([&] { return failed.load(); }));
  EXPECT_EQ(text, "no local data directory");
}

} // namespace
} // namespace quorvel::desktop::desktop_notifier_test
