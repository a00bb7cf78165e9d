/*
 * Checks how a device is recognised as the computer the app runs on, and whether a new welcome
 * state sees services set up. The fixture gives the cache its paths in a temporary folder, through
 * a callback, plus a manual clock, so a test makes or withholds folders and then asks. A matching
 * agent key is enough by itself; otherwise the service folder must exist and the reported host
 * details must match. Answers come from a remembered look at the disk, so what a test creates
 * after its first question shows only once the clock has moved far enough.
 */
#include "quorvel/desktop/this_computer/here_cache.h"
#include "quorvel/desktop/this_computer/welcome_state.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;

const proto::DeviceInfo SELF{"Build-Box", "linux", "x86_64", "0.5.0-beta (build 314)"};

// The last info field stays empty while SELF has a version there, so a match shows that this field
// does not decide.
proto::Device machine(std::string hostname, std::string os = "linux", std::string arch = "x86_64") {
  proto::Device device;
  device.id = crypto::EndpointId(crypto::EndpointId::Array{9});
  device.info = {std::move(hostname), std::move(os), std::move(arch), ""};
  return device;
}

// An agent folder and a service folder of the test's own.
struct HereTest : ::testing::Test {
  // Members initialise in this order: both paths need folder, and cache needs the paths and the
  // clock.
  base::testing::TempFolder folder;
  base::ManualClock clock;
  std::filesystem::path agent = folder.path() / "agent";
  std::filesystem::path service = folder.path() / "service";
  HereCache cache{SELF, [this] { return HerePlaces{agent, service, {service}}; }, clock};

  crypto::EndpointId make_agent_key() {
    return mesh::load_or_create_device_key(agent).value().id();
  }
};

TEST_F(HereTest, TheAgentKeyHereNamesThisComputerWithoutARecord) {
  const crypto::EndpointId id = make_agent_key();
  EXPECT_TRUE(cache.is_here(id, nullptr));
  EXPECT_FALSE(cache.is_here(machine("build-box").id, nullptr));
}

TEST_F(HereTest, WithTheServiceHereTheReportedHostSystemAndArchitectureDecide) {
  // An empty folder is enough to count as the service being here.
  std::filesystem::create_directories(service);
  struct Case {
    const char* name;
    proto::Device device;
    bool here;
  };
  const Case cases[] = {
      {"same name in other letter case", machine("build-box"), true},
      {"empty host name", machine(""), false},
      {"another system", machine("Build-Box", "windows"), false},
      {"another architecture", machine("Build-Box", "linux", "aarch64"), false},
      {"a longer name", machine("Build-Box2"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.is_here(c.device.id, &c.device), c.here);
  }
}

TEST_F(HereTest, AKeyThatIsAFolderIsNoAgentAndTheHostRuleStillApplies) {
  // A folder in the key file's place cannot be read as a key, so agent_id() stays empty.
  std::filesystem::create_directories(agent / mesh::DEVICE_KEY_FILE);
  std::filesystem::create_directories(service);
  const proto::Device device = machine("BUILD-BOX");
  EXPECT_TRUE(cache.is_here(device.id, &device));
  EXPECT_FALSE(cache.agent_id());
}

TEST_F(HereTest, AnAgentSetUpMeanwhileCountsOnlyOnceTheLookIsOlderThan15Seconds) {
  const proto::Device device = machine("build-box");
  // This first question makes the remembered look, before either folder exists.
  EXPECT_FALSE(cache.is_here(device.id, &device));
  std::filesystem::create_directories(service);
  const crypto::EndpointId id = make_agent_key();
  // At exactly 15 s the old look still answers; at 15.001 s a new one finds both the key and the
  // service.
  clock.advance(15s);
  EXPECT_FALSE(cache.is_here(id, nullptr));
  EXPECT_FALSE(cache.is_here(device.id, &device));
  clock.advance(1ms);
  EXPECT_TRUE(cache.is_here(id, nullptr));
  EXPECT_TRUE(cache.is_here(device.id, &device));
}

TEST_F(HereTest, ALookNeverMakesAKeyInTheAgentsFolder) {
  std::filesystem::create_directories(agent);
  EXPECT_FALSE(cache.is_here(machine("x").id, nullptr));
  EXPECT_FALSE(std::filesystem::exists(agent / mesh::DEVICE_KEY_FILE));
}

TEST(WelcomeState, NotesWhetherTheServicesAreSetUpHere) {
  base::testing::TempFolder folder;
  const HerePlaces places{
      std::nullopt, std::nullopt, {folder.path() / "quorveld", folder.path() / "quorvel-network"}};
  const WelcomeState none = new_welcome_state(true, places);
  EXPECT_FALSE(none.set_up_here);
  EXPECT_TRUE(none.email_sign_in);
  EXPECT_EQ(none.focus, NO_WELCOME_FIELD);
  // One existing folder of the two listed is enough.
  std::filesystem::create_directories(folder.path() / "quorvel-network");
  EXPECT_TRUE(new_welcome_state(false, places).set_up_here);
}

} // namespace
} // namespace quorvel::desktop
