/*
 * Exercises the update service from the client side, as a publishing tool and as devices. Each
 * request gets its own connection and one two-way stream: call writes the request frame, reply_on
 * reads one answer, and ask, publish and download build the three kinds of exchange on them. They
 * close the connection once the answer is in, which frees the service's slot. The tests check the
 * replies and also the files left in the updates folder. Where a limit or a timeout matters, they
 * take permits straight from updates_ or move clock_ forward.
 */
#include "../control_service_fixture.h"

#include "quorvel/control/updates/release_publishing.h"
#include "quorvel/control/updates/update_server.h"

#include "quorvel/control/testing/release_key.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/hex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control::testing {
namespace {

namespace asio = boost::asio;
using Q = proto::UpdateRequest;
using A = proto::UpdateReply;

constexpr std::string_view LINUX = "linux-x86_64";
// 204800 bytes, more than three of download's 65536-byte buffers, so a whole download takes at
// least four reads.
constexpr std::size_t INSTALLER_SIZE = 200 * 1024;

// Gives nullopt both for a missing reply and for one that is no refusal, so comparing the result
// with an expected text fails cleanly in either case.
std::optional<std::string> refused_text(const std::optional<A>& reply) {
  if (!reply) {
    return std::nullopt;
  }
  if (const auto* refused = std::get_if<A::Refused>(&reply->value)) {
    return refused->reason;
  }
  return std::nullopt;
}

// One request's stream: the request went out, the send half stays open.
struct UpdateCall {
  // Kept so that the caller can close the whole connection, not just the stream, when the exchange
  // is over.
  transport::Connection connection;
  transport::SendStream send;
  transport::RecvStream recv;
};

class UpdateServerTest : public ControlServiceFixture {
protected:
  // Opens a new connection and stream and sends `body` as one frame. Nullopt means a step failed;
  // a failed connect is reported here, the later steps are left to the caller.
  boost::asio::awaitable<std::optional<UpdateCall>> call(transport::Endpoint& device,
                                                         base::ByteView body) {
    auto connection = co_await connect(device, proto::UPDATE_PROTOCOL);
    // The message is evaluated just when the expectation fails, so error() is not called on a good
    // connection.
    EXPECT_TRUE(connection) << connection.error().chain_text();
    if (!connection) {
      co_return std::nullopt;
    }
    connections_.push_back(*connection);
    auto stream = co_await connection->open_bi();
    if (!stream) {
      co_return std::nullopt;
    }
    // Splitting consumes the stream: first is the send half, second the receive half.
    auto halves = std::move(*stream).split();
    // The send half is not finished here, because publish still has to send the installer on it.
    if (!co_await proto::write_frame(halves.first, body)) {
      co_return std::nullopt;
    }
    co_return UpdateCall{*connection, std::move(halves.first), std::move(halves.second)};
  }

  // Nullopt without a test failure means that no whole frame arrived, which the tests of oversized
  // and silent requests expect. A frame that arrives but does not decode fails the test as well.
  // `call` is held by reference and has to outlive the await.
  static boost::asio::awaitable<std::optional<A>> reply_on(UpdateCall& call) {
    auto body = co_await proto::read_frame(call.recv, proto::MAX_FRAME_LEN);
    if (!body) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<A>(*body);
    EXPECT_TRUE(reply);
    if (!reply) {
      co_return std::nullopt;
    }
    co_return std::move(*reply);
  }

  boost::asio::awaitable<std::optional<A>> ask(transport::Endpoint& device, const Q& request) {
    // call takes a view, so the encoded request lives in this local until the frame is written.
    const base::Bytes body = proto::encode(request).value();
    std::optional<UpdateCall> open = co_await call(device, body);
    if (!open) {
      co_return std::nullopt;
    }
    (void)co_await open->send.finish();
    std::optional<A> reply = co_await reply_on(*open);
    // As a client does once it has its answer, which frees the service's slot.
    open->connection.close(0, "done");
    co_return reply;
  }

