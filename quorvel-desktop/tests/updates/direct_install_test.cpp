// The installer step without an update helper: the app asks the system (a stand-in for pkexec
// in the test's folder) to run the network helper with administrator rights and hands that
// copy, on its standard input, the request and the installer's bytes. The stand-in records how
// it was started and relays the socket to a scripted helper with socat.

#include "quorvel/desktop/updates/app_update_client.h"

#include "quorvel/mesh/testing/helper_server_double.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace quorvel::desktop::direct_install_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mesh::testing::HelperServerDouble;
using mesh::testing::HelperStep;

// The temporary stream closes at the end of its statement, before the mode changes and before
// anyone starts the program; Linux refuses to execute a file that is still open for writing.
void write_file(const fs::path& path, std::string_view text, bool program) {
  std::ofstream(path, std::ios::binary) << text;
  if (program) {
    ::chmod(path.c_str(), 0755);
  }
}

// A file that cannot be opened reads as an empty string, so a missing record shows up as a
// mismatch and not as an error of its own.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

// Runs the real client's installer step with the system's prompt and the helper replaced. The
// members depend on their order: the paths need folder_, and release_ takes its size and digest
// from bytes_, so those must be declared first.
class DirectInstallTest : public ::testing::Test {
protected:
  DirectInstallTest() {
    std::ofstream(installer_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }
  ~DirectInstallTest() override {
    if (helper_) {
      helper_->stop();
    }
  }

  // A stand-in for pkexec whose body is `body`, after it wrote down its arguments.
  fs::path elevation(std::string_view body) {
    const fs::path program = folder_.path() / "pkexec";
    // The script writes one argument per line, which is the form the test compares. It is made
    // afresh on each call, so a later case replaces the earlier body.
    write_file(program,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_.string() + "'\n" + std::string(body) +
                   "\n",
               true);
    return program;
  }

  // The stand-in that hands its standard input to the scripted helper.
  fs::path relay_to_helper(std::vector<HelperStep> script) {
    // The helper has to listen before the script can connect, so it starts first.
    auto started = HelperServerDouble::start(io_.get_executor(), pipe_, std::move(script));
    EXPECT_TRUE(started) << started.error().chain_text();
    helper_.emplace(std::move(*started));
    // exec puts socat in the place of the shell, with the same standard input. That descriptor is
    // a socket and works both ways, so the helper's replies return to the app over it.
    return elevation("exec socat FD:0 UNIX-CONNECT:'" + pipe_.string() + "'");
  }

  // The app's installer step with no helper on its pipe.
  base::Result<void> install(const fs::path& elevate) {
    // NotFound from connect_helper stands for a computer without the update helper and is what
    // leads the client to the elevated program.
    const AppUpdateClient client = make_app_update_client(AppUpdateLink{
        .node = nullptr,
        .control = [] { return std::nullopt; },
        .release_key = proto::built_in_release_key(),
        .connect_helper = []() -> asio::awaitable<base::Result<sys::LocalStream>> {
          co_return base::Error("connecting to the update helper: No such file or directory",
                                base::ErrorKind::NotFound);
        },
        .helper_program = helper_program_,
        .elevate = elevate.string(),
        .clock = &base::SystemClock::instance(),
        .blocking = pool_.get_executor()});
    auto done =
        asio::co_spawn(io_, client.install(installer_, release_, {"/opt/quorvel/quorvel"}, status_),
                       asio::use_future);
    // The step also waits on a child process and on the pool's thread, so the io context can run
    // out of work and stop before the step is done. Each round restarts it and runs it for 5 ms.
    // The time limit turns a hang into an error, since get() on an unfinished future would block.
    const auto give_up = std::chrono::steady_clock::now() + transport::testing::HUNG_TEST_LIMIT;
    while (done.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_for(5ms);
    }
    if (done.wait_for(0s) != std::future_status::ready) {
      return base::Error("the installer step hung");
    }
    return done.get();
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::testing::TempFolder folder_;
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-helper";
  fs::path args_ = folder_.path() / "args";
  fs::path installer_ = folder_.path() / "quorvel.deb";
  fs::path helper_program_ = "/opt/quorvel/quorvel_net";
  base::Bytes bytes_ = base::Bytes(200000, 0x5a);
  proto::SignedRelease release_{
      {"linux-x86_64", "0.5.1-beta", 320, bytes_.size(), crypto::sha256(bytes_)}, {}};
  std::shared_ptr<AppUpdateStatus> status_ = std::make_shared<AppUpdateStatus>();
  std::optional<HelperServerDouble> helper_;
};

TEST_F(DirectInstallTest, TheElevatedHelperGetsTheReleaseAndTheBytesOnItsStandardInput) {
  const fs::path elevate = relay_to_helper({{HelperStep::Kind::Take, {}, {}, {}}});
  const base::Result<void> installed = install(elevate);
  ASSERT_TRUE(installed) << installed.error().chain_text();
  // The elevated command is the helper program followed by its two words; the request itself is
  // not among the arguments.
  EXPECT_EQ(file_text(args_), "/opt/quorvel/quorvel_net\nhelper\ninstall-update\n");
  EXPECT_EQ(helper_->requests(), (std::vector<proto::HelperRequest>{{release_}}));
  // The digest is that of the whole 200,000-byte installer, so a match shows that the bytes came
  // through the relay complete and in order.
  EXPECT_EQ(helper_->taken(), (std::vector<crypto::Sha256Digest>{release_.release.sha256}));
  EXPECT_EQ(status_->get(), UpdateStatus{UpdateStatus::Asking{}});
}

TEST_F(DirectInstallTest, APersonWhoSaysNoOrAnElevatedHelperThatRefusesFailsTheStep) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<HelperStep> helper;
    std::string failure;
  };
  // Both exit codes add the hint about permission, with the code kept in the text. When the helper
  // itself answers, its own words are the whole error. The body is unused in that case because
  // relay_to_helper() writes the script.
  const Case cases[] = {
      {"not authorised", "exit 126", std::nullopt,
       "the installer stopped (exit code: 126). It needs your permission to continue."},
      {"the prompt dismissed", "exit 127", std::nullopt,
       "the installer stopped (exit code: 127). It needs your permission to continue."},
      {"the helper refuses", "", mesh::testing::helper_refuses("the file did not arrive in time"),
       "the file did not arrive in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path elevate = c.helper ? relay_to_helper({*c.helper}) : elevation(c.body);
    const base::Result<void> installed = install(elevate);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain_text(), c.failure);
    // The next helper would listen on the same pipe path, so this one is stopped and dropped
    // first. Resetting it also keeps a later case without a helper from stopping it again.
    if (helper_) {
      helper_->stop();
      helper_.reset();
    }
  }
}

TEST_F(DirectInstallTest, WithoutAWayToAskForTheRightsTheStepFailsAtOnce) {
  const base::Result<void> installed = install(folder_.path() / "no-pkexec");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain_text(), "starting the installer: No such file or directory");
  EXPECT_FALSE(fs::exists(args_));
}

} // namespace
} // namespace quorvel::desktop::direct_install_test
