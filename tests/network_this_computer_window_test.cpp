// The Network page's This computer tab in the app's real window as an admin's device uses it:
// every section drawn, and the private network card as this computer has it. Here no network
// service runs and no network helper lies beside the app, so the card says what is missing.

#include "admin_window_fixture.h"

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
  ada_.save_picture("private");
}

} // namespace
} // namespace quorvel::control::e2e