  // Publishes `release` with `bytes` as its installer; the answers in order.
  boost::asio::awaitable<std::vector<A>>
  publish(transport::Endpoint& client, const proto::SignedRelease& release, base::ByteView bytes) {
    // The number of answers tells how far it got: none if there was no stream or reply, one if the
    // service refused or already had the release, two if it asked for the bytes and then gave its
    // verdict.
    std::vector<A> answers;
    const base::Bytes body = proto::encode(Q{release}).value();
    std::optional<UpdateCall> open = co_await call(client, body);
    if (!open) {
      co_return answers;
    }
    std::optional<A> first = co_await reply_on(*open);
    if (!first) {
      open->connection.close(0, "done");
      co_return answers;
    }
    answers.push_back(*first);
    // The installer goes out just after Ready; any other first answer ends the exchange without an
    // upload.
    if (std::holds_alternative<A::Ready>(first->value)) {
      // as_tuple hands back a failed write as an error code instead of throwing through the
      // coroutine.
      auto [code, count] =
          co_await asio::async_write(open->send, asio::buffer(bytes.data(), bytes.size()),
                                     asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(code) << code.message();
      (void)count;
      (void)co_await open->send.finish();
      // The verdict comes after finish, since the end of the stream is what tells the service that
      // a short upload is over.
      if (std::optional<A> last = co_await reply_on(*open)) {
        answers.push_back(*last);
      }
    }
    open->connection.close(0, "done");
    co_return answers;
  }

  boost::asio::awaitable<bool> published(transport::Endpoint& client,
                                         const proto::SignedRelease& release,
                                         base::ByteView bytes) {
    std::vector<A> answers = co_await publish(client, release, bytes);
    // Looks at the last answer, so a release accepted at once and one accepted after an upload
    // both count.
    co_return !answers.empty() && std::holds_alternative<A::Published>(answers.back().value);
  }

  // The first answer to a download and the bytes after it, to the end of the stream.
  struct Downloaded {
    std::optional<A> answer;
    base::Bytes bytes;
    // Set when the stream ended with anything but a normal end of file.
    bool reset = false;
  };
  boost::asio::awaitable<Downloaded> download(transport::Endpoint& device, std::string_view target,
                                              const std::array<std::uint8_t, 32>& sha256) {
    Downloaded got;
    const base::Bytes body = proto::encode(Q{Q::Download{std::string(target), sha256}}).value();
    std::optional<UpdateCall> open = co_await call(device, body);
    if (!open) {
      co_return got;
    }
    (void)co_await open->send.finish();
    got.answer = co_await reply_on(*open);
    // Bytes follow just after Sending; a refusal or a missing reply goes back to the test as it
    // is.
    if (!got.answer || !std::holds_alternative<A::Sending>(got.answer->value)) {
      open->connection.close(0, "done");
      co_return got;
    }
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto [code, count] = co_await open->recv.async_read_some(asio::buffer(buffer),
                                                               asio::as_tuple(asio::use_awaitable));
      // Appended before the code is looked at, so bytes delivered together with an error are kept.
      got.bytes.insert(got.bytes.end(), buffer.begin(), buffer.begin() + count);
      if (code) {
        // End of file is how a complete download finishes, so it does not count as a reset.
        got.reset = code != asio::error::eof;
        break;
      }
    }
    open->connection.close(0, "done");
    co_return got;
  }

  // Changes the database row directly, so a test can switch channels without a request to the
  // service.
  void set_channel(const std::string& network, std::string_view channel) {
    SQLite::Statement update(db_, "UPDATE networks SET update_channel = ?1 WHERE id = ?2");
    update.bind(1, std::string(channel));
    update.bind(2, network);
    update.exec();
  }

  std::filesystem::path updates() const { return folder_.path() / UPDATES_FOLDER; }

