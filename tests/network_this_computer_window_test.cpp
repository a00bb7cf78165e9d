// The Network page's This computer tab in the app's real window as an admin's device uses it:
// every section drawn, and the private network card as this computer has it: first without a
// network helper beside the app, then, as root in a mount namespace of its own, with a helper
// that cannot set the service up, so that the person's switch asks it and shows its failure.

#include "admin_window_fixture.h"

#include "quorvel/base/testing/text_file.h"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvel::control::e2e {
namespace {

class ThisComputerTabWindow : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("network-pages");
  }
};

TEST_F(ThisComputerTabWindow, DrawsEverySectionAndThePrivateNetworkAsThisComputerHasIt) {
  ASSERT_TRUE(admin_app_on_new_network("window-this-computer", desktop::Page::Network));
  ASSERT_TRUE(ada_.shows("This computer")) << ada_.texts_text();
  for (const std::string_view title : {"Remote access", "Private network", "SSH", "Membership"}) {
    EXPECT_TRUE(ada_.shows(title)) << title;
  }
  ASSERT_TRUE(ada_.shows(
      "The network service (quorvel_net) is missing. Install Quorvel with its setup to get it."))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("This device is in window-this-computer.")) << ada_.texts_text();
  EXPECT_EQ(ada_.texts_text().find("is not in this build yet"), std::string::npos)
      << ada_.texts_text();
  ada_.save_picture("this-computer");
}

// A network helper that fails as a broken installation does.
constexpr const char* FAILING_HELPER = R"sh(#!/bin/sh
echo "$@" >> "$(dirname "$0")/asked"
exit 3
)sh";

// Fresh /run (no network service, no update helper) and no unit files, so nothing of this
// computer's own services is seen or changed.
constexpr const char* NO_SERVICES_HERE = R"sh(set -e
mount -t tmpfs -o mode=0755 quorvel-test-run /run
mkdir -p /etc/systemd/system
mount -t tmpfs -o mode=0755 quorvel-test-units /etc/systemd/system
exec "$@"
)sh";

class PrivateNetworkWindow : public ThisComputerTabWindow {
protected:
  void SetUp() override {
    ThisComputerTabWindow::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the network helper is started as root";
    }
    if (!base::testing::command_output("unshare --mount --propagation private true")) {
      GTEST_SKIP() << "this machine refuses a private mount namespace";
    }
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(QUORVEL_APP_WINDOW, bin_ / "quorvel-app-window");
    base::testing::write_text(bin_ / "quorvel_net", FAILING_HELPER);
    std::filesystem::permissions(bin_ / "quorvel_net", std::filesystem::perms::all);
    ada_.launch_through({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         NO_SERVICES_HERE, "no-services-here"},
                        (bin_ / "quorvel-app-window").string());
  }

  std::filesystem::path bin_ = folder_.path() / "bin";
};

TEST_F(PrivateNetworkWindow, TheSwitchSetsTheServiceUpThroughTheHelperAndShowsItsFailure) {
  ASSERT_TRUE(admin_app_on_new_network("window-private", desktop::Page::Network));
  ASSERT_TRUE(ada_.shows("Let all programs on this computer use my network")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("The network service is not set up.")) << ada_.texts_text();
  // The app's own attempt asks nobody for rights: the helper program is never started by it.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(std::filesystem::exists(bin_ / "asked"));
  ada_.save_picture("private");
  ASSERT_TRUE(ada_.click_text("Let all programs on this computer use my network"));
  ASSERT_TRUE(ada_.shows("The network service could not be set up.")) << ada_.texts_text();
  EXPECT_EQ(base::testing::read_text(bin_ / "asked"), "install --owner 0\n");
  ada_.save_picture("private-failed");
}

} // namespace
} // namespace quorvel::control::e2e
