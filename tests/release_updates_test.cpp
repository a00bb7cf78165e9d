// The release tool against a running control plane: a key pair, installers published for every
// platform, a build promoted, and devices of a dev and a stable network that get their offers
// and download the installers, and an agent that fetches the offer of its channel.

#include "control_plane_fixture.h"
#include "release_tool.h"

#include "quorvel/agent/updates/fetch_update.h"

#include "quorvel/control/main/release_client.h"
#include "quorvel/control/testing/release_key.h"
#include "quorvel/control/updates/release_publishing.h"
#include "quorvel/control/updates/release_store.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/hex.h"

#include <fstream>

namespace quorvel::control::e2e {
namespace {

using testing::installer_bytes;
using testing::TEST_RELEASE_SECRET;
using Q = proto::UpdateRequest;
using A = proto::UpdateReply;

using Ran = ToolRan;

// The control plane is shared, since a static method reaches `plane_`, and a build older than the
// one already out is refused. Build numbers for one target therefore have to rise in the order the
// tests run: 7 and 8 first, 320 later. Each test uses networks of its own names.
class ReleaseUpdatesTest : public MembersTest {
protected:
  // This member hides the free function of the same name, so the call needs `e2e::`; unqualified,
  // it would find this member again.
  std::filesystem::path write_installer(const std::string& name, base::ByteView bytes) {
    return e2e::write_installer(files_.path() / name, bytes);
  }

  static std::filesystem::path updates() { return plane_->state / UPDATES_FOLDER; }

