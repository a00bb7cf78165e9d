// The agent's hand-off of a downloaded installer to the update helper's pipe, which root must
// serve, and the remedy it names when no helper takes the installer.

#include "quorvel/agent/updates/helper_hand_off.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/mesh/testing/helper_server_double.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using mesh::testing::HelperServerDouble;
using mesh::testing::HelperStep;

// Holds an installer on disk and a pipe folder inside a temporary folder, so no test touches the
// system's own pipe. The helper is optional: tests that never call start_helper find nobody
// serving.
class HelperHandOff : public ::testing::Test {
protected:
  HelperHandOff() {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any test hands the file over.
    std::ofstream(installer_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
    folders_.administrators = folder_.path() / "protected";
  }
  // The helper has to stop before the drain, since its pending work on io_ would otherwise count
  // as left behind.
  ~HelperHandOff() override {
    if (helper_) {
      helper_->stop();
    }
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  void start_helper() {
    auto started =
        HelperServerDouble::start(io_.get_executor(), sys::pipe_path(ip::HELPER_PIPE, folders_),
                                  {HelperStep{HelperStep::Kind::Take, {}, {}, {}}});
    ASSERT_TRUE(started) << started.error().chain_text();
    helper_.emplace(std::move(*started));
  }

  std::optional<base::Result<void>> hand_off() {
    // The lambda captures this copy by value, so connecting doesn't reach back into the fixture.
    const sys::PipeFolders folders = folders_;
    InstallRoutine install = helper_hand_off([folders] { return ip::connect_helper_pipe(folders); },
                                             clock_, pool_.get_executor());
    return transport::testing::run(io_, install(release_, installer_));
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::ManualClock clock_;
  base::testing::TempFolder folder_;
  sys::PipeFolders folders_;
  fs::path installer_ = folder_.path() / "quorvel.deb";
  base::Bytes bytes_ = base::Bytes(70000, 0x17);
  // Size and digest come from bytes_, which has to be declared earlier. The digest is also what
  // the helper reports as taken.
  proto::SignedRelease release_{
      {"linux-x86_64", "0.5.1-beta", 320, bytes_.size(), crypto::sha256(bytes_)}, {}};
  std::optional<HelperServerDouble> helper_;
};

TEST_F(HelperHandOff, TheHelperThatRootServesTakesTheInstaller) {
  start_helper();
  auto handed = hand_off();
  ASSERT_TRUE(handed && *handed) << handed->error().chain_text();
  EXPECT_EQ(helper_->taken(), (std::vector<crypto::Sha256Digest>{release_.release.sha256}));
}

TEST_F(HelperHandOff, WithoutAHelperTheAgentNamesTheRemedy) {
  auto handed = hand_off();
  ASSERT_TRUE(handed && !*handed);
  EXPECT_EQ(handed->error().message(), no_right_to_install_text());
  EXPECT_NE(handed->error().message().find("root has to allow that"), std::string::npos);
}

TEST_F(HelperHandOff, APipeThatIsNotRootsGetsNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give the pipe to another account";
  }
  start_helper();
  const fs::path pipe = sys::pipe_path(ip::HELPER_PIPE, folders_);
  // The ownership changes after the helper has started, so a server is listening but the pipe no
  // longer belongs to root.
  ASSERT_EQ(::lchown(pipe.c_str(), 65534, 65534), 0);
  auto handed = hand_off();
  ASSERT_TRUE(handed && !*handed);
  EXPECT_EQ(handed->error().message(), no_right_to_install_text());
  // The error text equals the one for a missing helper, so only the empty request list shows that
  // the agent gave up before sending anything.
  EXPECT_TRUE(helper_->requests().empty());
}

} // namespace
} // namespace quorvel::agent
