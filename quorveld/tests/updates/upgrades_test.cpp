// The update questions of a real handler on loopback: who may ask, what the answer carries,
// when an update starts, and how the handler ends connections that it does not answer. The
// handler's time limits run on a manual clock; the update service is a scripted one.

#include "quorvel/agent/updates/upgrades.h"

#include "../agent_fixture.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/trust/trust.h"
#include "quorvel/agent/updates/helper_hand_off.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/testing/helper_server_double.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"
#include "quorvel/mesh/testing/update_service_double.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Q = proto::UpgradeRequest;
using R = proto::UpgradeReply;

// Runs a real upgrades handler behind a router on the fixture's endpoint, with a scripted update
// service beside it. A test calls `start()` first, then opens connections as the device and asks.
// Whatever the handler should find from its first moment, such as rules in `keeper_`, can be put
// in place before `start()`.
class UpgradesTest : public testing::AgentFixture {
protected:
  // Closing the service is a coroutine and needs `io_`, which belongs to the base class and so
  // still exists here. A test that never started a service, or closed it itself, leaves `service_`
  // empty.
  ~UpgradesTest() override {
    if (service_) {
      transport::testing::run(io_, service_->close());
    }
  }

  // Starts the handler of an agent that trusts the device exactly when `trusted`, beside an
  // update service that offers nothing unless told otherwise.
  void start(bool trusted = true,
             std::vector<mesh::testing::UpdateStep> script = {
                 mesh::testing::answer_update(proto::UpdateReply{proto::UpdateReply::Offer{}})}) {
    auto service =
        mesh::testing::UpdateServiceDouble::start(io_.get_executor(), lookup_, std::move(script));
    ASSERT_TRUE(service) << service.error().chain_text();
    service_.emplace(std::move(*service));

    AgentSetup setup;
    // Without this entry the agent's own trust list stays empty, which is how the untrusted case
    // is made.
    if (trusted) {
      setup.local = {device_key_.id()};
    }
    setup.audit = audit_;
    setup.secret = agent_key_;
    // The order matters from here on: the handler needs the agent, the bound endpoint and the
    // service's address, and the router comes last so that no connection is accepted before there
    // is a handler for it.
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    auto config = transport::testing::loopback_config({std::string(proto::UPGRADE_PROTOCOL)});
    config.lookups = {lookup_};
    ASSERT_TRUE(bind_agent_endpoint(std::move(config)));

    UpdateSettings settings;
    settings.updates = folder_.path() / "updates";
    settings.build = 314;
    // The target has to agree with the one in the release that the download test signs,
    // "linux-x86_64".
    settings.install_kind = InstallKind{"linux-x86_64", "quorvel.deb"};
    // The public half of the key that tests sign releases with. A release signed with
    // `release_key_` can therefore pass the handler's check without the built-in key.
    settings.release_key = release_key_.public_key();
    sys::PipeFolders folders;
    folders.administrators = folder_.path() / "protected";
    // The hand-off gets a function that connects, not an open pipe, so a test can start its helper
    // double after `start()`. `folders` is captured by value because the function outlives this
    // method.
    settings.install = helper_hand_off([folders] { return ip::connect_helper_pipe(folders); },
                                       clock_, pool_.get_executor());
    // Shares `lookup_` with the service double and the agent's endpoint, and passes the manual
    // clock by address, so the fixture's clock has to outlive the handler.
    mesh::MeshNode node{
        mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
        {},
        *agent_endpoint_,
        lookup_};
    handler_ = build_upgrades_handler(
        UpgradesHost{service_->address(), node, nullptr, settings, agent_, keeper_});
    // The router keeps the system clock. Moving `clock_` in a test therefore runs out the
    // handler's limits without touching the router's own timing.
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::UPGRADE_PROTOCOL), handler_}},
                                             base::SystemClock::instance()));
  }

  // The handler's own status slot, not a copy: tests read it to follow an attempt and write to it
  // to pretend that one is under way.
  SharedUpdateStatus& status() { return *handler_->host().status; }

  // A connection of the device (or of `device` with `key`) with its post-quantum proof sent.
  base::Result<transport::Connection> connect() { return connect(node_.endpoint, device_key_); }
  base::Result<transport::Connection> connect(transport::Endpoint device,
                                              const mesh::DeviceKey& key) {
    // `run` gives an empty optional when the coroutine does not finish, and the result inside it
    // carries the coroutine's own error. The two are kept apart here so that a hang gets its own
    // text in the failure message.
    auto connected = transport::testing::run(io_, connect_upgrades(std::move(device), key));
    if (!connected) {
      return base::Error("connecting hung");
    }
    return std::move(*connected);
  }

  // One question frame with `body` on `connection`, and the answer.
  base::Result<R> ask(transport::Connection& connection, base::Bytes body) {
    auto answer = transport::testing::run(io_, ask_on(connection, std::move(body)));
    if (!answer) {
      return base::Error("the question hung");
    }
    return std::move(*answer);
  }
  base::Result<R> ask(const Q& question) { return ask(question, connect()); }
  // Takes the connection as a result, so `connect(...)` can be passed straight in and its error
  // comes back as the answer's error. The connection serves this one question and is closed as
  // done whether or not an answer came.
  base::Result<R> ask(const Q& question, base::Result<transport::Connection> connection) {
    if (!connection) {
      return std::move(connection.error());
    }
    auto answer = ask(*connection, *proto::encode(question));
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    return answer;
  }

  // Waits for the agent to end the connection and gives its reason. Empty means that the wait hung
  // or ended without a reason, so callers assert on it before they read the code.
  std::optional<transport::CloseReason> closed(transport::Connection& connection) {
    auto reason = transport::testing::run(io_, connection.closed());
    if (!reason || !*reason) {
      return std::nullopt;
    }
    return **reason;
  }

  // The reply expected for `status`. The 314 has to stay equal to `settings.build` in `start()`.
  R state(UpdateStatus status) const {
    return R{R::State{std::string(AGENT_VERSION), 314, std::move(status)}};
  }

  base::testing::TempFolder folder_;
  const crypto::Ed25519SecretKey release_key_ = *crypto::Ed25519SecretKey::generate();
  // `start()` hands this pointer to the handler. A test may change the keeper's state at any time,
  // but replacing the keeper has an effect only before `start()`.
  std::shared_ptr<mesh::RulesKeeper> keeper_ =
      std::make_shared<mesh::RulesKeeper>(agent_key_.id(), crypto::EndpointId(), pool_);
  std::optional<mesh::testing::UpdateServiceDouble> service_;
  std::shared_ptr<Upgrades> handler_;

