// The relay check of a device against the relay program itself, run as an operator runs it:
// HTTPS with a certificate of a test root and access keys, on loopback.

#include "pebble.h"
#include "relay_binary.h"

#include "quorvel/relay/access_keys.h"

#include "quorvel/mesh/node/relay_check.h"

#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::relay {
namespace {

using namespace std::chrono_literals;

// Sets up one relay program per test and hands its address, root and access key to the test body
// through members. SetUp writes a certificate and key into a temporary folder, starts the program
// with them and waits for its banner before it reads the keys file. A test then calls `check`,
// which runs the device's own relay check on the fixture's io_context, with a one-thread pool for
// blocking work, and compares the error texts. TearDown stops the program with SIGTERM and expects
// exit status 0.
class RelayCheckProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto pki = transport::testing::make_test_pki({"127.0.0.1"});
    ASSERT_TRUE(pki) << pki.error().chain_text();
    root_pem_ = pki->root_pem;
    const auto cert = folder_.path() / "cert.pem";
    const auto key = folder_.path() / "key.pem";
    ASSERT_TRUE(
        sys::create_and_write_file(cert, base::as_bytes(pki->chain_pem), sys::FileSecrecy::Plain));
    ASSERT_TRUE(
        sys::create_and_write_file(key, base::as_bytes(pki->key_pem), sys::FileSecrecy::Secret));
    const std::uint16_t https_port = transport::testing::free_port();
    address_ = fmt::format("https://127.0.0.1:{}/", https_port);
    const std::filesystem::path state = folder_.path() / "state";
    relay_ = std::make_unique<transport::testing::Program>(std::vector<std::string>{
        relay_binary(),
        "--hostname",
        "127.0.0.1",
        "--cert",
        cert.string(),
        "--key",
        key.string(),
        "--https-bind",
        fmt::format("127.0.0.1:{}", https_port),
        // Ports the system chooses: a port free for TCP may be taken for UDP. The relay tells
        // devices its discovery port.
        "--http-bind",
        "127.0.0.1:0",
        "--quic-bind",
        "127.0.0.1:0",
        "--state-dir",
        state.string(),
    });
    ASSERT_TRUE(relay_->started() && relay_->out().wait_for("use it with:"))
        << relay_->out().text() << relay_->err().text();
    // The state folder does not exist before the start: the relay makes this file itself, so it
    // can be read only after the banner was seen.
    auto keys = load_access_keys(state / ACCESS_KEYS_FILE);
    ASSERT_TRUE(keys && !keys->empty());
    key_ = keys->front();
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no program yet or one that never
    // started.
    if (relay_ && relay_->started()) {
      relay_->signal(SIGTERM);
      EXPECT_EQ(relay_->wait(), 0);
    }
  }

  base::Result<void> check(std::string entry, std::chrono::milliseconds wait) {
    mesh::NodeRuntime runtime;
    runtime.executor = io_.get_executor();
    runtime.blocking = pool_.get_executor();
    runtime.relay_trust = {root_pem_};
    // Two results lie in one another: an empty `checked` means the coroutine did not finish, and
    // the value inside it is the check's own answer.
    auto checked = transport::testing::run(io_, mesh::check_relay(runtime, std::move(entry), wait));
    if (!checked) {
      return base::Error("the check hung");
    }
    return std::move(*checked);
  }

  // Declared first and so destroyed last: the program object is gone before the folder its files
  // lie in.
  base::testing::TempFolder folder_;
  std::unique_ptr<transport::testing::Program> relay_;
  std::string root_pem_;
  std::string address_;
  std::string key_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
};

TEST_F(RelayCheckProgramTest, RightWrongAndMissingKey) {
  auto right = check(fmt::format(" {}#{} ", address_, key_), 15s);
  EXPECT_TRUE(right) << right.error().chain_text();

  // The relay refuses at once; a short wait keeps the test short, the texts are the same.
  struct Case {
    std::string entry;
    std::string_view reason;
  };
  const std::vector<Case> refused = {
      {address_, mesh::RELAY_WANTS_KEY_REASON},
      {address_ + "#NotTheKey0", mesh::RELAY_REFUSES_KEY_REASON},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.entry);
    auto checked = check(c.entry, 1s);
    ASSERT_FALSE(checked);
    // The whole text is compared and names the address alone, so a key that slipped into the
    // message would fail the second case.
    EXPECT_EQ(checked.error().chain_text(),
              fmt::format("relay {} {} (waited 1s)", address_, c.reason));
  }
}

} // namespace
} // namespace quorvel::relay
