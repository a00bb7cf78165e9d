/*
 * Checks how a text typed by a person is matched to one of the devices waiting to join, by key or
 * by name. find_waiting_device() has three outcomes that must stay apart: a device, a success
 * holding nothing, and an error when a name fits several devices.
 */
#include "quorvel/mesh/rules/client/device_removal.h"

#include "../../rules_fixture.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::id_of;

proto::Waiting waiting(std::uint8_t fill, std::string name, bool again = false) {
  proto::Waiting device;
  device.id = id_of(fill);
  device.name = std::move(name);
  device.place = proto::Place::App;
  device.email = "bo@example.org";
  device.again = again;
  return device;
}

// Changes ASCII letters alone; digits and other characters of a key stay as they are.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// Spaces and tabs around the text are dropped. Case matters for names, so "tab" and "Tab" are two
// devices and "TAB" is neither, but not for keys. The two devices called "phone" can still be told
// apart by key.
TEST(DeviceRemoval, FindsAWaitingDeviceByItsKeyOrItsOneName) {
  const std::vector<proto::Waiting> list = {waiting(0x11, "tab"), waiting(0x22, "phone"),
                                            waiting(0x33, "phone"), waiting(0x44, "Tab")};
  struct Case {
    const char* name;
    std::string text;
    // The id's fill of the device found; 0: none.
    std::uint8_t found;
  };
  const std::vector<Case> cases = {
      {"a name with spaces around it", "  tab \t", 0x11},
      {"names are compared exactly", "Tab", 0x44},
      {"a key", id_of(0x22).to_string(), 0x22},
      {"a key in upper case with spaces", " " + upper(id_of(0x33).to_string()) + " ", 0x33},
      {"nothing of that name", "laptop", 0},
      {"a name in other case is another name", "TAB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer result tells whether the search worked, the inner optional whether it found
    // anything, so an unknown name is no error.
    auto found = find_waiting_device(list, c.text);
    ASSERT_TRUE(found) << found.error().chain_text();
    if (c.found == 0) {
      EXPECT_EQ(*found, std::nullopt);
    } else {
      ASSERT_TRUE(*found);
      EXPECT_EQ((*found)->id, id_of(c.found));
    }
  }
}

// Picking the first match could hit the wrong device, so the caller is asked for the key. The
// message shows the name without the spaces that were typed around it.
TEST(DeviceRemoval, ANameThatSeveralWaitingDevicesShareIsRefused) {
  const std::vector<proto::Waiting> list = {waiting(0x22, "phone"), waiting(0x33, "phone")};
  auto found = find_waiting_device(list, " phone ");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "several devices called phone wait; use the key instead of the name");
  EXPECT_TRUE(found.error().is(base::ErrorKind::InvalidInput));
}

} // namespace
} // namespace quorvel::mesh
