// The agent's fetch of an offered update against a scripted update service: which builds it
// downloads, where the installer goes, and how the status shows the download.

#include "quorvel/agent/updates/fetch_update.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/testing/update_service_double.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = proto::UpdateReply;

TEST(DownloadPercent, CountsWholePercentsAndNeverPassesAHundred) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t received;
    std::uint64_t total;
    std::uint8_t want;
  };
  // Fractions are cut off, not rounded: 199 * 100 / 200 is 99.5 and gives 99, so 100 shows only
  // once everything has arrived. Receiving more than the total, as in 300 of 100, stays at 100.
  const Case cases[] = {
      {0, 200, 0},
      {100, 200, 50},
      {199, 200, 99},
      {200, 200, 100},
      {300, 100, 100},
      // The product saturates before the division.
      {MAX, MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.received << " of " << c.total);
    EXPECT_EQ(download_percent(c.received, c.total), c.want);
  }
}

// Runs one fetch against a scripted service. A test calls offer first, because fetch takes the
// address from the service that offer starts.
class FetchUpdate : public mesh::testing::UpdateServiceFixture {
protected:
  // The service offers a dev release of `build` for this system.
  void offer(std::uint64_t build) {
    // Size and digest are taken from the very bytes the service sends later, so the download
    // matches its release.
    proto::Release release{"linux-x86_64", "0.5.1-beta", build, installer_.size(),
                           crypto::sha256(installer_)};
    offered_ = *proto::sign_release(key_, std::move(release));
    // The answers are used in order: the offer first, then the installer bytes. A fetch that turns
    // the offer down never asks for the second.
    start_service({mesh::testing::answer_update(Reply{Reply::Offer{
                       proto::ChannelRelease{proto::UpdateChannel::Dev, offered_, {}}}}),
                   mesh::testing::answer_update(Reply{Reply::Sending{}}, installer_)});
  }

  // The outer optional comes from run, the result tells whether the fetch failed, and the inner
  // optional is empty when the offered build was not downloaded. Tests unwrap them in that order.
  std::optional<base::Result<std::optional<FetchedRelease>>> fetch() {
    // The 314 is the build that offers are compared with: 313 and 314 are not newer, 320 is.
    FetchSetup setup{node_, service_->address(), dir_,          key_.public_key(),
                     314,   "linux-x86_64",      "quorvel.deb", status_};
    return transport::testing::run(io_, fetch_offered_update(setup));
  }

  const crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
  base::Bytes installer_ = base::Bytes(200000, 0x5a);
  proto::SignedRelease offered_;
  base::testing::TempFolder folder_;
  // Built from folder_, which therefore has to be declared before it. Nothing creates this path up
  // front, so a test can tell whether the fetch did.
  std::filesystem::path dir_ = folder_.path() / "state" / "updates";
  std::shared_ptr<SharedUpdateStatus> status_ =
      std::make_shared<SharedUpdateStatus>(UpdateStatus{UpdateStatus::Looking{}});
};

TEST_F(FetchUpdate, ABuildThatIsNotNewerIsNeitherDownloadedNorMakesTheFolder) {
  for (std::uint64_t build : {314u, 313u}) {
    SCOPED_TRACE(build);
    offer(build);
    auto fetched = fetch();
    ASSERT_TRUE(fetched && *fetched) << (*fetched).error().chain_text();
    EXPECT_FALSE(**fetched);
    // One request means the fetch stopped after the offer, without asking for the installer.
    EXPECT_EQ(service_->requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(get_agent_update_status(*status_), (UpdateStatus{UpdateStatus::Looking{}}));
    // The next round's offer starts another service, so this one is closed first.
    close_service();
  }
}

TEST_F(FetchUpdate, ANewerBuildIsDownloadedIntoTheUpdatesFolderWithItsProgressShown) {
  offer(320);
  auto fetched = fetch();
  ASSERT_TRUE(fetched && *fetched) << (*fetched).error().chain_text();
  ASSERT_TRUE(**fetched);
  EXPECT_EQ((**fetched)->release, offered_);
  EXPECT_EQ((**fetched)->installer, dir_ / "quorvel.deb");
  EXPECT_EQ(fs::file_size(dir_ / "quorvel.deb"), installer_.size());
  // Downloading 0 first, then a percentage after each piece that arrived.
  const auto seen = status_->watch().current();
  EXPECT_EQ(seen.value, (UpdateStatus{UpdateStatus::Downloading{100}}));
  // How many pieces arrive isn't fixed, so only a lower bound on the status changes is checked.
  EXPECT_GE(seen.version, 2u);
}

} // namespace
} // namespace quorvel::agent
