#include "quorvel/sys/tray_indicator.h"

#include "quorvel/base/testing/scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvel::sys {
namespace {

// Without a session bus nothing can show the item: the indicator says so and makes nothing.
TEST(TrayIndicator, WithoutATrayHostItFailsWithNoTray) {
  base::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  base::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  std::promise<void> settled;
  bool chosen = false;
  const std::vector<TrayEntry> entries{
      {TrayEntry::Kind::Action, "Open Quorvel", "open", false, {}}};
  auto tray = TrayIndicator::start(
      DesktopLoop::start(), entries, {"/nonexistent", "quorvel-connected", "Quorvel"},
      [&](std::string) { chosen = true; }, [&] { settled.set_value(); });
  ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(tray->status(), TrayIndicator::Status::Failed);
  EXPECT_EQ(tray->failure(), "no tray on this desktop");
  // An update of a tray that failed does nothing.
  tray->update(entries, {"/nonexistent", "quorvel-offline", "Quorvel"}, true);
  tray.reset();
  EXPECT_FALSE(chosen);
}

} // namespace
} // namespace quorvel::sys
