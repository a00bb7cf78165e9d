// The app's whole update against a scripted update service on loopback and a scripted update
// helper on a pipe of the test's folder: an admin's request, the look, the download with its
// progress, the hand-off of the installer, and the app's Quit; and the questions of other
// devices' nodes on loopback, which the app's node answers.

#include "quorvel/desktop/updates/app_update_client.h"
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/testing/helper_server_double.h"
#include "quorvel/mesh/testing/update_service_double.h"

#include "quorvel/transport/endpoint/stream.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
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

// Adds the app's side to the scripted update service: nodes on loopback, a way to ask them as
// another device would, and the links and services an updater needs. The coroutines run on io_, so
// nothing moves on unless a test runs that context.
class AppUpdateFlow : public mesh::testing::UpdateServiceFixture {
protected:
  // Stops the scripted helper while the fixture's base, whose io_ it was started on, still exists.
  // Tests that start no helper leave the optional empty.
  ~AppUpdateFlow() override {
    if (helper_) {
      helper_->stop();
    }
  }

  // A node of this test on loopback, which finds the update service; serving `protocols`.
  mesh::MeshNode loopback_node(const mesh::DeviceKey& key, std::vector<std::string> protocols) {
    auto config = transport::testing::loopback_config(std::move(protocols));
    // The shared lookup lets the node find the update service by its id.
    config.lookups = {lookup_};
    auto endpoint = transport::Endpoint::bind(io_.get_executor(), *key.transport_key(), config);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return mesh::MeshNode{
        mesh::NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
        {},
        std::move(*endpoint),
        lookup_};
  }

  // One question of the device of `key` on `asker` to the app's `node`, as an admin's app asks
  // it; the connection ends once the answer is read.
  base::Result<UpgradeReply> ask(const mesh::MeshNode& asker, const mesh::DeviceKey& key,
                                 const mesh::MeshNode& node, UpgradeRequest question) {
    // A coroutine lambda without captures: the endpoints and the question are parameters, which
    // live in the coroutine's own frame. The key and the clock are references, and hold because
    // run() below drives the coroutine while the caller's objects are still alive.
    auto asking =
        [](transport::Endpoint asker, const mesh::DeviceKey& key, base::Clock& clock,
           transport::Endpoint app,
           UpgradeRequest question) -> boost::asio::awaitable<base::Result<UpgradeReply>> {
      std::vector<std::string> protocols{std::string(proto::UPGRADE_PROTOCOL)};
      // Named before the wait: g++ 12 destroys a temporary in a coroutine's wait twice.
      std::vector<sys::SocketAddress> addresses = app.local_addresses();
      auto connection = co_await asker.connect(app.id(), std::move(addresses), protocols);
      if (!connection) {
        co_return std::move(connection.error());
      }
      // The proof comes between the connection and the first stream. The silent connections of the
      // last test stop short of this step.
      if (auto proved = co_await mesh::exchange_pq_proof(*connection, key, clock); !proved) {
        co_return std::move(proved.error());
      }
      auto stream = co_await connection->open_bi();
      if (!stream) {
        co_return std::move(stream.error());
      }
      auto halves = std::move(*stream).split();
      if (auto sent = co_await proto::send_typed_message(halves.first, question); !sent) {
        co_return std::move(sent.error());
      }
      (void)co_await halves.first.finish();
      // Reads at most UPGRADE_FRAME_LIMIT for the reply, so a larger frame ends as an error in the
      // result.
      auto reply =
          co_await proto::receive_typed_message<UpgradeReply>(halves.second, UPGRADE_FRAME_LIMIT);
      // Closed after the reply has been read, since closing a connection drops what is still on
      // its way.
      connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
      co_return reply;
    };
    auto asked = transport::testing::run(
        io_, asking(asker.endpoint, key, clock_, node.endpoint, std::move(question)));
    // An empty result from run() means the coroutine did not finish in its time. That becomes an
    // ordinary error, so a comparison with an expected reply fails with a text.
    return asked ? std::move(*asked) : base::Error("the question hung");
  }

  // What an admin's device reads of the app in `status`.
  static UpgradeReply state_of(UpdateStatus status) {
    // Build 314 is the running app's. The releases offered in these tests are build 320 and
    // therefore newer.
    return UpgradeReply{UpgradeState{"0.5.0-beta (build 314)", 314, std::move(status)}};
  }

  void close(mesh::MeshNode node) { transport::testing::run(io_, node.endpoint.close()); }

