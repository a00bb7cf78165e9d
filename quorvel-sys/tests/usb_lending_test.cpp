// Lending a device through the USB/IP host driver against a device tree below a scratch root:
// each write of taking and giving back in its order, a give-back that runs every step when
// one fails, and what a machine without the driver or a name that is no bus ID get.

#include "quorvel/sys/usb_lending.h"

#include "quorvel/sys/testing/usb_tree.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

// Builds a tree in which device 1-1.2 starts out bound to ftdi_sio, and records what the lending
// code writes. The attributes are plain files, so a write triggers no binding or probing; the
// tests judge the sequence of writes, not a change of driver.
class UsbLendingTest : public testing::UsbTreeTest {
protected:
  UsbLendingTest() {
    const fs::path drivers = folder_.path() / "bus" / "usb" / "drivers";
    write_attributes(drivers / "usbip-host", {{"match_busid", ""}, {"bind", ""}, {"unbind", ""}});
    write_attributes(drivers / "ftdi_sio", {{"unbind", ""}});
    write_attributes(folder_.path() / "bus" / "usb", {{"drivers_probe", ""}});
    const fs::path device = add_device("1-1.2", {{"usbip_sockfd", ""}});
    // Through this link, a write to the device's driver/unbind reaches the file of ftdi_sio.
    fs::create_directory_symlink(drivers / "ftdi_sio", device / "driver");
  }

  // Records each write relative to the root, refusing those to `failing`.
  UsbTreeWrite recording_write() {
    // Captures the fixture, which therefore has to outlive each hold made with this callback,
    // since dropping a hold writes again. Holds are locals of the test bodies, so they go first.
    return [this](const fs::path& path, std::string_view text) -> base::Result<void> {
      std::string where = path.lexically_relative(folder_.path()).string();
      std::string what(text);
      // Descriptor numbers differ between runs, so the text is replaced by a fixed mark and the
      // number kept apart. "-1" stays as it is, because it belongs to giving back.
      if (where.ends_with("usbip_sockfd") && what != "-1") {
        what = "<fd>";
        kernel_ends_.push_back(std::stoi(std::string(text)));
      }
      // Recorded before the refusal is decided, so writes_ also shows the attempts that failed.
      writes_.emplace_back(where, what);
      if (failing_.contains(where)) {
        return base::Error("refused by the test");
      }
      return write_usb_tree_attribute(path, text);
    };
  }

  std::vector<std::pair<std::string, std::string>> writes_;
  std::vector<int> kernel_ends_;
  std::set<std::string> failing_;
};

using Writes = std::vector<std::pair<std::string, std::string>>;

// The order matters: the connection ends first, then the host driver lets go. The bus ID leaves
// the match list before the probe, or the host driver could claim the device again.
const Writes GIVING_BACK = {
    {"bus/usb/devices/1-1.2/usbip_sockfd", "-1"},
    {"bus/usb/drivers/usbip-host/unbind", "1-1.2"},
    {"bus/usb/drivers/usbip-host/match_busid", "del 1-1.2"},
    {"bus/usb/drivers_probe", "1-1.2"},
};

TEST_F(UsbLendingTest, TakingHandsTheKernelOneEndAndDroppingTheHoldGivesTheDeviceBack) {
  base::Result<LentUsbDevice> lent = lend_usb_device(folder_.path(), "1-1.2", recording_write());
  ASSERT_TRUE(lent) << lent.error().chain_text();
  // The bus ID is put on the match list before the bind, as the host driver turns down devices it
  // was not told about. The old driver is unbound in between, because a device has one driver at a
  // time.
  EXPECT_EQ(writes_, (Writes{
                         {"bus/usb/drivers/usbip-host/match_busid", "add 1-1.2"},
                         {"bus/usb/devices/1-1.2/driver/unbind", "1-1.2"},
                         {"bus/usb/drivers/usbip-host/bind", "1-1.2"},
                         {"bus/usb/devices/1-1.2/usbip_sockfd", "<fd>"},
                     }));
  // The kernel's end was handed by its number and closed here: ours sees the pair's end.
  ASSERT_EQ(kernel_ends_.size(), 1u);
  EXPECT_NE(kernel_ends_[0], lent->stream.get());
  char byte = 0;
  // 0 means end of stream, so no open descriptor is left for the other end. Were one still open,
  // MSG_DONTWAIT would make this return -1 instead of hanging the test.
  EXPECT_EQ(::recv(lent->stream.get(), &byte, 1, MSG_DONTWAIT), 0);

  writes_.clear();
  lent->hold.reset();
  EXPECT_EQ(writes_, GIVING_BACK);
}

