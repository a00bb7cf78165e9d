/*
 * Runs single passes of the agent's HTTPS work, and once the whole task, against a scripted
 * control plane. The fixture's setup() hands the code a real signing key, a rules keeper and an
 * ask callback; each request is recorded in `asked` and takes the next entry of `answers`. A test
 * therefore queues its answers first, calls pass(), then checks the report, the recorded requests
 * and the files. The state folder, the keeper and `asked` carry over between passes of one test,
 * which lets a test follow a certificate from pending key to installed file.
 */
#include "quorvel/agent/https/https_task.h"

#include "https_network.h"

#include "../stop_during_blocking_work.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::HttpsNetwork;
using testing::read_text;

// A network with this machine's real device key, whose control plane answers from a script.
struct HttpsTask : ::testing::Test {
  HttpsNetwork network;
  mesh::DeviceKey device = *mesh::DeviceKey::generate();
  // One thread, shared by the keeper and the task's blocking work, so what they post runs one job
  // at a time.
  asio::thread_pool pool{1};
  base::ManualClock clock;
  // Built from `device` and `pool`, so it has to stay declared after both: members are initialised
  // in declaration order.
  std::shared_ptr<mesh::RulesKeeper> keeper =
      std::make_shared<mesh::RulesKeeper>(device.id(), testing::ADMIN_ID, pool);
  std::vector<proto::HttpsRequest> asked;
  std::deque<base::Result<proto::HttpsReply>> answers;

  // The generated id goes into the second device entry before the keeper gets its copy, and
  // setup() names the same id as the machine, so rules and machine agree. A later change to
  // network.document reaches the keeper only through another hold().
  HttpsTask() {
    network.document.devices[1].id = device.id();
    hold(network.document);
  }
  // Waits for posted jobs while the members they may use, such as the clock and the keeper, still
  // exist; those are destroyed before the pool.
  ~HttpsTask() override { pool.join(); }

  // Puts a fresh Known in place of the old one instead of editing it, so whoever still has the old
  // pointer keeps reading consistent rules.
  void hold(const mesh::Document& document) {
    auto known = std::make_shared<mesh::Known>();
    known->document = document;
    keeper->change_state([&](mesh::KeeperState& state) { state.known = known; });
  }

  // The callbacks capture the fixture by pointer, so a setup must not outlive the test that made
  // it.
  HttpsTaskSetup setup() {
    HttpsTaskSetup setup;
    setup.state_folder = network.state.path();
    setup.keeper = keeper;
    setup.machine = device.id();
    setup.sign = [this](base::ByteView bytes) -> base::Result<base::Bytes> {
      auto key = crypto::Ed25519SecretKey::from_bytes(device.secret().span());
      auto signature = key->sign(bytes);
      return base::Bytes(signature->begin(), signature->end());
    };
    // Each request uses up one answer, so a test queues at least as many as the pass will ask for;
    // front() on an empty deque is undefined. The lambda is a coroutine that reads its capture, so
    // the setup holding it must live until the coroutine ends.
    setup.ask =
        [this](proto::HttpsRequest request) -> asio::awaitable<base::Result<proto::HttpsReply>> {
      asked.push_back(std::move(request));
      base::Result<proto::HttpsReply> answer = std::move(answers.front());
      answers.pop_front();
      co_return answer;
    };
    setup.clock = &clock;
    setup.blocking = pool.get_executor();
    return setup;
  }

  // Runs one pass to its end on a context of its own. The spawned pass keeps io.run() busy until
  // its callback has filled `report`, so the optional holds a value when it is read. `task` is a
  // named local so that the ask lambda inside it outlives the run.
  base::Result<HttpsReport> pass() {
    asio::io_context io;
    std::optional<base::Result<HttpsReport>> report;
    const HttpsTaskSetup task = setup();
    base::spawn(io.get_executor(), "pass", run_https_pass(task, network.now),
                [&report](base::Result<HttpsReport> result) { report = std::move(result); });
    io.run();
    return std::move(*report);
  }