  // The link of an app whose session works through `node`, under the control plane `control`
  // gives, with the test's release key, clock and pool.
  AppUpdateLink link_to(std::shared_ptr<NodeSlot> node,
                        std::function<std::optional<mesh::ControlPlaneAddress>()> control,
                        std::shared_ptr<const mesh::DeviceKey> key = nullptr,
                        mesh::HelperConnector connect_helper = nullptr) {
    return AppUpdateLink{.node = std::move(node),
                         .control = std::move(control),
                         .release_key = key_.public_key(),
                         .connect_helper = std::move(connect_helper),
                         .clock = &clock_,
                         .blocking = pool_.get_executor(),
                         .key = std::move(key)};
  }

  UpdaterServices services_with(AppUpdateClient client) {
    UpdaterServices services;
    // Actions run on io_, the context that the tests turn by hand between frames.
    services.runner = ActionRunner{io_.get_executor(), {}};
    services.client = std::move(client);
    // Repaint requests are dropped, because the tests call drive in a loop of their own and need
    // no wake-up.
    services.repaint_after = [](std::chrono::milliseconds) {
    };
    services.post_quit = [] {
    };
    return services;
  }

  // Made anew for each fixture. Offers are signed with it and link_to hands out its public half,
  // so the client accepts these releases.
  const crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
  base::testing::TempFolder folder_;
  // Built from folder_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-helper";
  std::optional<mesh::testing::HelperServerDouble> helper_;
};

TEST_F(AppUpdateFlow, AnAdminsRequestEndsWithTheInstallerHandedOnAndTheAppQuitting) {
  const base::Bytes installer(300'000, 0x5a);
  // Size and digest come from the very bytes the service will send, so the download matches its
  // signed release.
  proto::Release release{"linux-x86_64", "0.6.0", 320, installer.size(), crypto::sha256(installer)};
  const proto::SignedRelease signed_release = *proto::sign_release(key_, std::move(release));
  // Two scripted answers: the offer for the look, then Sending followed by the installer's bytes
  // for the download.
  start_service({answer_update(UpdateReply{UpdateReply::Offer{
                     proto::ChannelRelease{proto::UpdateChannel::Dev, signed_release, {}}}}),
                 answer_update(UpdateReply{UpdateReply::Sending{}}, installer)});
  // One Take step, enough for the single hand-off that this flow makes.
  auto helper = mesh::testing::HelperServerDouble::start(
      io_.get_executor(), pipe_, {{mesh::testing::HelperStep::Kind::Take, {}, {}, {}}});
  ASSERT_TRUE(helper) << helper.error().chain_text();
  helper_.emplace(std::move(*helper));

  const mesh::ControlPlaneAddress control = service_->address();
  // The address is captured by value, and the connector opens the pipe of this fixture, where the
  // scripted helper listens.
  UpdaterServices services = services_with(make_app_update_client(link_to(
      std::make_shared<NodeSlot>(node_), [control] { return control; }, nullptr,
      [this] { return sys::connect_pipe(pipe_); })));
  int quits = 0;
  // Replaces the empty handler of services_with before the first frame, so that the copies handed
  // to drive count into the same variable.
  services.post_quit = [&] {
    ++quits;
  };

  const base::testing::TempFolder state;
  AppUpdater updater(clock_, state.path(), std::nullopt, fs::path("/opt/quorvel/quorvel"),
                     std::vector<fs::path>{"/opt/quorvel"});
  SessionState snapshot;
  snapshot.phase.value = SessionPhase::Connected{};
  // Both flags are false. The next test sets the first of them to true, for somebody working in
  // the app, and stops at Asking where this one goes through to the end.
  const UpdateFrame frame{snapshot, crypto::EndpointId{}, false, false};
  // Takes the place of an admin's request over the network, which the next test sends for real.
  // True means that the status took it.
  ASSERT_TRUE(updater.status()->ask_to_update());

  // Collects every status seen after a frame, as the passing ones are gone by the time the loop
  // ends.
  std::set<std::size_t> statuses;
  // Measured on the real clock, because the fixture's clock stands still unless advanced; a flow
  // that hangs ends after 20 seconds.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (quits == 0 && std::chrono::steady_clock::now() < give_up) {
    // A copy of the services for each frame, as the App hands them: the steps outlive it.
    updater.drive(frame, UpdaterServices(services));
    statuses.insert(updater.status()->get().value.index());
    // An io_context that ran out of work stays stopped, and run_for would then return at once.
    // Restarting it lets the work begun by the last drive proceed.
    io_.restart();
    io_.run_for(2ms);
  }
  // Fails both when the time ran out, with quits still 0, and when Quit was posted twice.
  ASSERT_EQ(quits, 1) << "status " << updater.status()->get().value.index()
                      << (updater.dialog_error() ? " " + *updater.dialog_error() : "");
  // 3 and 5 are positions in the status variant, so these numbers must change along with the order
  // of its alternatives.
  EXPECT_TRUE(statuses.contains(3)) << "Downloading was published";
  EXPECT_TRUE(statuses.contains(5)) << "Installing was published";
  // One request, carrying the release with its signature as the service offered it. The digest
  // checked next shows that the helper received the same bytes that were signed.
  EXPECT_EQ(helper_->requests(), (std::vector<proto::HelperRequest>{{signed_release}}));
  EXPECT_EQ(helper_->taken(), (std::vector<crypto::Sha256Digest>{signed_release.release.sha256}));
  // The downloaded installer is still in the state folder after the hand-off, at its full 300,000
  // bytes.
  EXPECT_EQ(fs::file_size(state.path() / "updates" / "quorvel.deb"), installer.size());
}

