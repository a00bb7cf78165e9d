// The update plan's pieces: which devices are asked, the platform of each, the build numbers of
// version texts, the rows made of the answers, and the release lookups through the client's
// cache on a manual clock.

#include "quorvel/mesh/versions/update_plan.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include "sample_ids.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::Device;
using proto::DeviceKind;
using proto::DeviceStatus;

// The defaults describe a device that may be asked: it has been seen, its status is untouched, and
// its host name is neither that of the network service nor that of the command line. Tests then
// change the one property they are about.
Device listed_device(std::uint8_t n, DeviceKind kind, std::string os, std::string arch,
                     std::string version = "0.5.0-beta (build 314)") {
  Device d;
  d.id = testing::sample_id(n);
  d.name = "device-" + std::to_string(n);
  d.kind = kind;
  d.info.hostname = "host-" + std::to_string(n);
  d.info.os = std::move(os);
  d.info.arch = std::move(arch);
  d.info.version = std::move(version);
  d.last_seen_ms = 1000;
  return d;
}

// Both macOS architectures share one target, whereas Linux and Windows have a target for x86_64
// alone. The comparison minds upper and lower case, so "Linux" and "X86_64" give no target instead
// of being corrected.
TEST(PlatformTarget, ComesFromTheSystemAndArchitectureExactly) {
  struct Case {
    std::string_view os, arch;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"macos", "aarch64", "macos"},           {"macos", "x86_64", "macos"},
      {"linux", "x86_64", "linux-x86_64"},     {"linux", "aarch64", std::nullopt},
      {"windows", "x86_64", "windows-x86_64"}, {"windows", "aarch64", std::nullopt},
      {"Linux", "x86_64", std::nullopt},       {"freebsd", "x86_64", std::nullopt},
      {"linux", "X86_64", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_target(c.os, c.arch), c.target) << c.os << " " << c.arch;
  }
}

