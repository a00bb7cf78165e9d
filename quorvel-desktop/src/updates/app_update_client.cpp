#include "quorvel/desktop/updates/app_update_client.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/update/update_service.h"
#include "quorvel/mesh/versions/release_notes.h"

#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"
#include "quorvel/base/permits.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <utility>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The line of a failed question carries the mesh's target, as the agent's does.
const base::log::Logger& upgrade_question_logger() {
  static const base::log::Logger logger{"quorvel_mesh::upgrade"};
  return logger;
}

const base::log::Logger& upgrade_logger() {
  static const base::log::Logger logger{"quorvel::updates"};
  return logger;
}

base::Result<mesh::ControlPlaneAddress> control_of(const AppUpdateLink& link) {
  if (std::optional<mesh::ControlPlaneAddress> control =
          link.control ? link.control() : std::nullopt) {
    return *control;
  }
  return base::Error(std::string(NO_CONTROL_PLANE), base::ErrorKind::NotFound);
}

// Answers the upgrade questions of the node's connections with the app's version and status.
class UpgradeAnswers final : public transport::ProtocolHandler {
public:
  UpgradeAnswers(std::shared_ptr<const mesh::DeviceKey> key, base::Clock& clock,
                 std::shared_ptr<const AdminSet> admins, std::shared_ptr<AppUpdateStatus> status,
                 RepaintRequest repaint, std::shared_ptr<base::Permits> slots)
      : key_(std::move(key)), clock_(clock), admins_(std::move(admins)), status_(std::move(status)),
        repaint_(std::move(repaint)), slots_(std::move(slots)) {}

  // Takes a slot without waiting, before the connection is taken from the endpoint: one
  // without a free slot is turned away before any of this app's work on it. The slot is held
  // only while the handshake completes.
  asio::awaitable<base::Result<transport::Connection>>
  accepting(transport::Incoming incoming) override {
    std::optional<base::Permit> slot = slots_->try_take();
    if (!slot) {
      co_return base::Error("no free slot for an upgrade question", base::ErrorKind::Busy);
    }
    auto handshake = incoming.established();
    auto limit = clock_.wait_for(APP_UPGRADE_HANDSHAKE_LIMIT);
    auto ended = co_await (std::move(handshake) || std::move(limit));
    if (ended.index() == 1) {
      co_return base::Error("the handshake took too long", base::ErrorKind::TimedOut);
    }
    co_return std::move(std::get<0>(ended));
  }

  asio::awaitable<base::Result<void>> accept(transport::Connection connection) override {
    // Another connection may have taken the last slot since the handshake's was given back.
    std::optional<base::Permit> slot = slots_->try_take();
    if (!slot) {
      mesh::close_with(connection, proto::CLOSE_TOO_MANY_CONNECTIONS);
      co_return base::ok();
    }
    const base::Clock::time_point deadline = clock_.now() + APP_UPGRADE_HANDLING_LIMIT;
    auto answering = answer(connection);
    auto limit = clock_.wait_until(deadline);
    auto ended = co_await (std::move(answering) || std::move(limit));
    if (ended.index() == 1) {
      mesh::close_with(connection, proto::CLOSE_IDLE);
      co_return base::ok();
    }
    if (base::Result<void>& answered = std::get<0>(ended); !answered) {
      upgrade_question_logger()
          .with("peer", connection.remote_id())
          .info(fmt::runtime(UPGRADE_QUESTION_FAILED), answered.error().chain_text());
      co_return base::ok();
    }
    // The asking device closes the connection once it has read the answer; a close of ours
    // could overtake the answer in its buffers.
    auto peer_closed = connection.closed();
    auto waited = clock_.wait_until(deadline);
    if ((co_await (std::move(peer_closed) || std::move(waited))).index() == 1) {
      mesh::close_with(connection, proto::CLOSE_DONE);
    }
    co_return base::ok();
  }

private:
  asio::awaitable<base::Result<void>> answer(transport::Connection connection) {
    const crypto::EndpointId peer = connection.remote_id();
    auto exchanging = mesh::exchange_pq_proof(connection, *key_, clock_);
    base::Result<mesh::PqExchange> proved = co_await std::move(exchanging);
    if (!proved) {
      upgrade_logger()
          .with("peer", peer)
          .warn(fmt::runtime(UPGRADE_PEER_WITHOUT_PQ_PROOF), proved.error().chain_text());
      co_return base::ok();
    }
    if (*proved == mesh::PqExchange::ConnectionClosed) {
      co_return base::ok();
    }
    base::Result<transport::BiStream> stream = co_await connection.accept_bi();
    if (!stream) {
      co_return std::move(stream.error());
    }
    auto halves = std::move(*stream).split();
    auto reading = proto::receive_typed_message<UpgradeRequest>(halves.second, UPGRADE_FRAME_LIMIT);
    base::Result<UpgradeRequest> question = co_await std::move(reading);
    if (!question) {
      co_return std::move(question.error());
    }
    const UpgradeReply reply = answer_upgrade_question(*question, peer, *admins_, *status_);
    // The window draws on request only; the next frame starts the look.
    if (std::holds_alternative<UpgradeRequest::Update>(question->value) &&
        std::holds_alternative<UpdateStatus::Looking>(
            std::get<UpgradeState>(reply.value).status.value) &&
        repaint_) {
      repaint_();
    }
    if (auto sent = co_await proto::send_typed_message(halves.first, reply); !sent) {
      co_return std::move(sent.error());
    }
    if (auto finished = co_await halves.first.finish(); !finished) {
      co_return std::move(finished.error());
    }
    (void)co_await halves.first.acknowledged();
    co_return base::ok();
  }