  // Each platform's installer of `build`, published.
  struct Published {
    // Kept with the release so that tests can later compare downloads with the exact bytes
    // published.
    std::string target;
    base::Bytes bytes;
    proto::SignedRelease release;
  };
  // The result follows the order of PLATFORM_TARGETS, and the tests index it: entry 1 is macos and
  // entry 2, the last, is linux-x86_64.
  boost::asio::awaitable<std::vector<Published>> publish_all(transport::Endpoint& client,
                                                             std::uint64_t build) {
    std::vector<Published> all;
    // Three seeds for each build: build 7 uses 21, 22 and 23, and build 8 starts at 24, so
    // neighbouring builds share none.
    std::uint8_t seed = static_cast<std::uint8_t>(build * 3);
    for (std::string_view target : proto::PLATFORM_TARGETS) {
      base::Bytes bytes = installer_bytes(seed++, INSTALLER_SIZE);
      proto::SignedRelease release = signed_test_release(target, build, bytes);
      // A failed publish is recorded but the entry is still added, so the indexes keep their
      // meaning.
      EXPECT_TRUE(co_await published(client, release, bytes)) << target;
      // The moves have to come after the await above, which still reads `bytes` and `release`.
      all.push_back({std::string(target), std::move(bytes), std::move(release)});
    }
    co_return all;
  }

  // Each release is signed anew for stable; the signature it was published with is not reused.
  static Q promotion(const std::vector<Published>& all) {
    Q::Promote promote;
    for (const Published& one : all) {
      promote.releases.push_back(stable_signed(one.release.release));
    }
    return Q{promote};
  }
};

TEST_F(UpdateServerTest, APublishedReleaseIsOfferedOnDevAndDownloadedWhole) {
  run([&]() -> boost::asio::awaitable<void> {
    // The tool is not enrolled, yet its publishing is accepted: the signature on the release is
    // what counts there. The device has to be enrolled for what it asks.
    transport::Endpoint tool = co_await client();
    transport::Endpoint device = co_await client();
    enrol(device, "laptop");
    const base::Bytes bytes = installer_bytes(1, INSTALLER_SIZE);
    const proto::SignedRelease seven = signed_test_release(LINUX, 7, bytes);

    std::vector<A> answers = co_await publish(tool, seven, bytes);
    // Has to stop the test, since the next lines index the answers. gtest's own ASSERT macros use
    // a plain return, which a coroutine may not contain.
    CO_ASSERT_TRUE(answers.size() == 2u);
    EXPECT_TRUE(std::holds_alternative<A::Ready>(answers[0].value));
    EXPECT_TRUE(std::holds_alternative<A::Published>(answers[1].value));
    const std::string installer = std::string(LINUX) + "." + base::to_hex(seven.release.sha256);
    // The latest record, the per-build record and the installer, which is named by its digest.
    const std::string names[] = {std::string(LINUX) + ".release",
                                 std::string(LINUX) + ".b7.release", installer};
    for (const std::string& name : names) {
      EXPECT_TRUE(std::filesystem::is_regular_file(updates() / name)) << name;
    }
    // The upload's temporary file must be gone once the release is in place.
    EXPECT_FALSE(std::filesystem::exists(updates() / INCOMING_FILE));

    // The same release again is published at once, without its bytes.
    answers = co_await publish(tool, seven, {});
    CO_ASSERT_TRUE(answers.size() == 1u);
    EXPECT_TRUE(std::holds_alternative<A::Published>(answers[0].value));

    const Q offer_request{Q::Offer{std::string(LINUX)}};
    std::optional<A> offer = co_await ask(device, offer_request);
    CO_ASSERT_TRUE(offer);
    // A dev offer carries an empty stable signature.
    const proto::ChannelRelease dev{proto::UpdateChannel::Dev, seven, {}};
    EXPECT_EQ(*offer, A{A::Offer{dev}});
    const Q latest_request{Q::Latest{std::string(LINUX)}};
    std::optional<A> latest = co_await ask(device, latest_request);
    // Latest answers with the signed release alone, without a channel.
    EXPECT_EQ(latest, A{A::Latest{seven}});

    Downloaded got = co_await download(device, LINUX, seven.release.sha256);
    CO_ASSERT_TRUE(got.answer);
    EXPECT_TRUE(std::holds_alternative<A::Sending>(got.answer->value));
    EXPECT_FALSE(got.reset);
    EXPECT_EQ(got.bytes, bytes);

    // A digest that is no current release's.
    std::array<std::uint8_t, 32> other = seven.release.sha256;
    // One flipped bit gives a well-formed digest that names no release.
    other[0] ^= 1;
    got = co_await download(device, LINUX, other);
    EXPECT_EQ(refused_text(got.answer), proto::UPDATE_NEWER_VERSION);
  });
}

TEST_F(UpdateServerTest, DeviceRequestsAreRefusedToStrangersAndForBadTargets) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint stranger = co_await client();
    transport::Endpoint device = co_await client();
    enrol(device, "laptop");
    {
      const Q request = Q{Q::Offer{std::string(LINUX)}};
      // The stranger can connect and send; the refusal is an ordinary reply from the service.
      const std::optional<A> reply = co_await ask(stranger, request);
      EXPECT_EQ(refused_text(reply), DEVICE_NOT_ENROLLED);
    }
    {
      const Q request = Q{Q::Latest{std::string(LINUX)}};
      const std::optional<A> reply = co_await ask(stranger, request);
      EXPECT_EQ(refused_text(reply), DEVICE_NOT_ENROLLED);
    }
    // An upper-case letter, an empty name, the temporary file's name and 33 characters: all get
    // the same refusal as an unknown target.
    const std::string targets[] = {"Linux", "", "incoming", std::string(33, 'a')};
    for (const std::string& target : targets) {
      {
        const Q request = Q{Q::Latest{target}};
        const std::optional<A> reply = co_await ask(device, request);
        EXPECT_EQ(refused_text(reply), proto::UPDATE_NO_SUCH_TARGET) << target;
      }
    }
    // Nothing published: no offer, which is no refusal.
    {
      const Q request = Q{Q::Offer{"macos"}};
      const std::optional<A> reply = co_await ask(device, request);
      // An empty offer, so a client can tell "nothing for you yet" from an error.
      EXPECT_EQ(reply, A{A::Offer{}});
    }
  });
}