  // An empty list plays a control plane that has no certificate for this machine yet, which is
  // what makes the pass go on to send an Ask.
  static proto::HttpsReply mine(std::vector<base::Bytes> certs) {
    return {proto::HttpsReply::Mine{{certs.begin(), certs.end()}}};
  }
  static proto::HttpsReply done() { return {proto::HttpsReply::Done{}}; }

  // A certificate for the pending key, signed by the network's authority.
  base::Bytes sign_pending(const std::vector<std::string>& names) {
    // Reads the key that a pass left on disk, so a pass must have run first. Signing that very key
    // is what lets the next pass match the certificate to its pending key.
    auto pending = crypto::P256Key::from_pem(read_text(network.https() / "machine.key.new"));
    return network.authority.sign_machine_key(names, 2'000'000'000, pending->native_handle());
  }
};

// Follows one certificate through four passes. The first two find none and each send Mine, then
// Ask. The third gets the certificate in its Mine reply, sends no Ask and turns the pending key
// into machine.key. The fourth has all it needs and sends nothing.
TEST_F(HttpsTask, AsksWithASignedAskThenInstallsWhatAnAdminGave) {
  const std::vector<std::string> names{"nas.office.quorvel"};
  answers.push_back(mine({}));
  answers.push_back(done());
  auto first = pass();
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_TRUE(first->on);
  EXPECT_TRUE(first->asked);
  EXPECT_EQ(first->names, names);
  EXPECT_FALSE(first->certificate);
  // Waiting for an admin's signature is the normal course, so it is not reported as a problem.
  EXPECT_FALSE(first->problem);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::HttpsRequest::Mine>(asked[0].value));
  const auto& ask = std::get<proto::HttpsRequest::Ask>(asked[1].value).ask;
  EXPECT_TRUE(proto::verify_signed_ask(ask));
  EXPECT_EQ(ask.ask.machine, device.id());
  EXPECT_TRUE(
      std::equal(ask.ask.network.begin(), ask.ask.network.end(), network.document.id.begin()));
  ASSERT_EQ(ask.ask.wants.size(), 1u);
  EXPECT_EQ(ask.ask.wants[0].names, names);
  const std::string pending_key = read_text(network.https() / "machine.key.new");

  // The same pending key is asked for again until its certificate comes.
  asked.clear();
  answers.push_back(mine({}));
  answers.push_back(done());
  ASSERT_TRUE(pass());
  EXPECT_EQ(std::get<proto::HttpsRequest::Ask>(asked[1].value).ask.ask.wants[0].key,
            ask.ask.wants[0].key);
  EXPECT_EQ(read_text(network.https() / "machine.key.new"), pending_key);

  asked.clear();
  // One answer only: a pass that also sent an Ask here would find the script empty.
  answers.push_back(mine({sign_pending(names)}));
  auto installed = pass();
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(installed->asked);
  EXPECT_TRUE(installed->valid);
  ASSERT_TRUE(installed->certificate);
  EXPECT_EQ(installed->certificate->path, network.https() / "machine.crt");
  EXPECT_EQ(read_text(network.https() / "machine.key"), pending_key);

  // Nothing is wanted any more: the control plane is not asked.
  asked.clear();
  auto quiet = pass();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(quiet->valid);
}

TEST_F(HttpsTask, AStopDuringAPassEndsTheTaskQuietlyBeforeItAsks) {
  // Both answers stay queued, so an empty `asked` at the end shows that the stop kept the task
  // from asking, not the lack of a script.
  answers.push_back(mine({}));
  answers.push_back(done());
  asio::io_context io;
  const testing::StoppedTask stopped =
      testing::stop_during_blocking_work(io, pool, 1, run_https_task(setup()));
  testing::expect_a_quiet_stop(stopped);
  // Its blocking work done, it went no further.
  EXPECT_TRUE(asked.empty());
}