TEST_F(UsbLendingTest, GivingBackRunsEveryStepAndReportsTheFirstFailure) {
  base::Result<LentUsbDevice> lent = lend_usb_device(folder_.path(), "1-1.2", recording_write());
  ASSERT_TRUE(lent) << lent.error().chain_text();
  writes_.clear();
  // Refuses the second and the last step, so the full list of writes below shows that neither
  // failure cuts the sequence short.
  failing_ = {"bus/usb/drivers/usbip-host/unbind", "bus/usb/drivers_probe"};
  base::Result<void> given = lent->hold->give_back();
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().chain_text(), "refused by the test");
  EXPECT_EQ(writes_, GIVING_BACK);
  writes_.clear();
  // An explicit give_back() uses up the hold even when it reports an error, so dropping it
  // afterwards writes nothing.
  lent->hold.reset();
  EXPECT_TRUE(writes_.empty());
}

TEST_F(UsbLendingTest, AFailedTakeGivesBackWhatItTook) {
  failing_ = {"bus/usb/drivers/usbip-host/bind"};
  base::Result<LentUsbDevice> lent = lend_usb_device(folder_.path(), "1-1.2", recording_write());
  ASSERT_FALSE(lent);
  Writes expected = {{"bus/usb/drivers/usbip-host/match_busid", "add 1-1.2"},
                     {"bus/usb/devices/1-1.2/driver/unbind", "1-1.2"},
                     {"bus/usb/drivers/usbip-host/bind", "1-1.2"}};
  // Seven writes in all: three of taking, the refused bind among them, then all four of giving
  // back, although no socket had been handed over yet.
  expected.insert(expected.end(), GIVING_BACK.begin(), GIVING_BACK.end());
  EXPECT_EQ(writes_, expected);
}

TEST_F(UsbLendingTest, AKernelThatRefusesALocalPairIsHandedALoopbackConnection) {
  bool refused_once = false;
  // Refuses only the first descriptor and passes later writes to the recorder. It refers to
  // `refused_once`, which is declared before `lent` and so still exists when the hold gives the
  // device back.
  UsbTreeWrite write = [&, record = recording_write()](const fs::path& path,
                                                       std::string_view text) {
    if (path.filename() == "usbip_sockfd" && text != "-1" && !refused_once) {
      refused_once = true;
      return base::Result<void>(base::Error("not a TCP socket"));
    }
    return record(path, text);
  };
  base::Result<LentUsbDevice> lent = lend_usb_device(folder_.path(), "1-1.2", write);
  ASSERT_TRUE(lent) << lent.error().chain_text();
  int domain = 0;
  socklen_t length = sizeof domain;
  ASSERT_EQ(::getsockopt(lent->stream.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
  // The family tells the two kinds of connection apart: a local pair would report AF_UNIX, while
  // the fallback is a TCP connection over IPv4.
  EXPECT_EQ(domain, AF_INET);
}

TEST_F(UsbLendingTest, WithoutTheHostDriverLendingIsNotAvailableAndNothingIsWritten) {
  // The driver's folder is what shows that the module is loaded; without it, lending has to stop
  // before its first write.
  fs::remove_all(folder_.path() / "bus" / "usb" / "drivers" / "usbip-host");
  base::Result<LentUsbDevice> lent = lend_usb_device(folder_.path(), "1-1.2", recording_write());
  ASSERT_FALSE(lent);
  EXPECT_TRUE(lent.error().is(base::ErrorKind::Unsupported));
  EXPECT_EQ(lent.error().chain_text(),
            "lending USB devices is not available on this system: the usbip-host kernel module "
            "is not loaded");
  EXPECT_TRUE(writes_.empty());
}

TEST_F(UsbLendingTest, ANameThatIsNoBusIdNamesNoPath) {
  // A path that climbs out of the tree, an interface entry, a root hub and an empty name. Since
  // the name becomes part of paths that are written to, it has to be refused before any write.
  for (const char* name : {"../../../etc", "1-1:1.0", "usb1", ""}) {
    SCOPED_TRACE(name);
    base::Result<LentUsbDevice> lent = lend_usb_device(folder_.path(), name, recording_write());
    ASSERT_FALSE(lent);
    EXPECT_TRUE(lent.error().is(base::ErrorKind::InvalidInput));
  }
  EXPECT_TRUE(writes_.empty());
}

} // namespace
} // namespace quorvel::sys