TEST_F(UpdateServerTest, PublishingRefusesWhatWasNotSignedOrNotSent) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint tool = co_await client();
    const base::Bytes bytes = installer_bytes(2, INSTALLER_SIZE);
    const proto::SignedRelease forty_two = signed_test_release(LINUX, 42, bytes);

    // Another key's signature.
    proto::SignedRelease forged = forty_two;
    // The signature covers the same release and is valid for its own, freshly made key, so the key
    // is the one thing wrong.
    forged.sig =
        proto::sign_release(crypto::Ed25519SecretKey::generate().value(), forty_two.release)
            .value()
            .sig;
    std::vector<A> answers = co_await publish(tool, forged, bytes);
    // One answer: the signature is checked before Ready, so no installer bytes are sent.
    CO_ASSERT_TRUE(answers.size() == 1u);
    EXPECT_EQ(refused_text(answers[0]), proto::UPDATE_NOT_SIGNED);

    // One byte short, then the stream's end.
    answers = co_await publish(tool, forty_two, base::ByteView(bytes).first(bytes.size() - 1));
    // Ready comes first, because the missing byte shows only when the stream ends.
    CO_ASSERT_TRUE(answers.size() == 2u);
    EXPECT_EQ(refused_text(answers[1]), proto::UPDATE_FILE_ENDED_EARLY);
    // A failed upload must not leave its partial file behind.
    EXPECT_FALSE(std::filesystem::exists(updates() / INCOMING_FILE));

    // Other bytes than were signed (a file changed after its digest was taken).
    base::Bytes changed = bytes;
    // The length stays the same, so nothing but the digest can reveal the change.
    changed[1000] ^= 0xff;
    answers = co_await publish(tool, forty_two, changed);
    CO_ASSERT_TRUE(answers.size() == 2u);
    EXPECT_EQ(refused_text(answers[1]), proto::UPDATE_NOT_THE_SIGNED_FILE);
    EXPECT_FALSE(std::filesystem::exists(updates() / INCOMING_FILE));

    // The permit came back each time; more bytes than signed are left unread.
    base::Bytes longer = bytes;
    longer.resize(bytes.size() + 100, 0x11);
    // 204900 bytes are sent, and the first 204800 are the signed installer, so the release is
    // accepted.
    EXPECT_TRUE(co_await published(tool, forty_two, longer));

    // An older build is refused; a different build 42 replaces the first.
    const base::Bytes older = installer_bytes(3, INSTALLER_SIZE);
    const proto::SignedRelease forty_one = signed_test_release(LINUX, 41, older);
    answers = co_await publish(tool, forty_one, older);
    CO_ASSERT_TRUE(answers.size() == 1u);
    // The comparison is by build number: 41 is below 42 and refused, while an equal number is let
    // through, as the next step shows.
    EXPECT_EQ(refused_text(answers[0]), "build 42 is already out");
    const base::Bytes again = installer_bytes(4, INSTALLER_SIZE);
    const proto::SignedRelease replacement = signed_test_release(LINUX, 42, again);
    EXPECT_TRUE(co_await published(tool, replacement, again));
    // With the records rewritten for the replacement, nothing names the first installer any more,
    // so it is removed.
    EXPECT_FALSE(std::filesystem::exists(
        updates() / (std::string(LINUX) + "." + base::to_hex(forty_two.release.sha256))));

    // While another publish holds the permit.
    std::optional<Permits::Permit> held = updates_->publishing.try_take();
    const base::Bytes next = installer_bytes(5, INSTALLER_SIZE);
    const proto::SignedRelease forty_three = signed_test_release(LINUX, 43, next);
    answers = co_await publish(tool, forty_three, next);
    // One answer again: the busy refusal comes before any bytes are asked for.
    CO_ASSERT_TRUE(answers.size() == 1u);
    EXPECT_EQ(refused_text(answers[0]), proto::UPDATE_PUBLISH_BUSY);
  });
}