  // Not static, so each test has its own folder and file names need to differ only within one
  // test.
  base::testing::TempFolder files_;
};

TEST_F(ReleaseUpdatesTest, NewKeyPrintsTheSecretHalfAndThePublicHalfApart) {
  // The empty list replaces the default argument that would hand the tool the test key.
  const Ran ran = run_release_tool({"new-key"}, {});
  ASSERT_EQ(ran.status, std::optional<int>(0)) << ran.err;
  // 64 characters of secret and a line end; the end is cut off before parsing.
  ASSERT_EQ(ran.out.size(), 65u);
  EXPECT_EQ(ran.out.back(), '\n');
  auto key = parse_release_key(ran.out.substr(0, 64));
  ASSERT_TRUE(key) << key.error().chain_text();
  // The public half is worked out again from the printed secret, which proves that the two halves
  // belong together. Comparing the whole text also shows that the secret is not repeated on
  // stderr.
  EXPECT_EQ(ran.err, fmt::format("public half: {}\n", base::to_hex(key->public_key().bytes())));
}

TEST_F(ReleaseUpdatesTest, PublishedBuildsReachDevicesOfEachChannel) {
  ASSERT_TRUE(command({"network", "create", "studio", "--admin", "ada@example.com"}));
  ASSERT_TRUE(command({"network", "create", "plant", "--admin", "bo@example.com"}));
  {
    // The block ends the test's own store before the next commands and requests run.
    Store store = open_store(db()).value();
    // Networks begin on stable.
    ASSERT_TRUE(set_update_channel(store, network_id("studio"), proto::UpdateChannel::Dev));
  }
  const std::string dev_ticket = command({"key", "create", "studio", "--agent"}).value();
  const std::string stable_ticket = command({"key", "create", "plant", "--agent"}).value();
  TestDevice* dev = enrolled(dev_ticket, device_info("render"));
  TestDevice* stable = enrolled(stable_ticket, device_info("press"));
  ASSERT_TRUE(dev && stable);

  // Build 7 of every platform, from the tool that knows only a ticket.
  std::map<std::string, base::Bytes> seven;
  std::uint8_t seed = 1;
  for (std::string_view target : proto::PLATFORM_TARGETS) {
    // The seed also goes into the second argument, 307201 for the first platform and 307202 for
    // the next, so a mix-up between platforms would show in the comparisons below.
    base::Bytes bytes = installer_bytes(seed, 300 * 1024 + seed);
    ++seed;
    const Ran ran =
        publish_release(write_installer(std::string(target) + "-7", bytes), target, 7, dev_ticket);
    ASSERT_EQ(ran.status, std::optional<int>(0)) << ran.err;
    EXPECT_EQ(ran.out, fmt::format("published {} {} (build 7), {} bytes\n", target,
                                   release_version(), bytes.size()));
    const std::string digest = base::to_hex(crypto::sha256(bytes));
    // The names carry the target alone, the target with its build, and the target with the SHA-256
    // of the installer's bytes.
    for (const std::string& name :
         {std::string(target) + ".release", std::string(target) + ".b7.release",
          std::string(target) + "." + digest}) {
      EXPECT_TRUE(std::filesystem::is_regular_file(updates() / name)) << name;
    }
    // Moved only now, after the size and the digest were taken from `bytes`; the map keeps the
    // installers for comparison with the downloads.
    seven.emplace(target, std::move(bytes));
  }
  const std::string linux_target = "linux-x86_64";
  const base::Bytes& linux_seven = seven.at(linux_target);

  // The dev device gets build 7 at once; the stable one nothing before a promotion.
  auto offer = run(dev->ask_update(Q{Q::Offer{linux_target}}));
  ASSERT_TRUE(offer) << offer.error().chain_text();
  // Points into `offer`, so it holds only until `offer` is assigned again; each later reply needs
  // a fresh `get_if`.
  const auto* offered = std::get_if<A::Offer>(&offer->value);
  // Two things can be missing: the reply may be of another kind (null pointer), or an offer
  // without a release, which is the normal answer when there is nothing to get.
  ASSERT_TRUE(offered && offered->release) << proto::debug_text(*offer);
  EXPECT_EQ(offered->release->channel, proto::UpdateChannel::Dev);
  const proto::Release release = offered->release->signed_release.release;
  EXPECT_EQ(release.build, 7u);
  // Passes only if the key built into this program is the public half of the test secret that the
  // tool signed with.
  EXPECT_TRUE(proto::verify_signed_release(proto::built_in_release_key(),
                                           offered->release->signed_release));
  // The download is asked for by digest, not by build number, so the digest has to come from the
  // offer.
  auto got = run(dev->download_update(linux_target, release.sha256));
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(crypto::sha256(got->installer), release.sha256);
  EXPECT_EQ(got->installer, linux_seven);
  EXPECT_EQ(run(stable->ask_update(Q{Q::Offer{linux_target}})), A{A::Offer{}});

  // An older build, and a promotion of a build one platform lacks, are refused.
  const base::Bytes six = installer_bytes(60, 1000);
  Ran ran = publish_release(write_installer("six", six), linux_target, 6, dev_ticket);
  EXPECT_EQ(ran.status, std::optional<int>(1));
  EXPECT_NE(ran.err.find("build 7 is already out"), std::string::npos) << ran.err;
  const base::Bytes eight = installer_bytes(80, 1000);
  // Published for Linux only, which makes 8 the newest dev build there and leaves it incomplete
  // for the promotion that follows.
  ran = publish_release(write_installer("eight", eight), linux_target, 8, dev_ticket);
  ASSERT_EQ(ran.status, std::optional<int>(0)) << ran.err;
  ran = run_release_tool({"promote", "--build", "8", "--service", stable_ticket});
  EXPECT_EQ(ran.status, std::optional<int>(1));
  EXPECT_NE(ran.err.find("build 8 cannot become stable without windows-x86_64, macos: all "
                         "platforms ship together"),
            std::string::npos)
      << ran.err;

  // Build 7 becomes stable on every platform; the stable device now gets it.
  ran = run_release_tool({"promote", "--build", "7", "--service", stable_ticket});
  ASSERT_EQ(ran.status, std::optional<int>(0)) << ran.err;
  // The expected text follows the order of PLATFORM_TARGETS, so the tool must print one line per
  // platform in that same order.
  std::string lines;
  for (std::string_view target : proto::PLATFORM_TARGETS) {
    lines += fmt::format("stable now: {} {} (build 7)\n", target, release_version());
  }
  EXPECT_EQ(ran.out, lines);
  offer = run(stable->ask_update(Q{Q::Offer{linux_target}}));
  ASSERT_TRUE(offer);
  offered = std::get_if<A::Offer>(&offer->value);
  ASSERT_TRUE(offered && offered->release);
  EXPECT_EQ(offered->release->channel, proto::UpdateChannel::Stable);
  // Checks the whole channel release, channel included, where the dev check above covered only the
  // signed release inside it.
  EXPECT_TRUE(proto::verify_channel_release(proto::built_in_release_key(), *offered->release));
  got = run(stable->download_update(linux_target, offered->release->signed_release.release.sha256));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->installer, linux_seven);
  // The dev device has moved on to build 8.
  offer = run(dev->ask_update(Q{Q::Latest{linux_target}}));
  ASSERT_TRUE(offer);
  const auto* latest = std::get_if<A::Latest>(&offer->value);
  ASSERT_TRUE(latest && latest->release);
  EXPECT_EQ(latest->release->release.build, 8u);
}

TEST_F(ReleaseUpdatesTest, AnAgentDownloadsANewerBuildOfItsChannelAndNothingElse) {
  ASSERT_TRUE(command({"network", "create", "depot", "--admin", "di@example.com"}));
  {
    Store store = open_store(db()).value();
    ASSERT_TRUE(set_update_channel(store, network_id("depot"), proto::UpdateChannel::Dev));
  }
  const std::string ticket = command({"key", "create", "depot", "--agent"}).value();
  Member* agent = joined(ticket, "nas");
  ASSERT_NE(agent, nullptr);
  const std::string target = "linux-x86_64";
  const base::Bytes installer = installer_bytes(90, 200 * 1024 + 9);
  // 320 is above both the 314 that the agent claims to run below and the builds published for this
  // target by the test before.
  const Ran ran = publish_release(write_installer("agent-320", installer), target, 320, ticket);
  ASSERT_EQ(ran.status, std::optional<int>(0)) << ran.err;

  // Shared with the fetch through `setup`. It starts as Looking, so the Downloading{100} found at
  // the end must have been set by the fetch.
  auto status = std::make_shared<agent::SharedUpdateStatus>(
      agent::UpdateStatus{agent::UpdateStatus::Looking{}});
  // The values go by position: 314 is the `build` that is raised to 320 further down, and
  // "quorvel.deb" becomes the name of the stored file.
  agent::FetchSetup setup{agent->node,
                          agent->control,
                          agent->state / "updates",
                          proto::built_in_release_key(),
                          314,
                          target,
                          "quorvel.deb",
                          status};
  auto fetched = run(agent::fetch_offered_update(setup));
  ASSERT_TRUE(fetched) << fetched.error().chain_text();
  // The outer result tells whether the fetch failed, the inner one whether there was anything to
  // fetch.
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->release.release.build, 320u);
  EXPECT_EQ((*fetched)->installer, agent->state / "updates" / "quorvel.deb");
  std::ifstream stored((*fetched)->installer, std::ios::binary);
  EXPECT_EQ(base::Bytes(std::istreambuf_iterator<char>(stored), {}), installer);
  EXPECT_EQ(agent::get_agent_update_status(*status),
            (agent::UpdateStatus{agent::UpdateStatus::Downloading{100}}));