TEST_F(AppUpdateFlow, AnAdminsQuestionOnTheNodeTurnsTheStatusToLookingAndToAskingWhileBusy) {
  // These bytes are never sent: the script below has no answer for an installer, as the flow must
  // stop before the download.
  const base::Bytes installer(1000, 0x5a);
  proto::Release release{"linux-x86_64", "0.6.0", 320, installer.size(), crypto::sha256(installer)};
  const UpdateReply offer{UpdateReply::Offer{
      proto::ChannelRelease{proto::UpdateChannel::Dev, *proto::sign_release(key_, release), {}}}};
  // The look's offer, then the notes' own questions: the offer again, the notes' release and
  // their bytes.
  const std::string_view whats_new = "Faster file transfers.";
  const base::Bytes notes_bytes(whats_new.begin(), whats_new.end());
  // Notes travel as a signed release of their own, with "notes" in the place of the platform and
  // the same build, 320, as the installer they describe.
  proto::Release notes{"notes", "0.6.0", 320, notes_bytes.size(), crypto::sha256(notes_bytes)};
  start_service({answer_update(offer), answer_update(offer),
                 answer_update(UpdateReply{UpdateReply::Latest{*proto::sign_release(key_, notes)}}),
                 answer_update(UpdateReply{UpdateReply::Sending{}}, notes_bytes)});
  const mesh::ControlPlaneAddress control = service_->address();
  // One key for the node and the link, so the app proves itself to its peers with the key its node
  // is bound under.
  auto app_key = std::make_shared<const mesh::DeviceKey>(*mesh::DeviceKey::generate());
  auto nodes = std::make_shared<NodeSlot>(loopback_node(*app_key, app_node_protocols()));
  const UpdaterServices services =
      services_with(make_app_update_client(link_to(nodes, [control] { return control; }, app_key)));
  const mesh::DeviceKey admin_key = *mesh::DeviceKey::generate();
  const mesh::DeviceKey member_key = *mesh::DeviceKey::generate();
  // No protocols to serve: these two nodes ask and are not asked.
  const mesh::MeshNode admin = loopback_node(admin_key, {});
  const mesh::MeshNode member = loopback_node(member_key, {});
  // The ids are those of the live endpoints, which is how a connection is matched to a device and
  // its role. The member's role is left at its default.
  proto::Device admins_laptop{.id = admin.endpoint.id(), .name = "ada-laptop"};
  admins_laptop.role = proto::MemberRole::Admin;
  admins_laptop.user = "ada@example.com";
  proto::Device members_laptop{.id = member.endpoint.id(), .name = "bob-laptop"};
  members_laptop.user = "bob@example.com";

  const base::testing::TempFolder state;
  AppUpdater updater(clock_, state.path(), std::nullopt, fs::path("/opt/quorvel/quorvel"),
                     std::vector<fs::path>{"/opt/quorvel"});
  SessionState snapshot;
  // The devices are already known in this phase, so an admin can be told apart, but the session is
  // not connected and no look may begin.
  snapshot.phase.value = SessionPhase::Connecting{};
  snapshot.devices = SharedList<proto::Device>({admins_laptop, members_laptop});
  const UpdateFrame disconnected{snapshot, app_key->id(), true, false};
  // This frame has to come before the first question: nothing else in the test starts the answers
  // on the node.
  updater.drive(disconnected, services);

  // A member's request is not taken; an admin's is, and the answer already says so.
  EXPECT_EQ(ask(member, member_key, nodes->get(), UpgradeRequest{UpgradeRequest::Update{}}),
            state_of(UpdateStatus{UpdateStatus::Ready{}}));
  // Looking is the answer's status as soon as the request is taken, although the look itself waits
  // for the connection.
  EXPECT_EQ(ask(admin, admin_key, nodes->get(), UpgradeRequest{UpgradeRequest::Update{}}),
            state_of(UpdateStatus{UpdateStatus::Looking{}}));
  // The request changed just the shared status. The next frame is where the updater notices it,
  // hence asked() is checked after this call.
  updater.drive(disconnected, services);
  EXPECT_TRUE(updater.asked());
  EXPECT_FALSE(updater.looking()) << "no look before the session is connected";

  // Connected, the look finds a newer build; somebody works in the app, so the person here is
  // asked first, and so is the admin told.
  SessionState connected = snapshot;
  connected.phase.value = SessionPhase::Connected{};
  const UpdateFrame busy{connected, app_key->id(), true, false};
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Ends at Asking or after 20 seconds. A timeout shows up in the checks below, which then meet
  // another status.
  while (!std::holds_alternative<UpdateStatus::Asking>(updater.status()->get().value) &&
         std::chrono::steady_clock::now() < give_up) {
    updater.drive(busy, UpdaterServices(services));
    io_.restart();
    io_.run_for(2ms);
  }
  EXPECT_TRUE(updater.show_dialog());
  EXPECT_EQ(ask(admin, admin_key, nodes->get(), UpgradeRequest{UpgradeRequest::Status{}}),
            state_of(UpdateStatus{UpdateStatus::Asking{}}));
  EXPECT_EQ(updater.stage(), AppUpdater::Stage::Idle) << "nothing is downloaded unasked";
  // An ASSERT, because the next two lines read through the optional.
  ASSERT_TRUE(updater.new_build_note());
  EXPECT_EQ(updater.new_build_note()->release_notes, std::optional<std::string>(whats_new));
  EXPECT_EQ(updater.new_build_note()->notes_build, 320u);

  close(admin);
  close(member);
  close(nodes->get());
}