private:
  asio::awaitable<base::Result<transport::Connection>>
  connect_upgrades(transport::Endpoint device, const mesh::DeviceKey& key) {
    std::vector<std::string> protocols{std::string(proto::UPGRADE_PROTOCOL)};
    auto connection = co_await device.connect(agent_key_.id(), std::move(protocols));
    if (!connection) {
      co_return std::move(connection.error());
    }
    // The proof comes before the first question, and a connection is handed out only once the
    // exchange has succeeded. Tests that expect a refusal therefore see it as a later close, not
    // as a failed `connect()`.
    auto proved = co_await mesh::exchange_pq_proof(*connection, key, clock_);
    if (!proved) {
      co_return std::move(proved.error());
    }
    co_return std::move(*connection);
  }

  // Takes the connection by reference, so the caller has to keep it alive until the coroutine
  // ends; `ask` does so by waiting for it. The body is taken as raw bytes so that tests can also
  // send what no encoder would produce.
  static asio::awaitable<base::Result<R>> ask_on(transport::Connection& connection,
                                                 base::Bytes body) {
    auto stream = co_await connection.open_bi();
    if (!stream) {
      co_return std::move(stream.error());
    }
    auto halves = std::move(*stream).split();
    if (auto sent = co_await proto::write_frame(halves.first, body); !sent) {
      co_return std::move(sent.error());
    }
    (void)co_await halves.first.finish();
    // The answer is read under the same size limit that applies to questions.
    co_return co_await proto::receive_typed_message<R>(halves.second, proto::UPGRADE_FRAME_LIMIT);
  }
};

