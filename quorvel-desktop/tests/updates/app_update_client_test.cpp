/*
 * Checks how update requests are answered and what an update client reports when it has neither a
 * helper nor a network. The first and last tests run tables of a status before, a question and a
 * status after, once for requests from peers and once for the app's own device. Both go through a
 * shared AppUpdateStatus, which the answer may move and then repeats in its reply. The middle test
 * runs the client's coroutines on a local io_context and compares the error texts.
 */
#include "quorvel/desktop/updates/app_update_client.h"

#include "quorvel/mesh/versions/device_asks.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace quorvel::desktop::app_update_client_test {
namespace {

// Ids differ in their first byte alone; the remaining bytes stay zero.
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

TEST(UpgradeAnswers, OnlyAnAdminsDeviceMovesTheStatusAndEveryAnswerCarriesIt) {
  struct Case {
    const char* name;
    UpdateStatus before;
    std::uint8_t peer;
    // True sends Update, false sends Status.
    bool update;
    UpdateStatus after;
  };
  // Ready and Failed turn to Looking when an admin asks for an update, while Downloading at 7
  // stays as it is, so a repeated request doesn't restart work under way. Peer 2 is no admin and
  // still gets an answer, just without any effect.
  const Case cases[] = {
      {"an admin asks", UpdateStatus{UpdateStatus::Ready{}}, 1, true,
       UpdateStatus{UpdateStatus::Looking{}}},
      {"an admin asks after a failure", UpdateStatus{UpdateStatus::Failed{"x"}}, 1, true,
       UpdateStatus{UpdateStatus::Looking{}}},
      {"an admin asks while it downloads", UpdateStatus{UpdateStatus::Downloading{7}}, 1, true,
       UpdateStatus{UpdateStatus::Downloading{7}}},
      {"another device asks", UpdateStatus{UpdateStatus::Ready{}}, 2, true,
       UpdateStatus{UpdateStatus::Ready{}}},
      {"an admin only asks how it stands", UpdateStatus{UpdateStatus::Newest{}}, 1, false,
       UpdateStatus{UpdateStatus::Newest{}}},
  };
  AdminSet admins;
  // Peer 1 is the one admin, which makes peer 2 the ordinary device of the table.
  admins.ids.insert(id_of(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that no status carries over from the case before.
    AppUpdateStatus status;
    status.set(c.before);
    const UpgradeRequest request = c.update ? UpgradeRequest{UpgradeRequest::Update{}}
                                            : UpgradeRequest{UpgradeRequest::Status{}};
    const UpgradeReply reply = answer_upgrade_question(request, id_of(c.peer), admins, status);
    EXPECT_EQ(status.get(), c.after);
    // The reply holds the status after the request took effect: an admin's Update on Ready is
    // answered with Looking, not Ready.
    EXPECT_EQ(reply, (UpgradeReply{UpgradeState{"0.5.0-beta (build 314)", 314, c.after}}));
  }
}

TEST(AppUpdateClient, WithoutTheUpdateHelperTheInstallerStepFailsAndOutsideANetworkNothingIsAsked) {
  base::ManualClock clock;
  boost::asio::io_context io;
  const base::testing::TempFolder folder;
  // No node and no control plane address stand for a device outside a network, and the connector
  // fails as if the helper's pipe did not exist.
  const AppUpdateClient client = make_app_update_client(AppUpdateLink{
      .node = nullptr,
      .control = [] { return std::nullopt; },
      .release_key = proto::built_in_release_key(),
      .connect_helper = []() -> boost::asio::awaitable<base::Result<sys::LocalStream>> {
        co_return base::Error("connecting to the update helper: No such file or directory");
      },
      .clock = &clock,
      .blocking = io.get_executor()});

  std::optional<base::Result<void>> installed;
  std::optional<base::Result<UpdateLook>> looked;
  // The coroutine writes to the test's locals by reference, which holds because io.run() below
  // ends before they go out of scope.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        proto::SignedRelease offer;
        offer.release.build = 320;
        std::vector<std::string> args{"/usr/bin/quorvel"};
        installed = co_await client.install(folder.path() / "quorvel.deb", std::move(offer),
                                            std::move(args), std::make_shared<AppUpdateStatus>());
        InstallerIdentity identity{"linux-x86_64", "quorvel.deb"};
        looked = co_await client.check(id_of(3), std::move(identity));
      },
      boost::asio::detached);
  // Returns when no work is left, so both results must be there afterwards; an empty one means
  // that the coroutine did not get to its end.
  io.run();
  ASSERT_TRUE(installed && looked);
  ASSERT_FALSE(*installed);
  // The connector's own text, "No such file or directory", is not part of the chain that the
  // caller gets.
  EXPECT_EQ(installed->error().chain_text(),
            "the update helper of this computer did not take the installer");
  ASSERT_FALSE(*looked);
  EXPECT_EQ(looked->error().chain_text(), "this device belongs to no network");
}

TEST(OwnUpdatesOf, ThisAppAnswersItselfAndAnUpdateRequestLeavesWorkUnderWayAlone) {
  struct Case {
    std::string_view what;
    UpdateStatus before;
    UpgradeRequest question;
    UpdateStatus after;
  };
  // No peer or admin set appears here: the device's own request moves the status without a check
  // of roles. Cannot stays as well, so a copy that can't update itself keeps giving its reason.
  const Case cases[] = {
      {"status", UpdateStatus{UpdateStatus::Newest{}}, UpgradeRequest{UpgradeRequest::Status{}},
       UpdateStatus{UpdateStatus::Newest{}}},
      {"update when idle", UpdateStatus{UpdateStatus::Failed{"no space"}},
       UpgradeRequest{UpgradeRequest::Update{}}, UpdateStatus{UpdateStatus::Looking{}}},
      {"update while downloading", UpdateStatus{UpdateStatus::Downloading{40}},
       UpgradeRequest{UpgradeRequest::Update{}}, UpdateStatus{UpdateStatus::Downloading{40}}},
      {"update of a copy that cannot", UpdateStatus{UpdateStatus::Cannot{"installed by dpkg"}},
       UpgradeRequest{UpgradeRequest::Update{}},
       UpdateStatus{UpdateStatus::Cannot{"installed by dpkg"}}},
  };
  for (const Case& c : cases) {
    // Shared, because the OwnUpdates object and the test look at the same status: the change made
    // through one is read through the other below.
    auto status = std::make_shared<AppUpdateStatus>();
    status->set(c.before);
    const std::shared_ptr<mesh::OwnUpdates> own = own_updates_of(status);
    EXPECT_EQ(mesh::local_update_answer(*own, c.question),
              (UpgradeState{"0.5.0-beta (build 314)", 314, c.after}))
        << c.what;
    EXPECT_EQ(status->get(), c.after) << c.what;
  }
}

} // namespace
} // namespace quorvel::desktop::app_update_client_test