  std::shared_ptr<const mesh::DeviceKey> key_;
  base::Clock& clock_;
  std::shared_ptr<const AdminSet> admins_;
  std::shared_ptr<AppUpdateStatus> status_;
  RepaintRequest repaint_;
  std::shared_ptr<base::Permits> slots_;
};

// Routes the upgrade questions of the node in `nodes` to answers from `admins` and `status`;
// when that node closes, the slot's next one. Ends when aborted, or when the slot's node is
// closed (the app's end). Each node's own clock times its answers: the task may outlive the App.
asio::awaitable<base::Result<void>>
route_upgrade_questions(std::shared_ptr<NodeSlot> nodes, std::shared_ptr<const mesh::DeviceKey> key,
                        std::shared_ptr<const AdminSet> admins,
                        std::shared_ptr<AppUpdateStatus> status, RepaintRequest repaint) {
  // An abort ends the wait for the node's close; the router is shut down all the same.
  co_await asio::this_coro::throw_if_cancelled(false);
  // One pool for every node's answers: a connection still served on a replaced node keeps its
  // slot until it ends.
  auto slots = base::Permits::create(nodes->get().runtime.executor, APP_UPGRADE_SLOTS);
  for (;;) {
    // A rebind puts the new node in the slot before it closes the old one.
    const mesh::MeshNode node = nodes->get();
    if (node.endpoint.is_closed()) {
      co_return base::ok();
    }
    base::Clock& clock = *node.runtime.clock;
    auto answers = std::make_shared<UpgradeAnswers>(key, clock, admins, status, repaint, slots);
    transport::Router router = transport::Router::spawn(
        node.runtime.executor, node.endpoint,
        {transport::ProtocolRoute{std::string(proto::UPGRADE_PROTOCOL), std::move(answers)}},
        clock);
    base::Result<void> closed = co_await node.endpoint.closed();
    co_await asio::this_coro::reset_cancellation_state();
    co_await router.shutdown(APP_UPGRADE_ROUTER_GRACE);
    if (!closed) {
      co_return std::move(closed.error());
    }
  }
}

// The steps are coroutines of their own that hold the link: the client's functions are copied
// for each frame, and a coroutine lambda would read its captures from a copy gone meanwhile.
asio::awaitable<base::Result<UpdateLook>> look_for_update(std::shared_ptr<const AppUpdateLink> link,
                                                          InstallerIdentity identity) {
  base::Result<mesh::ControlPlaneAddress> control = control_of(*link);
  if (!control) {
    co_return std::move(control.error());
  }
  // Named before the wait, as the download's call below.
  auto checking = mesh::check_offered_update(link->node->get(), *control, identity.target,
                                             link->release_key, APP_UPDATE_SERVICE_LIMIT);
  base::Result<std::optional<proto::SignedRelease>> offered = co_await std::move(checking);
  if (!offered) {
    co_return std::move(offered.error());
  }
  UpdateLook look;
  look.offer = std::move(*offered);
  look.notes_build = look.offer ? look.offer->release.build : APP_BUILD;
  if (look.offer && look.offer->release.build > APP_BUILD) {
    auto fetching = mesh::fetch_release_notes(link->node->get(), *control, identity.target,
                                              APP_BUILD, link->release_key);
    base::Result<std::optional<mesh::ReleaseNotes>> notes = co_await std::move(fetching);
    if (!notes) {
      // The update itself does not hang on its notes; the next look tries them again.
      upgrade_logger().info(fmt::runtime(RELEASE_NOTES_FAILED), notes.error().chain_text());
    } else if (*notes) {
      look.notes_build = (*notes)->build;
      look.release_notes = std::move((*notes)->text);
    }
  }
  co_return look;
}