TEST_F(UpgradesTest, AQuestionGetsTheVersionTheBuildAndTheStatusAndChangesNothing) {
  start();
  auto answer = ask(Q{Q::Status{}});
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, state({UpdateStatus::Ready{}}));
  EXPECT_EQ(get_agent_update_status(status()), (UpdateStatus{UpdateStatus::Ready{}}));
  // An empty request list shows that asking for the status does not contact the update service.
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(UpgradesTest, AnUpdateAskedForWhileReadyStartsAndTheAskingPeerSeesLooking) {
  start();
  auto answer = ask(Q{Q::Update{}});
  ASSERT_TRUE(answer) << answer.error().chain_text();
  // The reply already says Looking although the pass has only begun: the status changes before the
  // answer is made, so the asking peer never gets the outdated Ready.
  EXPECT_EQ(*answer, state({UpdateStatus::Looking{}}));
  // The service offers nothing newer.
  ASSERT_TRUE(run_until([this] {
    return get_agent_update_status(status()) == UpdateStatus{UpdateStatus::Newest{}};
  }));
  // One request suffices: the script's single step offers nothing, so the pass ends without asking
  // for a download.
  EXPECT_EQ(service_->requests().size(), 1u);
}

TEST_F(UpgradesTest, AnAskedUpdateIsDownloadedAndRunByTheUpdateHelper) {
  const base::Bytes installer(150000, 0x3c);
  // Build 320 is newer than the agent's 314, and size and digest are computed from the very bytes
  // the service will send, so the download can pass its checks.
  const proto::SignedRelease release =
      *proto::sign_release(release_key_, {"linux-x86_64", "0.5.1-beta", 320, installer.size(),
                                          crypto::sha256(installer)});
  // The script answers in order: the first request gets the offer of the signed release, the
  // second one the installer's bytes.
  start(true, {mesh::testing::answer_update(proto::UpdateReply{proto::UpdateReply::Offer{
                   proto::ChannelRelease{proto::UpdateChannel::Dev, release, {}}}}),
               mesh::testing::answer_update(proto::UpdateReply{proto::UpdateReply::Sending{}},
                                            installer)});
  // The helper listens below the same "protected" folder that `start()` gave to the hand-off, and
  // its one step takes the installer.
  auto helper = mesh::testing::HelperServerDouble::start(
      io_.get_executor(), folder_.path() / "protected" / "quorvel-helper",
      {{mesh::testing::HelperStep::Kind::Take, {}, {}, {}}});
  ASSERT_TRUE(helper) << helper.error().chain_text();

  auto answer = ask(Q{Q::Update{}});
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, state({UpdateStatus::Looking{}}));
  ASSERT_TRUE(run_until([&helper] { return !helper->taken().empty(); }));
  // The helper is given the digest from the signed release, which ties what it runs to what was
  // signed.
  EXPECT_EQ(helper->taken(), (std::vector<crypto::Sha256Digest>{release.release.sha256}));
  EXPECT_EQ(get_agent_update_status(status()), (UpdateStatus{UpdateStatus::Installing{}}));
  // Collects the outcomes of the Exec records inside the callback and returns them as copies, so
  // nothing refers to the audit state after the call. Other kinds of records are skipped.
  const auto outcomes = audit_->with_state([](const Audit::State& state) {
    std::vector<proto::Outcome> out;
    for (const RecentRecord& recent : state.recent.records) {
      if (const auto* exec =
              std::get_if<proto::AuditEvent::Exec>(&recent.record.record.event.value)) {
        out.push_back(exec->outcome);
      }
    }
    return out;
  });
  EXPECT_EQ(outcomes, (std::vector<proto::Outcome>{
                          {proto::Outcome::Ok{"installing version 0.5.1-beta (build 320)"}}}));

  // The installer did not replace this agent: a minute later the status says so.
  ASSERT_TRUE(run_until(
      [this] {
        return get_agent_update_status(status()) ==
               UpdateStatus{UpdateStatus::Failed{
                   "The new version is installed, but the agent still runs the old one."}};
      },
      1s));
  helper->stop();
}

