// Asking chosen devices to update, with scripted answers in place of the devices: who is asked
// in which pass, Windows machines asked through the app of their computer, and the summary and
// lines people read.

#include "quorvel/mesh/versions/device_updates.h"

#include "quorvel/transport/testing/run.h"

#include "sample_ids.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <set>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::Device;
using proto::DeviceKind;
using proto::UpdateStatus;

// The text form of a sample id is how a request names a device. answer() keys its answers by the
// same text, so the two can be matched.
std::string key_of(std::uint8_t n) {
  return testing::sample_id(n).to_string();
}

// The last seen time is set even for a device that is offline, and the status keeps its default. A
// case that marks the app offline therefore changes that one property and nothing else.
Device computer_device(std::uint8_t n, std::string name, DeviceKind kind, std::string os,
                       std::string hostname, bool online = true) {
  Device d;
  d.id = testing::sample_id(n);
  d.name = std::move(name);
  d.kind = kind;
  d.info.os = std::move(os);
  d.info.arch = "x86_64";
  d.info.hostname = std::move(hostname);
  d.online = online;
  d.last_seen_ms = 1000;
  return d;
}

// Makes an answer that did arrive, in contrast to a base::Error, which takes the place of a
// device's state when asking it failed. Version and build are the same in every such answer, so a
// difference in the outcome comes from the status.
DeviceAnswer state(UpdateStatus status) {
  return proto::UpgradeState{"0.5.0-beta (build 314)", 314, std::move(status)};
}

class UpdateDevicesTest : public ::testing::Test {
protected:
  // Turns the numbers into keys and runs the whole update to its end on io_. The star unwraps what
  // run() returns, while the update's own Result goes back to the test, so a refusal can be
  // checked like a success.
  base::Result<UpdateOutcome> update(std::vector<std::uint8_t> requested) {
    std::vector<std::string> keys;
    for (std::uint8_t n : requested) {
      keys.push_back(key_of(n));
    }
    // The lambda is no coroutine itself: it hands on the one made by answer(), whose frame refers
    // to the fixture and not to the lambda's captures.
    AskDevicesToUpdate ask = [this](std::vector<Device> devices) {
      return answer(std::move(devices));
    };
    return *transport::testing::run(io_, update_listed_devices(listed_, std::move(keys), ask));
  }

  // Stands in for the devices of one pass. The list is taken by value so that the coroutine's
  // frame owns it. A device without a script entry answers Looking, which the outcome counts as a
  // device that updates itself.
  asio::awaitable<CollectedAnswers> answer(std::vector<Device> devices) {
    // Names are gathered in a set because the order inside one pass is not part of what is
    // checked; the order of the passes is.
    std::set<std::string> pass;
    CollectedAnswers answers;
    for (const Device& d : devices) {
      pass.insert(d.name);
      const auto scripted = script_.find(d.name);
      // The script is looked up by the readable name, but the answer is stored under the id's
      // text, as the code under test knows devices by key.
      answers.insert_or_assign(d.id.to_string(),
                               scripted != script_.end()
                                   ? scripted->second
                                   : state(UpdateStatus{UpdateStatus::Looking{}}));
    }
    // One entry is added for each call, so the length of passes_ is also the number of times
    // devices were asked.
    passes_.push_back(std::move(pass));
    co_return answers;
  }

  asio::io_context io_;
  std::vector<Device> listed_;
  // Keyed by device name. A name left out means Looking, so a case lists just the devices that
  // answer otherwise.
  std::map<std::string, DeviceAnswer> script_;
  // Grows with every call until a test clears it.
  std::vector<std::set<std::string>> passes_;
};

// Only the machine is requested, yet the app is the one asked, because both are on Windows with
// the host name OFFICE. The summary counts the one device that was asked and names the machine in
// a second sentence.
TEST_F(UpdateDevicesTest, AWindowsMachineIsAskedThroughTheOnlineAppOfItsComputer) {
  listed_ = {computer_device(1, "office-pc", DeviceKind::Agent, "windows", "OFFICE"),
             computer_device(2, "ana's app", DeviceKind::Client, "windows", "OFFICE")};
  const base::Result<UpdateOutcome> outcome = update({1});
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_EQ(passes_, (std::vector<std::set<std::string>>{{"ana's app"}}));
  EXPECT_EQ(outcome->summary,
            "1 device updates itself now. The app on the same computer also updates office-pc.");
  EXPECT_TRUE(outcome->lines.empty());
}