// What follows the first "(build " must be a number and then a closing bracket that ends the text.
// In "1.0 (build 3) (build 4)" the part to read is "3) (build 4", which is no number, so there is
// no build.
TEST(BuildNumberOf, ReadsOnlyAWholeNumberClosedAtTheEnd) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> build;
  };
  // One plus sign before the digits is accepted, but a second one, a minus or a space is not. The
  // largest 64-bit value is read, and the value one above it gives nothing instead of wrapping
  // round to 0.
  const Case cases[] = {
      {"0.5.0-beta (build 314)", 314},
      {"1.0 (build +7)", 7},
      {"1.0 (build 18446744073709551615)", 18446744073709551615ULL},
      {"1.0 (build 18446744073709551616)", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0 (build 314", std::nullopt},
      {"1.0 (build 314) beta", std::nullopt},
      {"1.0 (build abc)", std::nullopt},
      {"1.0 (build )", std::nullopt},
      {"1.0 (build +)", std::nullopt},
      {"1.0 (build ++3)", std::nullopt},
      {"1.0 (build -3)", std::nullopt},
      {"1.0 (build  3)", std::nullopt},
      // Only the first "(build " counts.
      {"1.0 (build 3) (build 4)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_number_of(c.text), c.build) << c.text;
  }
}

// An active machine is askable even if it was never seen and whatever its host name. An app must
// also have been seen or be online now, and must not carry the host name of the network service or
// the command line.
TEST(AskableDevices, LeaveOutTheServiceAndCommandLineDevicesAndThoseNotActive) {
  struct Case {
    std::string_view what;
    Device device;
    bool askable;
  };
  // The device is taken by value, so each change is made to a copy, and app and machine stay as
  // they are for the next case.
  const auto with = [](Device d, auto change) {
    change(d);
    return d;
  };
  const Device app = listed_device(1, DeviceKind::Client, "linux", "x86_64");
  const Device machine = listed_device(2, DeviceKind::Agent, "linux", "x86_64");
  const Case cases[] = {
      {"a seen app", app, true},
      {"the network service", with(app, [](Device& d) { d.info.hostname = "laptop-network"; }),
       false},
      {"the command line", with(app, [](Device& d) { d.info.hostname = "laptop-cli"; }), false},
      {"never seen, offline", with(app, [](Device& d) { d.last_seen_ms.reset(); }), false},
      {"never seen, online",
       with(app,
            [](Device& d) {
              d.last_seen_ms.reset();
              d.online = true;
            }),
       true},
      {"a pending app", with(app, [](Device& d) { d.status = DeviceStatus::Pending; }), false},
      {"an expired app", with(app, [](Device& d) { d.status = DeviceStatus::Expired; }), false},
      {"a machine never seen", with(machine, [](Device& d) { d.last_seen_ms.reset(); }), true},
      {"a machine named like the command line",
       with(machine, [](Device& d) { d.info.hostname = "build-cli"; }), true},
      {"a pending machine", with(machine, [](Device& d) { d.status = DeviceStatus::Pending; }),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_askable_device(c.device), c.askable) << c.what;
  }
}

// The function edits the vector it is given, which is why each call gets its own copy of the
// devices.
TEST(KeepListedAskableDevices, KeepsTheListOrderAndOnlyTheWantedKeys) {
  std::vector<Device> devices{listed_device(3, DeviceKind::Agent, "linux", "x86_64"),
                              listed_device(1, DeviceKind::Client, "windows", "x86_64"),
                              listed_device(2, DeviceKind::Agent, "macos", "aarch64")};
  // Device 1 becomes pending, so it has to drop out in both calls, also in the second one, where
  // its key is wanted.
  devices[1].status = DeviceStatus::Pending;
  std::vector<Device> all = devices;
  // Without a list of keys no device is left out for its key. The list 3, 1, 2 becomes 3, 2, in
  // the order of the list and not of the ids.
  keep_listed_askable_devices(all, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, testing::sample_id(3));
  EXPECT_EQ(all[1].id, testing::sample_id(2));

  std::vector<Device> one = devices;
  keep_listed_askable_devices(one, std::vector<std::string>{testing::sample_id(2).to_string(),
                                                            testing::sample_id(1).to_string()});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, testing::sample_id(2));
}

// Each of the six devices stands for one situation, and the rows come back in the order of the
// devices, so rows[3] belongs to device 4.
TEST(BuildUpdateRows, TakeTheAnswerOverTheRecordAndCompareBuilds) {
  std::vector<Device> kept{
      listed_device(1, DeviceKind::Agent, "linux", "x86_64", "0.4.0 (build 300)"),
      listed_device(2, DeviceKind::Agent, "linux", "x86_64", "0.4.0 (build 300)"),
      listed_device(3, DeviceKind::Agent, "linux", "aarch64", "0.4.0 (build 300)"),
      listed_device(4, DeviceKind::Client, "windows", "x86_64", "0.4.0 (build 300)"),
      listed_device(5, DeviceKind::Agent, "linux", "x86_64", "unknown"),
      listed_device(6, DeviceKind::Agent, "macos", "aarch64", "0.4.0 (build 300)"),
  };
  // User and online state are set on device 4 alone, to see them carried over into its row.
  kept[3].user = "ana@example.com";
  kept[3].online = true;
  CollectedAnswers answers;
  // Build 314 was answered and 320 is the newest, so this device can update. Its record still says
  // 300, which shows that the row's version comes from the answer.
  answers.emplace(testing::sample_id(1).to_string(),
                  proto::UpgradeState{"0.5.0-beta (build 314)", 314,
                                      proto::UpdateStatus{proto::UpdateStatus::Ready{}}});
  // The record's 300 would allow an update, but the answered 320 equals the newest build, so the
  // row must say no.
  answers.emplace(testing::sample_id(2).to_string(),
                  proto::UpgradeState{"0.5.1 (build 320)", 320,
                                      proto::UpdateStatus{proto::UpdateStatus::Newest{}}});
  // This device says it is ready, but linux on aarch64 has no target, so there is no release to
  // compare with.
  answers.emplace(testing::sample_id(3).to_string(),
                  proto::UpgradeState{"0.5.0-beta (build 314)", 314,
                                      proto::UpdateStatus{proto::UpdateStatus::Ready{}}});
  answers.emplace(testing::sample_id(4).to_string(),
                  base::Error(std::string(DEVICE_DOES_NOT_ANSWER)).context("asking device-4"));
  // There is no entry for macos, which is how device 6 ends up without a newest release although
  // its platform has a target.
  NewestReleases newest{{"linux-x86_64", NewestRelease{"0.5.1", 320}},
                        {"windows-x86_64", NewestRelease{"0.5.1", 320}}};

  const std::vector<DeviceUpdateRow> rows =
      build_update_rows(kept, answers, newest, testing::sample_id(4));
  // This has to be an ASSERT, because the lines below index the rows.
  ASSERT_EQ(rows.size(), 6u);

  EXPECT_EQ(rows[0].version, "0.5.0-beta (build 314)");
  // The text is put together from the release's version and build, in the same form as a device's
  // own version text.
  EXPECT_EQ(rows[0].newest, "0.5.1 (build 320)");
  EXPECT_TRUE(rows[0].can_update);
  EXPECT_EQ(rows[0].status, proto::UpdateStatus{proto::UpdateStatus::Ready{}});

  EXPECT_FALSE(rows[1].can_update) << "the answered build is the newest";

  EXPECT_EQ(rows[2].newest, std::nullopt) << "linux on another architecture has no releases";
  EXPECT_FALSE(rows[2].can_update);

  // A device that does not answer shows its record, and its recorded build still counts.
  EXPECT_EQ(rows[3].version, "0.4.0 (build 300)");
  EXPECT_EQ(rows[3].error, "asking device-4: it does not answer");
  EXPECT_EQ(rows[3].status, std::nullopt);
  // 300 from the record is below 320, so the missing answer does not rule out an update.
  EXPECT_TRUE(rows[3].can_update);
  EXPECT_TRUE(rows[3].is_this_device);
  EXPECT_EQ(rows[3].owner, "ana@example.com");
  EXPECT_TRUE(rows[3].online);
  EXPECT_EQ(rows[3].kind, DeviceKind::Client);

  // No answer and no build in the record: nothing to compare.
  EXPECT_EQ(rows[4].newest, "0.5.1 (build 320)");
  EXPECT_FALSE(rows[4].can_update);

  EXPECT_EQ(rows[5].newest, std::nullopt) << "no release known for macos";
  EXPECT_EQ(rows[5].key, testing::sample_id(6).to_string());
  EXPECT_FALSE(rows[5].is_this_device);
}

// cache_ and clock_ belong to the fixture, so several look_up() calls in one test share the same
// cache, and time passes between them only when the test advances the clock.
class ReleaseLookupTest : public ::testing::Test {
protected:
  // The lookup function is called just for targets that the cache cannot answer, so asked_ shows
  // what was really looked up.
  ReleaseLookups look_up(const std::vector<Device>& devices) {
    ReleaseLookup lookup = [this](std::string target) {
      return answer(std::move(target));
    };
    return *transport::testing::run(io_, newest_releases_for(devices, cache_, clock_, lookup));
  }

  asio::awaitable<base::Result<std::optional<NewestRelease>>> answer(std::string target) {
    // Noted before the outcome is chosen, so a lookup that fails appears in asked_ as well.
    asked_.push_back(target);
    if (target == failing_) {
      co_return base::Error("the update service does not answer").context("looking up {}", target);
    }
    // A successful answer that offers nothing. It must stay distinct from an error, because it is
    // kept in the cache and an error is not.
    if (target == "macos") {
      co_return std::optional<NewestRelease>{};
    }
    co_return std::optional<NewestRelease>{NewestRelease{"0.5.1", 320}};
  }

  asio::io_context io_;
  base::ManualClock clock_;
  ReleaseCache cache_;
  std::vector<std::string> asked_;
  // The target whose lookup fails; a test clears it to let the lookups recover.
  std::string failing_;
};

// The devices are listed as linux, macos, windows, but the lookups run windows, macos, linux. The
// riscv64 device has no target and so causes no lookup.
TEST_F(ReleaseLookupTest, OnlyTheTargetsOfTheDevicesAreLookedUpInTheFixedOrder) {
  const ReleaseLookups windows_only =
      look_up({listed_device(1, DeviceKind::Agent, "windows", "x86_64")});
  EXPECT_EQ(asked_, (std::vector<std::string>{"windows-x86_64"}));
  EXPECT_EQ(windows_only.newest.size(), 1u);
  EXPECT_EQ(windows_only.error, std::nullopt);

  asked_.clear();
  // Lets the windows answer of the first call grow older than a minute. Without this step it would
  // come from the cache and be absent from asked_.
  clock_.advance(61s);
  const ReleaseLookups all = look_up({listed_device(1, DeviceKind::Agent, "linux", "x86_64"),
                                      listed_device(2, DeviceKind::Agent, "macos", "aarch64"),
                                      listed_device(3, DeviceKind::Agent, "linux", "riscv64"),
                                      listed_device(4, DeviceKind::Agent, "windows", "x86_64")});
  EXPECT_EQ(asked_, (std::vector<std::string>{"windows-x86_64", "macos", "linux-x86_64"}));
  EXPECT_EQ(all.newest.count("macos"), 0u) << "nothing offered for macos";
  EXPECT_EQ(all.newest.at("linux-x86_64"), (NewestRelease{"0.5.1", 320}));
}

// At 59 seconds both answers are still used, and at exactly 60 they are looked up again. That
// macos is not asked a second time at 59 seconds shows that an answer of nothing is kept too.
TEST_F(ReleaseLookupTest, AnswersAreKeptForAMinuteNothingOfferedIncluded) {
  const std::vector<Device> devices{listed_device(1, DeviceKind::Agent, "linux", "x86_64"),
                                    listed_device(2, DeviceKind::Agent, "macos", "aarch64")};
  look_up(devices);
  clock_.advance(59s);
  const ReleaseLookups again = look_up(devices);
  // Still the two lookups of the first call, as the second one was served from the cache alone.
  EXPECT_EQ(asked_, (std::vector<std::string>{"macos", "linux-x86_64"}));
  EXPECT_EQ(again.newest.at("linux-x86_64"), (NewestRelease{"0.5.1", 320}));
  clock_.advance(1s);
  look_up(devices);
  EXPECT_EQ(asked_, (std::vector<std::string>{"macos", "linux-x86_64", "macos", "linux-x86_64"}));
}

// windows succeeds, macos fails, and linux is then not tried. The release found before the failure
// is still returned, together with the error.
TEST_F(ReleaseLookupTest, AFailedLookupEndsTheLookupsAndIsNotKept) {
  failing_ = "macos";
  const std::vector<Device> devices{listed_device(1, DeviceKind::Agent, "windows", "x86_64"),
                                    listed_device(2, DeviceKind::Agent, "macos", "aarch64"),
                                    listed_device(3, DeviceKind::Agent, "linux", "x86_64")};
  const ReleaseLookups failed = look_up(devices);
  EXPECT_EQ(asked_, (std::vector<std::string>{"windows-x86_64", "macos"}));
  EXPECT_EQ(failed.error, "looking up macos: the update service does not answer");
  EXPECT_EQ(failed.newest.size(), 1u) << "the targets after the failed one have no release";

  failing_.clear();
  asked_.clear();
  const ReleaseLookups recovered = look_up(devices);
  // The clock has not moved, so windows comes from the cache. macos is asked again because its
  // failure was not stored, and linux is asked for the first time.
  EXPECT_EQ(asked_, (std::vector<std::string>{"macos", "linux-x86_64"}));
  EXPECT_EQ(recovered.error, std::nullopt);
}

} // namespace
} // namespace quorvel::mesh
