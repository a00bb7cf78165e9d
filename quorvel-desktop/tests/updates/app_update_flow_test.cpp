// The app's whole update against a scripted update service on loopback and a scripted update
// helper on a pipe of the test's folder: an admin's request, the look, the download with its
// progress, the hand-off of the installer, and the app's Quit.

#include "quorvel/desktop/updates/app_update_client.h"
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/mesh/testing/helper_server_double.h"
#include "quorvel/mesh/testing/update_service_double.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

namespace quorvel::desktop::app_update_flow_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mesh::testing::answer_update;
using proto::UpdateReply;

class AppUpdateFlow : public mesh::testing::UpdateServiceFixture {
protected:
  ~AppUpdateFlow() override {
    if (helper_) {
      helper_->stop();
    }
  }

  const crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
  base::testing::TempFolder folder_;
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-helper";
  std::optional<mesh::testing::HelperServerDouble> helper_;
};

TEST_F(AppUpdateFlow, AnAdminsRequestEndsWithTheInstallerHandedOnAndTheAppQuitting) {
  const base::Bytes installer(300'000, 0x5a);
  proto::Release release{"linux-x86_64", "0.6.0", 320, installer.size(), crypto::sha256(installer)};
  const proto::SignedRelease signed_release = *proto::sign_release(key_, std::move(release));
  start_service({answer_update(UpdateReply{UpdateReply::Offer{
                     proto::ChannelRelease{proto::UpdateChannel::Dev, signed_release, {}}}}),
                 answer_update(UpdateReply{UpdateReply::Sending{}}, installer)});
  auto helper = mesh::testing::HelperServerDouble::start(
      io_.get_executor(), pipe_, {{mesh::testing::HelperStep::Kind::Take, {}, {}, {}}});
  ASSERT_TRUE(helper) << helper.error().chain_text();
  helper_.emplace(std::move(*helper));

  const mesh::ControlPlaneAddress control = service_->address();
  UpdaterServices services;
  services.runner = ActionRunner{io_.get_executor(), {}};
  services.client = make_app_update_client(
      AppUpdateLink{.node = std::make_shared<NodeSlot>(node_),
                    .control = [control] { return control; },
                    .release_key = key_.public_key(),
                    .connect_helper = [this] { return sys::connect_pipe(pipe_); },
                    .clock = &clock_,
                    .blocking = pool_.get_executor()});
  services.repaint_after = [](std::chrono::milliseconds) {
  };
  int quits = 0;
  services.post_quit = [&] {
    ++quits;
  };

  const base::testing::TempFolder state;
  AppUpdater updater(clock_, state.path(), std::nullopt, fs::path("/opt/quorvel/quorvel"),
                     std::vector<fs::path>{"/opt/quorvel"});
  SessionState snapshot;
  snapshot.phase.value = SessionPhase::Connected{};
  const UpdateFrame frame{snapshot, crypto::EndpointId{}, false, false};
  ASSERT_TRUE(updater.status()->ask_to_update());

  std::set<std::size_t> statuses;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (quits == 0 && std::chrono::steady_clock::now() < give_up) {
    updater.drive(frame, services);
    statuses.insert(updater.status()->get().value.index());
    io_.restart();
    io_.run_for(2ms);
  }
  ASSERT_EQ(quits, 1) << "status " << updater.status()->get().value.index()
                      << (updater.dialog_error() ? " " + *updater.dialog_error() : "");
  EXPECT_TRUE(statuses.contains(3)) << "Downloading was published";
  EXPECT_TRUE(statuses.contains(5)) << "Installing was published";
  EXPECT_EQ(helper_->requests(), (std::vector<proto::HelperRequest>{{signed_release}}));
  EXPECT_EQ(helper_->taken(), (std::vector<crypto::Sha256Digest>{signed_release.release.sha256}));
  EXPECT_EQ(fs::file_size(state.path() / "updates" / "quorvel.deb"), installer.size());
}

} // namespace
} // namespace quorvel::desktop::app_update_flow_test