TEST_F(UpdateServerTest, ABuildBecomesStableOnEveryPlatformAtOnce) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint tool = co_await client();
    transport::Endpoint device = co_await client();
    enrol(device, "laptop");
    // From here on the device's offers follow the stable channel.
    set_channel(OFFICE, "stable");
    std::vector<Published> seven = co_await publish_all(tool, 7);
    const base::Bytes notes = installer_bytes(9, 100);
    // Notes are published alone, with the same build number as the platforms, but are not one of
    // them.
    const proto::SignedRelease notes_release = signed_test_release("notes", 7, notes);
    EXPECT_TRUE(co_await published(tool, notes_release, notes));

    // Stable before any promotion: nothing for a platform, the latest notes as a dev offer.
    {
      const Q request = Q{Q::Offer{std::string(LINUX)}};
      const std::optional<A> reply = co_await ask(device, request);
      // Build 7 is published for this platform, but without a stable record a stable device is
      // offered nothing.
      EXPECT_EQ(reply, A{A::Offer{}});
    }
    // Notes cannot be promoted, as shown further down, so even a stable device gets the latest
    // ones, marked Dev and without a stable signature.
    const proto::ChannelRelease notes_offer{proto::UpdateChannel::Dev, notes_release, {}};
    {
      const Q request = Q{Q::Offer{"notes"}};
      const std::optional<A> reply = co_await ask(device, request);
      EXPECT_EQ(reply, A{A::Offer{notes_offer}});
    }

    // The comparison is exact: Stored has to answer in platform order and leave out the notes,
    // though they are build 7 too.
    std::vector<proto::SignedRelease> stored;
    for (const Published& one : seven) {
      stored.push_back(one.release);
    }
    {
      const Q request = Q{Q::Stored{7}};
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(reply, A{A::Stored{stored}});
    }
    {
      const Q request = Q{Q::Stored{8}};
      const std::optional<A> reply = co_await ask(tool, request);
      // A build nobody published gives an empty list, not a refusal.
      EXPECT_EQ(reply, A{A::Stored{}});
    }

    Q partial = promotion(seven);
    // Refers into `partial`. Each request below copies `partial`, so the removals add up from one
    // request to the next.
    auto& partial_list = std::get<Q::Promote>(partial.value).releases;
    // Drops the last platform, linux-x86_64, which the refusal must name.
    partial_list.pop_back();
    {
      const Q request = partial;
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply),
                "build 7 cannot become stable without linux-x86_64: all platforms ship together");
    }
    // Now macos is missing too, and the refusal lists both in platform order.
    partial_list.pop_back();
    {
      const Q request = partial;
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply),
                "build 7 cannot become stable without macos, linux-x86_64: all platforms ship "
                "together");
    }

    Q wrong = promotion(seven);
    auto& wrong_list = std::get<Q::Promote>(wrong.value).releases;
    // The signature made for publishing is genuine but does not count for stable; otherwise
    // publishing a build would be enough to promote it.
    wrong_list[0].sig = seven[0].release.sig;
    {
      const Q request = wrong;
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply), NOT_SIGNED_FOR_STABLE);
    }
    // Entry 0 now repeats macos with a good stable signature, and the first platform is missing.
    // The answer names the repeat, so duplicates are looked for before completeness.
    wrong_list[0] = wrong_list[1];
    {
      const Q request = wrong;
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply), "macos is there twice");
    }
    {
      const Q request = Q{Q::Promote{}};
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply), NOTHING_TO_PROMOTE);
    }
    {
      // Correctly signed for stable, yet refused: promotion is for platforms alone.
      const Q request = Q{Q::Promote{{stable_signed(notes_release.release)}}};
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply), "there are no releases for notes");
    }

    {
      const Q request = promotion(seven);
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(reply, A{A::Published{}});
    }
    // Entry 2 is linux-x86_64. The offer must carry both the publishing signature, inside the
    // release, and the stable one.
    const proto::ChannelRelease stable{proto::UpdateChannel::Stable, seven[2].release,
                                       stable_signed(seven[2].release.release).sig};
    {
      const Q request = Q{Q::Offer{std::string(LINUX)}};
      const std::optional<A> reply = co_await ask(device, request);
      EXPECT_EQ(reply, A{A::Offer{stable}});
    }
    // Again: nothing changes.
    const auto stable_file = updates() / (std::string(LINUX) + ".stable");
    // An unchanged time after the second promotion shows that the record was not written again.
    const auto written = std::filesystem::last_write_time(stable_file);
    {
      const Q request = promotion(seven);
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(reply, A{A::Published{}});
    }
    EXPECT_EQ(std::filesystem::last_write_time(stable_file), written);

    // Build 8 is published and becomes the latest; a stable device still downloads build 7,
    // a dev device gets build 8, and both may download either current installer.
    std::vector<Published> eight = co_await publish_all(tool, 8);
    // Build 7 is no longer the latest; it can be downloaded because the stable record still names
    // it.
    Downloaded got = co_await download(device, LINUX, seven[2].release.release.sha256);
    EXPECT_EQ(got.bytes, seven[2].bytes);
    // The device is on stable, but a download is not limited to its own channel's build.
    got = co_await download(device, LINUX, eight[2].release.release.sha256);
    EXPECT_EQ(got.bytes, eight[2].bytes);

    {
      // Moves stable to build 8, so that the promotion of build 7 after it is a step back.
      const Q request = promotion(eight);
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(reply, A{A::Published{}});
    }
    {
      // These are the same signed releases that were accepted earlier; it is the build now on
      // stable that makes them too old.
      const Q request = promotion(seven);
      const std::optional<A> reply = co_await ask(tool, request);
      EXPECT_EQ(refused_text(reply), "build 8 is on stable already; stable never goes back");
    }
  });
}

