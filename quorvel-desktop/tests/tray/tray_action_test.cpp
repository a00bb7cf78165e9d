/*
 * Checks the text ids of tray actions in both directions: each listed action gives its id, and
 * that id reads back as the same action. Other texts must read as no action, so letter case, stray
 * spaces, trailing characters and out-of-range numbers all count.
 */
#include "quorvel/desktop/tray/tray_action.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using namespace tray_action;

// The bytes run 1, 8, 15 and so on, so a lost or swapped byte would change the id.
crypto::EndpointId some_id() {
  crypto::EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return crypto::EndpointId(bytes);
}

TEST(TrayItemId, EveryActionReadsBackFromItsId) {
  const std::pair<TrayAction, std::string> cases[] = {
      {OpenWindow{}, "open"},
      {OpenSettings{}, "settings"},
      {QuitApp{}, "quit"},
      {CopyDeviceId{}, "copy-id"},
      {ShowAllMachines{}, "machines"},
      {OpenMachine{some_id()}, "terminal " + some_id().to_string()},
      {StartAtSignIn{}, "autostart"},
      {KeepRunning{}, "keep-running"},
      {Notify{}, "notify"},
      {InternetThrough{0}, "exit 0"},
      {InternetThrough{255}, "exit 255"},
  };
  for (const auto& [action, id] : cases) {
    EXPECT_EQ(tray_item_id(action), id);
    EXPECT_EQ(parse_tray_item_id(id), action) << id;
  }
}

TEST(TrayItemId, OtherTextsReadAsNothing) {
  // A single leading plus is accepted on reading, though ids are written without it.
  EXPECT_EQ(parse_tray_item_id("exit +7"), TrayAction(InternetThrough{7}));
  // Exit numbers stop at 255, and the explicit length 5 keeps the zero byte after quit in the last
  // text.
  const std::string ignored[] = {
      "",
      "Quit",
      "quit ",
      " quit",
      "open\n",
      "exit 256",
      "exit x",
      "exit ",
      "exit -1",
      "exit 7 ",
      "exit 0x7",
      "exit ++7",
      "exit 99999999999999999999",
      "terminal ",
      "terminal abc",
      "terminal " + some_id().to_string() + "0",
      "terminal " + some_id().to_string().substr(1),
      "Terminal " + some_id().to_string(),
      "terminal",
      std::string("quit\0", 5),
  };
  for (const std::string& text : ignored) {
    EXPECT_EQ(parse_tray_item_id(text), std::nullopt) << text;
  }
}

} // namespace
} // namespace quorvel::desktop
