// A device asking its control plane's update service for the offer of its channel and
// downloading the installer, against a scripted service on loopback: which releases are taken,
// when the device falls back to the latest release, and what a download leaves on disk.

#include "quorvel/mesh/update/update_service.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/testing/update_service_double.h"
#include "quorvel/mesh/update/release_copy.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include "../text_file.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::UpdateReply;
using proto::UpdateRequest;
using testing::answer_update;
using testing::UpdateServiceDouble;
using testing::UpdateStep;

// Runs the update client's two calls, the offer check and the installer download, against a
// scripted service on loopback. A test hands start_service the steps to play, runs check() or
// download() on the fixture's io context, and then compares the result, the requests the service
// read and, for a download, the files in a temporary folder. Releases are signed with the
// fixture's own key, whose public half check() passes along, so a test can spoil one signature or
// one field and leave the rest valid. The time limit passes on the fixture's clock, and only once
// a request has arrived.
constexpr std::string_view TARGET = "linux-x86_64";
constexpr std::chrono::seconds UPDATE_LIMIT = 30s;

// Byte i is i * 7 + 3 modulo 256, so the contents start 3, 10, 17 and depend only on the size. The
// pattern repeats after 256 bytes, which makes most lost or shifted bytes show up in a comparison.
base::Bytes installer_of(std::size_t size) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return bytes;
}

using testing::read_text;

// GoogleTest builds a new fixture for each test, so key, folder and progress start fresh there.
// The cases of a table inside one test share them, which is why those loops close their service
// and rewrite the old installer themselves.
class UpdateServiceTest : public testing::UpdateServiceFixture {
protected:
  proto::SignedRelease release_of(base::ByteView installer, std::string target = "linux-x86_64",
                                  std::uint64_t build = 320) {
    // Size and hash come from the installer itself, so the signed release describes exactly those
    // bytes. A test that wants a mismatch changes the bytes that are sent, not the release.
    proto::Release release{std::move(target), "0.5.1-beta", build, installer.size(),
                           crypto::sha256(installer)};
    // The signature is made for the malformed target name as well, and the dereference relies on
    // that.
    return *proto::sign_release(key_, std::move(release));
  }
  // Without `channel_signed` the channel signature stays empty. With it, the signature covers the
  // release together with the channel, so it is separate from the release's own signature.
  proto::ChannelRelease on_channel(proto::SignedRelease release, proto::UpdateChannel channel,
                                   bool channel_signed) {
    proto::ChannelRelease offer{channel, release, {}};
    if (channel_signed) {
      offer.channel_sig = *proto::sign_channel_release(key_, release.release, channel);
    }
    return offer;
  }