TEST_F(UpgradesTest, AnUpdateAskedForWhileOneRunsStartsNothing) {
  start();
  // Puts the slot into the middle of a download without running one. The request must then be
  // answered with 40 as it stands and must not reach the service.
  set_agent_update_status(status(), {UpdateStatus::Downloading{40}});
  auto answer = ask(Q{Q::Update{}});
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, state({UpdateStatus::Downloading{40}}));
  EXPECT_EQ(get_agent_update_status(status()), (UpdateStatus{UpdateStatus::Downloading{40}}));
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(UpgradesTest, WhoMayNotAskIsClosedUnauthorizedAndCountedAsRejected) {
  enum class Change { None, Removed, SavedRulesUnusable };
  struct Case {
    const char* name;
    bool trusted;
    Change change;
  };
  const Case cases[] = {
      {"a device the agent does not trust", false, Change::None},
      {"any device once the machine was removed", true, Change::Removed},
      {"any device while the saved rules cannot be used", true, Change::SavedRulesUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own keeper, or the load problem set by one would carry over. It has to
    // be replaced before `start()`, which passes it to the handler.
    keeper_ = std::make_shared<mesh::RulesKeeper>(agent_key_.id(), crypto::EndpointId(), pool_);
    start(c.trusted);
    // Both changes are made after the handler runs, so they also show that it looks at trust and
    // rules when a connection comes and not just when it is built.
    if (c.change == Change::Removed) {
      agent_.trust->set_trust_removed(true);
    } else if (c.change == Change::SavedRulesUnusable) {
      keeper_->change_state(
          [](mesh::KeeperState& state) { state.load_problem = "the saved rules are damaged"; });
    }
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().chain_text();
    auto reason = closed(*connection);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code, proto::CLOSE_UNAUTHORIZED.code);
    EXPECT_EQ(reason->reason, proto::CLOSE_UNAUTHORIZED.reason);
    const auto records =
        audit_->with_state([](const Audit::State& state) { return state.recent.records.size(); });
    EXPECT_GE(records, 1u);
    // Takes the agent down from the outside in, so that the next round's `start()` finds the
    // places empty: the router stops using the endpoint before the endpoint closes, and the
    // service goes last.
    transport::testing::run(io_, router_->shutdown(2000ms));
    router_.reset();
    transport::testing::run(io_, agent_endpoint_->close());
    agent_endpoint_.reset();
    transport::testing::run(io_, service_->close());
    service_.reset();
    // A fresh log, because the check for at least one record would otherwise be met by a record
    // from the case before.
    audit_ = *Audit::in_memory(clock_);
  }
}

TEST_F(UpgradesTest, WithSignedRulesOnlyTheNewestVersionsSignersMayAsk) {
  const mesh::testing::DeviceKeys admin = mesh::testing::device_keys(1);
  const std::vector<const mesh::testing::DeviceKeys*> admins = {&admin};
  mesh::testing::RulesChainBuilder chain;
  // Signed by the admin and dated one second before the manual clock's present, so the version
  // does not lie in the future.
  chain.add(mesh::testing::network_of(admins, 1, true), admin, clock_.unix_time_ms() - 1000);
  auto known = mesh::check_first_rules_version(chain.state());
  ASSERT_TRUE(known) << known.error().chain_text();
  // Moves the checked rules into the keeper, which leaves `known` used up. This happens before
  // `start()`, so the handler has signed rules from its first connection on.
  keeper_->change_state([&known](mesh::KeeperState& state) {
    state.known = std::make_shared<const mesh::Known>(std::move(*known));
  });
  // The device of the fixture is trusted here, but the signed rules decide.
  start(true);

  // Seed 1 is also what `device_keys(1)` was called with, so this key belongs to the admin who
  // signed the rules.
  auto admin_key = mesh::DeviceKey::from_secret(mesh::testing::device_key_seed(1));
  ASSERT_TRUE(admin_key) << admin_key.error().chain_text();
  // The admin's device needs an endpoint of its own, since the fixture's `node_` has the other
  // device's key. It accepts no protocols because it only dials, and it shares `lookup_` to find
  // the agent by its id.
  auto config = transport::testing::loopback_config({});
  config.lookups = {lookup_};
  auto admin_device =
      transport::Endpoint::bind(io_.get_executor(), *admin_key->transport_key(), std::move(config));
  ASSERT_TRUE(admin_device) << admin_device.error().chain_text();
  auto answer = ask(Q{Q::Status{}}, connect(*admin_device, *admin_key));
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, state({UpdateStatus::Ready{}}));

  auto other = connect();
  ASSERT_TRUE(other) << other.error().chain_text();
  auto reason = closed(*other);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, proto::CLOSE_UNAUTHORIZED.code);
  transport::testing::run(io_, admin_device->close());
}