TEST_F(UpdateServerTest, DownloadsBeyondSixteenAreRefusedAtOnce) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint tool = co_await client();
    transport::Endpoint device = co_await client();
    enrol(device, "laptop");
    const base::Bytes bytes = installer_bytes(1, INSTALLER_SIZE);
    const proto::SignedRelease seven = signed_test_release(LINUX, 7, bytes);
    EXPECT_TRUE(co_await published(tool, seven, bytes));

    // Holding the permits here fills the limit without sixteen real downloads.
    std::vector<Permits::Permit> running;
    for (std::size_t i = 0; i < MAX_DOWNLOADS; ++i) {
      // Dereferenced unchecked, which rests on no download having run yet in this test: all
      // MAX_DOWNLOADS permits are still free.
      running.push_back(*updates_->downloads.try_take());
    }
    Downloaded got = co_await download(device, LINUX, seven.release.sha256);
    EXPECT_EQ(refused_text(got.answer), proto::UPDATE_TOO_MANY_DOWNLOADS);
    // Destroying one permit gives back one place, which is enough for the next download.
    running.pop_back();
    got = co_await download(device, LINUX, seven.release.sha256);
    EXPECT_EQ(got.bytes, bytes);

    // An installer shorter than its record: the stream is reset after the bytes there are.
    running.clear();
    const auto file = updates() / (std::string(LINUX) + "." + base::to_hex(seven.release.sha256));
    // The record still describes 204800 bytes while the file now holds 1000.
    std::filesystem::resize_file(file, 1000);
    got = co_await download(device, LINUX, seven.release.sha256);
    // The service has already answered Sending when the bytes run out, so a reset is what tells
    // the client that the download is incomplete.
    EXPECT_TRUE(got.answer && std::holds_alternative<A::Sending>(got.answer->value));
    EXPECT_TRUE(got.reset);
    // A reset drops what was still on its way.
    EXPECT_LE(got.bytes.size(), 1000u);
  });
}