TEST_F(UpdateDevicesTest, WhoIsAskedInWhichPass) {
  // A case gives the listed devices, the requested numbers and the scripted answers, then the
  // passes and the outcome expected from them.
  struct Case {
    std::string_view what;
    std::vector<Device> listed;
    std::vector<std::uint8_t> requested;
    std::map<std::string, DeviceAnswer> script;
    std::vector<std::set<std::string>> passes;
    UpdateOutcome outcome;
  };
  // This machine and app form the pair that most cases vary: same system, same host name, both
  // online.
  const Device machine = computer_device(1, "office-pc", DeviceKind::Agent, "windows", "OFFICE");
  const Device app = computer_device(2, "ana's app", DeviceKind::Client, "windows", "OFFICE");
  // Compare the two cases where the app does not update. In both, the first pass asks the app and
  // the second asks office-pc, which answers Looking, so one device updates. With {1} requested
  // the app was merely a way to the machine and its line is dropped; with {1, 2} the person asked
  // for the app too, so its line stays.
  const Case cases[] = {
      {"the app offline: the machine itself",
       {machine, computer_device(2, "ana's app", DeviceKind::Client, "windows", "OFFICE", false)},
       {1},
       {},
       {{"office-pc"}},
       {"1 device updates itself now.", {}}},
      {"two machines of one host name: neither through the app",
       {machine, app, computer_device(3, "office-pc-2", DeviceKind::Agent, "windows", "OFFICE")},
       {1, 3},
       {},
       {{"office-pc", "office-pc-2"}},
       {"2 devices update themselves now.", {}}},
      {"a Linux machine is always asked itself",
       {computer_device(1, "server", DeviceKind::Agent, "linux", "OFFICE"),
        computer_device(2, "ana's app", DeviceKind::Client, "linux", "OFFICE")},
       {1},
       {},
       {{"server"}},
       {"1 device updates itself now.", {}}},
      {"the app cannot update: its line is dropped and the machine asked next",
       {machine, app},
       {1},
       {{"ana's app", state(UpdateStatus{UpdateStatus::Cannot{"installed by the system"}})}},
       {{"ana's app"}, {"office-pc"}},
       {"1 device updates itself now.", {}}},
      {"the app fails, and was requested itself: its line stays",
       {machine, app},
       {1, 2},
       {{"ana's app", base::Error("it does not answer")}},
       {{"ana's app"}, {"office-pc"}},
       {"1 device updates itself now.", {"ana's app: it does not answer"}}},
      {"the app requested too is asked once",
       {machine, app},
       {2, 1},
       {},
       {{"ana's app"}},
       {"1 device updates itself now. The app on the same computer also updates office-pc.", {}}},
      {"every device fails: no summary, the lines sorted",
       {computer_device(1, "zeta", DeviceKind::Agent, "linux", "z"),
        computer_device(2, "alpha", DeviceKind::Agent, "macos", "a"),
        computer_device(3, "mid", DeviceKind::Agent, "linux", "m")},
       {1, 2, 3},
       {{"zeta", base::Error("it does not answer")},
        {"alpha", base::Error("it does not take updates from this device")},
        {"mid", state(UpdateStatus{UpdateStatus::Cannot{"a copy from the system's packages"}})}},
       {{"zeta", "alpha", "mid"}},
       {"",
        {"alpha: it does not take updates from this device",
         "mid: a copy from the system's packages", "zeta: it does not answer"}}},
  };
  for (const Case& c : cases) {
    listed_ = c.listed;
    script_ = c.script;
    // The fixture is shared by all cases, so passes left from the case before would stand in front
    // of the new ones.
    passes_.clear();
    const base::Result<UpdateOutcome> outcome = update(c.requested);
    // A failure here ends the test, and the cases after it do not run; the EXPECT checks below let
    // the loop go on.
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().chain_text();
    EXPECT_EQ(passes_, c.passes) << c.what;
    EXPECT_EQ(*outcome, c.outcome) << c.what << ": " << outcome->summary;
  }
}

// The line is the device's name followed by the error's whole chain, outermost context first, so
// the cause is not lost.
TEST_F(UpdateDevicesTest, AnErrorLineCarriesTheCauses) {
  listed_ = {computer_device(1, "server", DeviceKind::Agent, "linux", "srv")};
  script_ = {{"server", base::Error("the control plane refused").context("noting the update")}};
  const base::Result<UpdateOutcome> outcome = update({1});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->lines,
            (std::vector<std::string>{"server: noting the update: the control plane refused"}));
}

// Each requested device is left out for its own reason: 1 is pending, 2 is expired, 3 has the host
// name of the command line, 4 that of the network service, and 9 is not in the list. Device 5
// could be asked but was not requested, which shows that the refusal depends on the request and
// not on the list.
TEST_F(UpdateDevicesTest, OnlyUnaskableDevicesRequestedIsRefused) {
  Device pending = computer_device(1, "pending", DeviceKind::Agent, "linux", "p");
  pending.status = proto::DeviceStatus::Pending;
  Device expired = computer_device(2, "expired", DeviceKind::Client, "linux", "e");
  expired.status = proto::DeviceStatus::Expired;
  listed_ = {pending, expired, computer_device(3, "cli", DeviceKind::Client, "linux", "laptop-cli"),
             computer_device(4, "service", DeviceKind::Client, "linux", "laptop-network"),
             computer_device(5, "server", DeviceKind::Agent, "linux", "srv")};
  const base::Result<UpdateOutcome> outcome = update({1, 2, 3, 4, 9});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().chain_text(), "none of these devices can be asked");
  // The refusal comes before the ask function is called even once.
  EXPECT_TRUE(passes_.empty());
}

} // namespace
} // namespace quorvel::mesh
