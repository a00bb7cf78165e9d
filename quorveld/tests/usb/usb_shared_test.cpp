/*
 * Checks sharing and unsharing by the file they leave behind. Each test works in a temporary
 * folder of its own, changes the list through share_usb_device or unshare_usb_device, and compares
 * both the returned message and the exact text of the file.
 */
#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvel::agent {
namespace {

using base::testing::outcome_of;

// A file that cannot be opened reads as empty text, which fails against the expected texts, as
// they all begin with HEADER.
std::string usb_file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string HEADER =
    "# USB devices this machine shares: vendor:product IDs, or bus IDs. See quorveld usb.\n";

TEST(UsbShared, SharingTwiceKeepsOneEntryInItsWrittenForm) {
  base::testing::TempFolder folder;
  // Given in capitals, the ID is written and reported as 0a12:0001. The second call succeeds as
  // well, with another first line, and leaves a single entry in the file.
  const UsbSelector id = parse_usb_selector("0A12:0001").value();
  EXPECT_EQ(outcome_of(share_usb_device(folder.path(), id)),
            (std::vector<std::string>{
                "this machine shares 0a12:0001; a running agent notices by itself",
                "only devices that an admin gives the usb permission can take it over"}));
  EXPECT_EQ(outcome_of(share_usb_device(folder.path(), id)),
            (std::vector<std::string>{
                "0a12:0001 was shared already",
                "only devices that an admin gives the usb permission can take it over"}));
  EXPECT_EQ(usb_file_text(folder.path() / USB_SHARED_FILE), HEADER + "0a12:0001\n");
}

TEST(UsbShared, AHandEditedFileIsRewrittenWithItsEntriesOnly) {
  base::testing::TempFolder folder;
  const auto path = folder.path() / USB_SHARED_FILE;
  ASSERT_TRUE(
      sys::write_state_file(path, base::as_bytes("# mine\n\n0403:6001  # printer\nnot a device\n"),
                            sys::FileSecrecy::Plain));
  ASSERT_TRUE(share_usb_device(folder.path(), UsbBusId{"1-1.2"}));
  EXPECT_EQ(usb_file_text(path), HEADER + "0403:6001\n1-1.2\n");
}

TEST(UsbShared, UnsharingRemovesEveryCopyOrSaysItWasNotShared) {
  base::testing::TempFolder folder;
  const auto path = folder.path() / USB_SHARED_FILE;
  // The ID stands twice around another entry, so removal must not stop at the first match. Asking
  // again is an error and leaves the file as it was.
  ASSERT_TRUE(sys::write_state_file(path, base::as_bytes("0403:6001\n1-1\n0403:6001\n"),
                                    sys::FileSecrecy::Plain));
  EXPECT_EQ(outcome_of(unshare_usb_device(folder.path(), UsbId{0x0403, 0x6001})),
            std::string("this machine no longer shares 0403:6001"));
  EXPECT_EQ(usb_file_text(path), HEADER + "1-1\n");
  EXPECT_EQ(outcome_of(unshare_usb_device(folder.path(), UsbId{0x0403, 0x6001})),
            std::unexpected(std::string("this machine does not share 0403:6001")));
  EXPECT_EQ(usb_file_text(path), HEADER + "1-1\n");
}

} // namespace
} // namespace quorvel::agent