  // Once it runs build 320, the same offer is nothing to fetch.
  setup.build = 320;
  fetched = run(agent::fetch_offered_update(setup));
  ASSERT_TRUE(fetched) << fetched.error().chain_text();
  EXPECT_FALSE(*fetched);
}

TEST_F(ReleaseUpdatesTest, TheKeyComesFromItsVariableOrAPrivateFileOnly) {
  ASSERT_TRUE(command({"network", "create", "vault", "--admin", "cy@example.com"}));
  const std::string ticket = command({"key", "create", "vault", "--agent"}).value_or("");
  const std::filesystem::path key_file = files_.path() / "release.key";
  // The temporary stream closes at the end of the statement, so the key is on disk before the tool
  // starts.
  std::ofstream(key_file) << TEST_RELEASE_SECRET << "\n";
  // Mode 640: the group's read bit alone is enough for a refusal.
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
  // No key in the environment here, so the file is the only source given.
  Ran ran = run_release_tool(
      {"promote", "--build", "7", "--service", ticket, "--key-file", key_file.string()}, {});
  EXPECT_EQ(ran.status, std::optional<int>(1));
  EXPECT_NE(ran.err.find(fmt::format("{} can be read by others than its owner; a release key file "
                                     "must be readable by its owner only (chmod 600)",
                                     key_file.string())),
            std::string::npos)
      << ran.err;

  // Through a private file, a promotion that asks the control plane: nothing of build 99.
  std::filesystem::permissions(key_file, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
  // The exit status is 1 as before, so only the message shows that the key was accepted this time
  // and the control plane was asked. No test here publishes build 99.
  ran = run_release_tool(
      {"promote", "--build", "99", "--service", ticket, "--key-file", key_file.string()}, {});
  EXPECT_EQ(ran.status, std::optional<int>(1));
  EXPECT_NE(ran.err.find(std::string("the control plane has no release of build 99")),
            std::string::npos)
      << ran.err;

  // The default environment still passes a valid key, so the refusal is about the `--key` option
  // alone; it ends with status 2, unlike the other refusals.
  ran = run_release_tool({"promote", "--build", "7", "--service", ticket, "--key", "secret"}, {});
  EXPECT_EQ(ran.status, std::optional<int>(2));
  EXPECT_NE(ran.err.find(RELEASE_KEY_OPTION_REFUSED), std::string::npos) << ran.err;
  // This list replaces the default one, so the malformed value is the only key the tool is given.
  ran = run_release_tool({"promote", "--build", "7", "--service", ticket},
                         {fmt::format("{}=not-a-key", RELEASE_KEY_VARIABLE)});
  EXPECT_EQ(ran.status, std::optional<int>(1));
  EXPECT_NE(ran.err.find(NOT_A_RELEASE_KEY), std::string::npos) << ran.err;
}

} // namespace
} // namespace quorvel::control::e2e