TEST_F(UpdateServerTest, RequestsLargerThanTheLimitOrNeverSentGetNoAnswer) {
  run([&]() -> boost::asio::awaitable<void> {
    transport::Endpoint device = co_await client();
    enrol(device, "laptop");
    // A Latest of exactly 4096 bytes is read (and refused for its target); one more byte is not.
    const auto latest_of_size = [](std::size_t size) {
      // The tag, then a two-byte length of the target.
      return proto::encode(Q{Q::Latest{std::string(size - 3, 'a')}}).value();
    };
    // Confirms the arithmetic of the helper: for 4096 it takes 4093 letters, and one tag byte plus
    // two length bytes make up the rest. If the encoding changed, the two requests would no longer
    // sit on either side of the limit.
    CO_ASSERT_TRUE(latest_of_size(UPDATE_FRAME_LIMIT).size() == UPDATE_FRAME_LIMIT);
    const base::Bytes at_limit = latest_of_size(UPDATE_FRAME_LIMIT);
    const base::Bytes over_limit = latest_of_size(UPDATE_FRAME_LIMIT + 1);
    // The send half stays open, so the answer below also shows that the service acts on the
    // complete frame without waiting for the stream to end.
    std::optional<UpdateCall> open = co_await call(device, at_limit);
    CO_ASSERT_TRUE(open);
    EXPECT_EQ(refused_text(co_await reply_on(*open)), proto::UPDATE_NO_SUCH_TARGET);
    open = co_await call(device, over_limit);
    CO_ASSERT_TRUE(open);
    // One byte over gives no reply at all, not a refusal.
    EXPECT_FALSE(co_await reply_on(*open));

    // A silent peer: after the request wait its stream ends without an answer.
    auto connection = co_await connect(device, proto::UPDATE_PROTOCOL);
    CO_ASSERT_TRUE(connection);
    connections_.push_back(*connection);
    // Opened by hand because call would send a complete frame.
    auto stream = co_await connection->open_bi();
    CO_ASSERT_TRUE(stream);
    auto halves = std::move(*stream).split();
    // The stream reaches the service only with its first byte: send half a frame header.
    const std::uint8_t part[] = {0};
    // The result is dropped; as_tuple keeps a failed write from throwing.
    co_await asio::async_write(halves.first, asio::buffer(part),
                               asio::as_tuple(asio::use_awaitable));
    // Lets the service take up the stream and start its wait. If the clock moved first, the wait
    // would begin after the jump and not run out.
    co_await settle();
    // One second past the limit on the test's own clock, so no real waiting is needed.
    clock_.advance(UPDATE_REQUEST_WAIT + std::chrono::seconds(1));
    // Wraps the loose halves so that reply_on can read from them like from any other call.
    UpdateCall silent{*connection, std::move(halves.first), std::move(halves.second)};
    EXPECT_FALSE(co_await reply_on(silent));
  });
}

} // namespace
} // namespace quorvel::control::testing