TEST_F(HttpsTask, APassFailsOnARefusalOrAnAnswerOfTheWrongKind) {
  answers.push_back(base::Result<proto::HttpsReply>(
      proto::ControlError{proto::ControlErrorCode::Busy, "too many requests; try again in a minute"}
          .to_error()));
  // The first request of a pass already fails here, so one answer per pass is enough. The control
  // plane's text arrives as the whole chain, with no context put in front of it.
  auto refused = pass();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "too many requests; try again in a minute");

  // Done answers an Ask; as the reply to Mine, which a pass sends first, it is the wrong kind.
  answers.push_back(done());
  auto wrong = pass();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("unexpected answer: "))
      << wrong.error().message();
}

// Missing rules do not fail the pass: it succeeds and explains itself in `problem`. Rules with
// HTTPS switched off give a report without a problem. `asked` and the https folder are checked
// once, after both passes, so neither may have sent a request or created a key.
TEST_F(HttpsTask, WithoutRulesOrWithHttpsOffNothingIsTouchedOrAsked) {
  keeper->change_state([](mesh::KeeperState& state) { state.known = nullptr; });
  auto no_rules = pass();
  ASSERT_TRUE(no_rules);
  EXPECT_EQ(no_rules->problem,
            "HTTPS needs signed rules, so that only an admin's device can make a certificate: turn "
            "them on with `qv network trust on` or in the app");

  // Changes a copy, so network.document itself stays switched on.
  mesh::Document off = network.document;
  off.https.on = false;
  hold(off);
  auto report = pass();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->on);
  EXPECT_FALSE(report->problem);
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(network.https()));
}

// One bad host request must not hold up the rest. The pass succeeds, names the refusal in
// `problem` and lists the host under `behind` without a certificate, while the machine's own names
// are still asked for: they are the single want that remains.
TEST_F(HttpsTask, AHostRequestOutsideTheRecordsBehindIsAProblemAndNoWant) {
  ASSERT_TRUE(save_https_behind_request(
      network.state.path(), "printer.office.quorvel",
      crypto::testing::certificate_request_pem(network.machine_key.native_handle(), {})));
  answers.push_back(mine({}));
  answers.push_back(done());
  auto report = pass();
  ASSERT_TRUE(report) << report.error().chain_text();
  EXPECT_EQ(report->problem,
            "printer.office.quorvel is not a record that leads behind this machine");
  EXPECT_EQ(report->behind,
            (std::vector<BehindCertificate>{{"printer.office.quorvel", std::nullopt}}));
  EXPECT_EQ(std::get<proto::HttpsRequest::Ask>(asked[1].value).ask.ask.wants.size(), 1u);
}

// The second argument is true while things are still settling: the same problem is Info then and
// Warn afterwards. `off` leaves `on` unset and ranks as Debug although it has a problem, so being
// off outranks the problem.
TEST(HttpsReportLevel, ProblemsWarnOnlyAfterSettlingAndOffIsDebug) {
  HttpsReport asked_report;
  asked_report.on = true;
  asked_report.asked = true;
  HttpsReport no_authority = asked_report;
  no_authority.problem =
      std::string("no admin's device has made an authority yet; one does when its app runs");
  HttpsReport off;
  off.problem = std::string("HTTPS needs signed rules, so that only an admin's device can make a "
                            "certificate: turn them on with `qv network trust on` or in the app");
  EXPECT_EQ(https_report_level(asked_report, false), base::log::Level::Info);
  EXPECT_EQ(https_report_level(no_authority, true), base::log::Level::Info);
  EXPECT_EQ(https_report_level(no_authority, false), base::log::Level::Warn);
  EXPECT_EQ(https_report_level(off, false), base::log::Level::Debug);
}

} // namespace
} // namespace quorvel::agent