TEST_F(AppUpdateFlow, TheAnswersFollowTheNodeWhenARebindReplacesItAndEndWithTheAppsNode) {
  auto app_key = std::make_shared<const mesh::DeviceKey>(*mesh::DeviceKey::generate());
  auto nodes = std::make_shared<NodeSlot>(loopback_node(*app_key, app_node_protocols()));
  // There is no control plane address here: this test is about the answers alone and makes no
  // look.
  const AppUpdateClient client =
      make_app_update_client(link_to(nodes, [] { return std::nullopt; }, app_key));
  auto admins = std::make_shared<AdminSet>();
  const mesh::DeviceKey admin_key = *mesh::DeviceKey::generate();
  const mesh::MeshNode admin = loopback_node(admin_key, {});
  admins->ids.insert(admin.endpoint.id());
  auto status = std::make_shared<AppUpdateStatus>();
  // Counts the calls by which the answers ask the window for a frame.
  int frames_asked = 0;
  const StartedAction serving = start_action(
      io_.get_executor(),
      client.serve_upgrade_questions(app_key->id(), admins, status, [&] { ++frames_asked; }), {});

  EXPECT_EQ(ask(admin, admin_key, nodes->get(), UpgradeRequest{UpgradeRequest::Status{}}),
            state_of(UpdateStatus{UpdateStatus::Ready{}}));
  // A Status question changes nothing that would have to be drawn, so it asks for no frame. The
  // Update question below brings the count to 1.
  EXPECT_EQ(frames_asked, 0);
  // As the session rebinds: the new node goes into the slot, then the old one closes.
  const mesh::MeshNode old = nodes->replace(loopback_node(*app_key, app_node_protocols()));
  // The slot already holds the new node, so this close reads as a rebind. The close further down
  // hits the node still in the slot, and that ends the answers.
  close(old);
  EXPECT_EQ(ask(admin, admin_key, nodes->get(), UpgradeRequest{UpgradeRequest::Update{}}),
            state_of(UpdateStatus{UpdateStatus::Looking{}}));
  EXPECT_EQ(frames_asked, 1) << "the window draws on request only: the look needs a frame";

  close(nodes->get());
  // The app's node closed for good: the answers end by themselves.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Polls the action's outcome while io_ turns, since the end of the answers is itself work on
  // that context.
  while (std::holds_alternative<ActionSlot::Running>(serving.slot->outcome()) &&
         std::chrono::steady_clock::now() < give_up) {
    io_.restart();
    io_.run_for(2ms);
  }
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Done>(serving.slot->outcome()));
  close(admin);
}