TEST_F(UpgradesTest, AQuestionThatDoesNotReadGetsNoAnswerAndAStartOfOneByteOneIsAnUpdate) {
  start();
  auto connection = connect();
  ASSERT_TRUE(connection);
  // The length is big-endian: 0x00001001 is 4096 + 1.
  base::Bytes frame_of_4097 = {0x00, 0x00, 0x10, 0x01};
  // The frame header is written by hand: it announces one byte more than a question may have.
  auto refused = transport::testing::run(
      io_, [](transport::Connection connection, base::Bytes header) -> asio::awaitable<bool> {
        auto stream = co_await connection.open_bi();
        if (!stream) {
          co_return false;
        }
        auto halves = std::move(*stream).split();
        (void)co_await asio::async_write(halves.first, asio::buffer(header),
                                         asio::as_tuple(asio::use_awaitable));
        (void)co_await halves.first.finish();
        // No body follows the header and the sending side is finished, so a read that yields no
        // frame means the agent gave no answer.
        auto answer = co_await proto::read_frame(halves.second, proto::UPGRADE_FRAME_LIMIT);
        co_return !answer.has_value();
      }(*connection, frame_of_4097));
  // Both parts are needed: an empty `refused` is a hang, and false is an answer or a stream that
  // did not open.
  EXPECT_TRUE(refused && *refused);

  auto other = connect();
  ASSERT_TRUE(other);
  EXPECT_FALSE(ask(*other, base::Bytes{0x02}));

  // A question as long as one may be: the update request, and bytes after it that are not
  // looked at.
  base::Bytes longest(proto::UPGRADE_FRAME_LIMIT, 0xff);
  longest[0] = 0x01;
  auto longer = connect();
  ASSERT_TRUE(longer);
  auto answer = ask(*longer, std::move(longest));
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ(*answer, state({UpdateStatus::Looking{}}));
}

TEST_F(UpgradesTest, APeerThatNeverAsksIsClosedIdleAfterFifteenSeconds) {
  start();
  auto connection = connect();
  ASSERT_TRUE(connection);
  std::optional<transport::CloseReason> reason;
  // The wait for the close runs beside the test, because the test itself has to keep the manual
  // clock moving. `reason` is passed by reference and is filled once the close arrives.
  transport::testing::spawn(
      io_.get_executor(),
      [](transport::Connection connection,
         std::optional<transport::CloseReason>& out) -> asio::awaitable<void> {
        auto got = co_await connection.closed();
        if (got) {
          out = *got;
        }
      }(*connection, reason));
  ASSERT_TRUE(run_until([&reason] { return reason.has_value(); }, 1s));
  EXPECT_EQ(reason->code, proto::CLOSE_IDLE.code);
  // A lower bound is enough: the wait moves in steps of a second and may pass the limit a little
  // before the close is seen.
  EXPECT_GE(clock_.now() - base::Clock::time_point{}, UPGRADE_HANDLING_LIMIT);
}

TEST_F(UpgradesTest, TheSeventeenthConnectionAtOnceIsRefused) {
  start();
  // Keeps a handle to each connection, so that all places are still taken when the next one comes.
  std::vector<transport::Connection> held;
  for (std::size_t i = 0; i < UPGRADE_PLACES; ++i) {
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error().chain_text();
    held.push_back(*connection);
  }
  auto seventeenth = connect();
  ASSERT_TRUE(seventeenth) << seventeenth.error().chain_text();
  // The extra connection is set up and proved like the others; being refused shows only in how it
  // is closed.
  auto reason = closed(*seventeenth);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, proto::CLOSE_TOO_MANY_CONNECTIONS.code);
}

} // namespace
} // namespace quorvel::agent