  // Runs `task`; once the service has read a request, the time limit passes on the clock.
  template <class T> std::optional<T> run_past_limit(asio::awaitable<T> task) {
    // Spawned before the task is run, so that both share the io context. The clock does not move
    // by itself, and a task waiting on a silent service needs this helper to reach its limit.
    transport::testing::spawn(io_.get_executor(), let_limit_pass());
    return transport::testing::run(io_, std::move(task));
  }
  asio::awaitable<void> let_limit_pass() {
    asio::steady_timer timer(io_);
    // Polls in real time, because the fixture's clock must stand still until the request was read.
    // Advancing earlier would use up the limit before the service had been asked. The loop also
    // ends when there is no service.
    while (service_ && service_->requests().empty()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // One jump of 30 s, the same limit that check() and download() pass on, so a wait for the
    // answer ends without 30 real seconds going by.
    clock_.advance(UPDATE_LIMIT);
  }

  // There are three outcomes: an error, a success holding nullopt when nothing is offered, and a
  // success holding a release. The test runner wraps one more optional around them, hence the
  // `**checked` in the tests.
  asio::awaitable<base::Result<std::optional<proto::SignedRelease>>> check() {
    return check_offered_update(node_, service_->address(), std::string(TARGET), key_.public_key(),
                                UPDATE_LIMIT);
  }
  asio::awaitable<base::Result<void>> download(const proto::SignedRelease& release) {
    return download_release(node_, service_->address(), release, destination_, UPDATE_LIMIT,
                            [this](std::uint64_t received, std::uint64_t total) {
                              // Progress is appended and not cleared between downloads, so the
                              // last pair belongs to the latest report.
                              progress_.emplace_back(received, total);
                            });
  }

  const crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
  base::testing::TempFolder folder_;
  // Must be declared after `folder_`, since its initializer reads the folder's path.
  fs::path destination_ = folder_.path() / "quorvel.deb";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(UpdateServiceTest, TheChannelsOfferIsTakenOnlyWhenSignedForItsChannelAndThisSystem) {
  const base::Bytes installer = installer_of(100);
  const proto::SignedRelease release = release_of(installer);
  proto::SignedRelease short_sig = release;
  // An Ed25519 signature has 64 bytes; dropping the last leaves 63.
  short_sig.sig.pop_back();
  // Only the capital L is wrong. The release is properly signed, so the form of the target name is
  // what has to get it rejected.
  proto::SignedRelease malformed = release_of(installer, "Linux-x86_64");
  struct Case {
    const char* name;
    UpdateReply reply;
    std::optional<proto::SignedRelease> want;
    // Empty means that the check succeeds and `want` is compared, where nullopt stands for a
    // success without an offer. Otherwise it is the start of the expected message.
    std::string_view error;
  };
  const Case cases[] = {
      {"nothing offered", UpdateReply{UpdateReply::Offer{}}, std::nullopt, ""},
      {"a dev offer needs no channel signature",
       UpdateReply{UpdateReply::Offer{on_channel(release, proto::UpdateChannel::Dev, false)}},
       release, ""},
      {"a stable offer with its channel signature",
       UpdateReply{UpdateReply::Offer{on_channel(release, proto::UpdateChannel::Stable, true)}},
       release, ""},
      {"a stable offer without one",
       UpdateReply{UpdateReply::Offer{on_channel(release, proto::UpdateChannel::Stable, false)}},
       std::nullopt, OFFER_NOT_SIGNED_FOR_CHANNEL},
      {"a release signature of 63 bytes",
       UpdateReply{UpdateReply::Offer{on_channel(short_sig, proto::UpdateChannel::Dev, false)}},
       std::nullopt, OFFER_NOT_SIGNED_FOR_CHANNEL},
      {"a target that is no target name",
       UpdateReply{UpdateReply::Offer{on_channel(malformed, proto::UpdateChannel::Dev, false)}},
       std::nullopt, OFFER_NOT_SIGNED_FOR_CHANNEL},
      {"a release for another system",
       UpdateReply{UpdateReply::Offer{
           on_channel(release_of(installer, "windows-x86_64"), proto::UpdateChannel::Dev, false)}},
       std::nullopt, OFFER_FOR_ANOTHER_SYSTEM},
      {"a refusal", UpdateReply{UpdateReply::Refused{"no such target"}}, std::nullopt,
       "no such target"},
      {"another kind of answer", UpdateReply{UpdateReply::Sending{}}, std::nullopt,
       "unexpected answer: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_service({answer_update(c.reply)});
    auto checked = transport::testing::run(io_, check());
    ASSERT_TRUE(checked);
    if (c.error.empty()) {
      ASSERT_TRUE(*checked) << checked->error().chain_text();
      EXPECT_EQ(**checked, c.want);
    } else {
      ASSERT_FALSE(*checked);
      // Compares only the beginning, because "unexpected answer: " is followed by further text. A
      // message shorter than the expected one still fails, as substr then returns all of it.
      EXPECT_EQ(checked->error().message().substr(0, c.error.size()), c.error);
    }
    // Exactly one request: neither a rejected offer nor a refusal makes the device ask for the
    // latest release.
    ASSERT_EQ(service_->requests().size(), 1u);
    EXPECT_EQ(service_->requests()[0], (UpdateRequest{UpdateRequest::Offer{std::string(TARGET)}}));
    close_service();
  }
}

TEST_F(UpdateServiceTest, AServiceThatEndsTheOfferQuestionUnansweredIsAskedForTheLatestRelease) {
  const base::Bytes installer = installer_of(100);
  const proto::SignedRelease release = release_of(installer);
  start_service({{UpdateStep::Kind::EndStream, {}, {}},
                 answer_update(UpdateReply{UpdateReply::Latest{release}})});
  auto checked = transport::testing::run(io_, check());
  ASSERT_TRUE(checked && *checked) << checked->error().chain_text();
  EXPECT_EQ(**checked, release);
  // The order counts: the offer is asked for first, and the latest release only after that stream
  // ended without an answer.
  EXPECT_EQ(service_->requests(), (std::vector<UpdateRequest>{
                                      UpdateRequest{UpdateRequest::Offer{std::string(TARGET)}},
                                      UpdateRequest{UpdateRequest::Latest{std::string(TARGET)}}}));
}

TEST_F(UpdateServiceTest, TheLatestReleaseMustCarryTheReleaseSignature) {
  const base::Bytes installer = installer_of(100);
  proto::SignedRelease forged = release_of(installer);
  // Flips one bit and keeps the length, so the signature has to be verified, not just measured, to
  // notice it.
  forged.sig[0] ^= 1;
  start_service({{UpdateStep::Kind::EndStream, {}, {}},
                 answer_update(UpdateReply{UpdateReply::Latest{forged}})});
  auto checked = transport::testing::run(io_, check());
  ASSERT_TRUE(checked && !*checked);
  EXPECT_EQ(checked->error().message(), OFFER_NOT_SIGNED);
}

TEST_F(UpdateServiceTest, ASilentServiceIsNoReasonToFallBack) {
  start_service({{UpdateStep::Kind::Silent, {}, {}}});
  auto checked = run_past_limit(check());
  ASSERT_TRUE(checked && !*checked);
  EXPECT_EQ(checked->error().message(), UPDATES_DO_NOT_ANSWER);
  // A fallback would appear here as a second request.
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(UpdateServiceTest, ADownloadReplacesTheInstallerAndAnyOldPartialFile) {
  // Three whole blocks and 5 bytes, so the size is no multiple of COPY_BLOCK and the end of the
  // copy is a short one.
  const base::Bytes installer = installer_of(3 * COPY_BLOCK + 5);
  const proto::SignedRelease release = release_of(installer);
  std::ofstream(destination_) << "the old installer";
  fs::path partial = destination_;
  partial += PARTIAL_DOWNLOAD_SUFFIX;
  // Five blocks are longer than the new installer. If the download wrote over this file without
  // emptying it, old bytes would remain behind the new ones.
  std::ofstream(partial) << std::string(5 * COPY_BLOCK, 'x');
  start_service({answer_update(UpdateReply{UpdateReply::Sending{}}, installer)});

  auto downloaded = transport::testing::run(io_, download(release));
  ASSERT_TRUE(downloaded && *downloaded) << downloaded->error().chain_text();
  EXPECT_EQ(read_text(destination_), std::string(installer.begin(), installer.end()));
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_FALSE(progress_.empty());
  // The last report must be the full size out of the full size; earlier reports are not checked.
  EXPECT_EQ(progress_.back(), std::pair(std::uint64_t{installer.size()}, release.release.size));
  EXPECT_EQ(service_->requests(), (std::vector<UpdateRequest>{UpdateRequest{UpdateRequest::Download{
                                      std::string(TARGET), release.release.sha256}}}));
}

TEST_F(UpdateServiceTest, AFailedDownloadLeavesTheOldInstallerAndNoPartialFile) {
  const base::Bytes installer = installer_of(2 * COPY_BLOCK);
  const proto::SignedRelease release = release_of(installer);
  base::Bytes corrupted = installer;
  // Only the last byte differs and the size is right, so the damage cannot be known before the
  // whole file has arrived.
  corrupted.back() ^= 0xff;
  // One block of the two that the release promises.
  const base::Bytes half(installer.begin(), installer.begin() + COPY_BLOCK);
  struct Case {
    const char* name;
    UpdateStep step;
    std::string_view error;
  };
  const Case cases[] = {
      {"corrupted bytes", answer_update(UpdateReply{UpdateReply::Sending{}}, corrupted),
       DOWNLOAD_DAMAGED},
      {"a stream that ends early", answer_update(UpdateReply{UpdateReply::Sending{}}, half),
       proto::UPDATE_FILE_ENDED_EARLY},
      {"a refusal", answer_update(UpdateReply{UpdateReply::Refused{"it is gone"}}), "it is gone"},
      {"no answer", {UpdateStep::Kind::Silent, {}, {}}, UPDATES_DO_NOT_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so the check below shows what this download left and not what an
    // earlier one did.
    std::ofstream(destination_) << "the old installer";
    start_service({c.step});
    // Only the silent case needs the clock to move; the other steps end the download by
    // themselves.
    auto downloaded = c.step.kind == UpdateStep::Kind::Silent
                          ? run_past_limit(download(release))
                          : transport::testing::run(io_, download(release));
    ASSERT_TRUE(downloaded && !*downloaded);
    EXPECT_EQ(downloaded->error().message(), c.error);
    EXPECT_EQ(read_text(destination_), "the old installer");
    fs::path partial = destination_;
    partial += PARTIAL_DOWNLOAD_SUFFIX;
    EXPECT_FALSE(fs::exists(partial));
    close_service();
  }
}

} // namespace
} // namespace quorvel::mesh