asio::awaitable<base::Result<std::filesystem::path>>
download_update(std::shared_ptr<const AppUpdateLink> link, std::shared_ptr<ReceivedBytes> received,
                proto::SignedRelease offer, std::filesystem::path installer) {
  base::Result<mesh::ControlPlaneAddress> control = control_of(*link);
  if (!control) {
    co_return std::move(control.error());
  }
  // Named before the wait: g++ 12 destroys a temporary passed to a coroutine within a wait
  // twice, which would release the callback's share of the counter twice and free the counter
  // that the updater still reads.
  mesh::DownloadProgress progress = [received](std::uint64_t bytes, std::uint64_t) {
    received->set(bytes);
  };
  auto downloading =
      mesh::download_release(link->node->get(), *control, std::move(offer), installer,
                             APP_UPDATE_SERVICE_LIMIT, std::move(progress));
  base::Result<void> downloaded = co_await std::move(downloading);
  if (!downloaded) {
    co_return std::move(downloaded.error());
  }
  co_return installer;
}

asio::awaitable<base::Result<void>> install_update(std::shared_ptr<const AppUpdateLink> link,
                                                   std::filesystem::path installer,
                                                   proto::SignedRelease offer,
                                                   std::shared_ptr<AppUpdateStatus> status) {
  // The helper runs the installer for this computer; the package opens the app again.
  mesh::HelperHandOff hand_off{link->connect_helper, offer,         installer, true,
                               link->clock,          link->blocking};
  base::Result<mesh::HelperInstall> handed =
      co_await mesh::ask_helper_to_install(std::move(hand_off));
  if (!handed) {
    co_return std::move(handed.error());
  }
  if (*handed == mesh::HelperInstall::Installed) {
    co_return base::ok();
  }
  if (!link->helper_program) {
    co_return base::Error(std::string(HELPER_DID_NOT_INSTALL), base::ErrorKind::PermissionDenied);
  }
  DirectInstall direct{.elevate = link->elevate,
                       .helper_program = *link->helper_program,
                       .release = std::move(offer),
                       .installer = std::move(installer),
                       .status = std::move(status),
                       .clock = link->clock,
                       .blocking = link->blocking};
  auto installing = install_directly(std::move(direct));
  co_return co_await std::move(installing);
}

class AppOwnUpdates final : public mesh::OwnUpdates {
public:
  explicit AppOwnUpdates(std::shared_ptr<AppUpdateStatus> status) : status_(std::move(status)) {}

  std::string version_text() const override { return std::string(APP_VERSION); }
  std::uint64_t build() const override { return APP_BUILD; }
  UpdateStatus status() const override { return status_->get(); }
  void request_update_now() override { (void)status_->ask_to_update(); }

private:
  std::shared_ptr<AppUpdateStatus> status_;
};

} // namespace

std::shared_ptr<mesh::OwnUpdates> own_updates_of(std::shared_ptr<AppUpdateStatus> status) {
  return std::make_shared<AppOwnUpdates>(std::move(status));
}

AppUpdateClient make_app_update_client(AppUpdateLink link) {
  auto shared = std::make_shared<const AppUpdateLink>(std::move(link));
  AppUpdateClient client;
  client.check = [shared](crypto::EndpointId, InstallerIdentity identity) {
    return look_for_update(shared, std::move(identity));
  };
  client.download = [shared](std::shared_ptr<ReceivedBytes> received, crypto::EndpointId,
                             proto::SignedRelease offer, std::filesystem::path installer) {
    return download_update(shared, std::move(received), std::move(offer), std::move(installer));
  };
  client.install = [shared](std::filesystem::path installer, proto::SignedRelease offer,
                            std::vector<std::string>, std::shared_ptr<AppUpdateStatus> status) {
    return install_update(shared, std::move(installer), std::move(offer), std::move(status));
  };
  if (shared->node && shared->key) {
    client.serve_upgrade_questions =
        [shared](crypto::EndpointId, std::shared_ptr<const AdminSet> admins,
                 std::shared_ptr<AppUpdateStatus> status, RepaintRequest repaint) {
          return route_upgrade_questions(shared->node, shared->key, std::move(admins),
                                         std::move(status), std::move(repaint));
        };
  }
  return client;
}

UpgradeReply answer_upgrade_question(const UpgradeRequest& request, const crypto::EndpointId& peer,
                                     const AdminSet& admins, AppUpdateStatus& status) {
  if (std::holds_alternative<UpgradeRequest::Update>(request.value)) {
    if (!admins.contains(peer)) {
      upgrade_logger().with("peer", peer).info(UPGRADE_ASKED_BY_NON_ADMIN);
    } else if (status.ask_to_update()) {
      upgrade_logger().with("peer", peer).info(UPGRADE_ASKED_TO_UPDATE);
    }
  }
  return UpgradeReply{UpgradeState{std::string(APP_VERSION), APP_BUILD, status.get()}};
}

} // namespace quorvel::desktop