// The pool of the app's answers: a connection that finds every slot taken is turned away as it
// comes in, and the silent ones are closed as idle once their time is up.
TEST_F(AppUpdateFlow, SixteenQuestionsAtOnceTurnTheNextAwayUntilTheyEnd) {
  auto app_key = std::make_shared<const mesh::DeviceKey>(*mesh::DeviceKey::generate());
  auto nodes = std::make_shared<NodeSlot>(loopback_node(*app_key, app_node_protocols()));
  const AppUpdateClient client =
      make_app_update_client(link_to(nodes, [] { return std::nullopt; }, app_key));
  auto admins = std::make_shared<AdminSet>();
  const mesh::DeviceKey admin_key = *mesh::DeviceKey::generate();
  const mesh::MeshNode admin = loopback_node(admin_key, {});
  admins->ids.insert(admin.endpoint.id());
  const StartedAction serving =
      start_action(io_.get_executor(),
                   client.serve_upgrade_questions(app_key->id(), admins,
                                                  std::make_shared<AppUpdateStatus>(), [] {}),
                   {});
  // Connects with the upgrade protocol but sends neither proof nor question, which leaves the
  // app's side waiting.
  const auto connect =
      [](transport::Endpoint asker,
         transport::Endpoint app) -> boost::asio::awaitable<base::Result<transport::Connection>> {
    std::vector<std::string> protocols{std::string(proto::UPGRADE_PROTOCOL)};
    std::vector<sys::SocketAddress> addresses = app.local_addresses();
    co_return co_await asker.connect(app.id(), std::move(addresses), protocols);
  };
  // Gives both ends 200 ms of real time to handle what has arrived. The fixture's clock does not
  // move, so no connection becomes idle by it.
  const auto settle = [this] {
    io_.restart();
    io_.run_for(200ms);
  };
  // Waits for the connection to close and gives the code; empty when it did not close in time or
  // the close carried none.
  const auto close_code = [this](const transport::Connection& connection) {
    auto closed = transport::testing::run(io_, connection.closed());
    return closed && *closed ? std::optional<std::uint64_t>((*closed)->code) : std::nullopt;
  };

  // Each connects and then says nothing, so that it keeps its slot.
  std::vector<transport::Connection> silent;
  for (int i = 0; i < 16; ++i) {
    auto connected = transport::testing::run(io_, connect(admin.endpoint, nodes->get().endpoint));
    ASSERT_TRUE(connected && *connected) << i;
    // Keeping the connection in the vector holds it open. If it were dropped, its slot could
    // become free before the seventeenth comes.
    silent.push_back(**connected);
  }
  // All sixteen must have taken their slots on the app's side before the next one tries.
  settle();
  auto seventeenth = transport::testing::run(io_, connect(admin.endpoint, nodes->get().endpoint));
  ASSERT_TRUE(seventeenth);
  // The refusal can arrive during the connect, which then fails, or just after it, as a connection
  // that closes with code 0. Both count as turned away.
  if (*seventeenth) {
    EXPECT_EQ(close_code(**seventeenth), 0u) << "turned away, not 429 and not idle";
  }
  for (const transport::Connection& connection : silent) {
    EXPECT_EQ(connection.close_reason(), std::nullopt) << "the sixteen are still served";
  }

  // Moves the time by exactly the handling limit, which ends the silent connections without a real
  // wait.
  clock_.advance(APP_UPGRADE_HANDLING_LIMIT);
  settle();
  for (const transport::Connection& connection : silent) {
    EXPECT_EQ(close_code(connection), proto::CLOSE_IDLE.code);
  }
  // An ordinary question gets its answer again, which shows that the expired connections gave
  // their slots back.
  EXPECT_EQ(ask(admin, admin_key, nodes->get(), UpgradeRequest{UpgradeRequest::Status{}}),
            state_of(UpdateStatus{UpdateStatus::Ready{}}));

  // Closing the node in the slot ends the answers. The loop then turns io_ until the action is
  // over, so that it does not outlive the test's objects.
  close(nodes->get());
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::holds_alternative<ActionSlot::Running>(serving.slot->outcome()) &&
         std::chrono::steady_clock::now() < give_up) {
    io_.restart();
    io_.run_for(2ms);
  }
  close(admin);
}

} // namespace
} // namespace quorvel::desktop::app_update_flow_test
