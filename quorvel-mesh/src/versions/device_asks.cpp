#include "quorvel/mesh/versions/device_asks.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>

namespace quorvel::mesh {

namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

bool closed_as_unauthorized(const transport::Connection& connection) {
  const std::optional<transport::CloseReason> reason = connection.close_reason();
  return reason && reason->code == proto::CLOSE_UNAUTHORIZED.code;
}

base::Error not_accepted() {
  return base::Error(std::string(UPGRADE_NOT_ACCEPTED), base::ErrorKind::PermissionDenied);
}

asio::awaitable<DeviceAnswer> exchange_question(transport::Connection connection,
                                                const DeviceKey& key,
                                                proto::UpgradeRequest question,
                                                base::Clock& clock) {
  base::Result<PqExchange> proved = co_await exchange_pq_proof(connection, key, clock);
  if (!proved) {
    co_return std::move(proved.error());
  }
  if (*proved == PqExchange::ConnectionClosed) {
    if (closed_as_unauthorized(connection)) {
      co_return not_accepted();
    }
    co_return base::Error("the device closed the connection", base::ErrorKind::ConnectionReset);
  }
  base::Result<transport::BiStream> stream = co_await connection.open_bi();
  if (!stream) {
    co_return closed_as_unauthorized(connection)
        ? not_accepted()
        : std::move(stream.error()).context("opening stream");
  }
  auto halves = std::move(*stream).split();
  if (auto sent = co_await proto::send_typed_message(halves.first, question); !sent) {
    co_return closed_as_unauthorized(connection) ? not_accepted() : std::move(sent.error());
  }
  (void)co_await halves.first.finish();
  base::Result<proto::UpgradeReply> reply =
      co_await proto::receive_typed_message<proto::UpgradeReply>(halves.second,
                                                                 proto::UPGRADE_FRAME_LIMIT);
  if (!reply) {
    co_return closed_as_unauthorized(connection) ? not_accepted() : std::move(reply.error());
  }
  co_return std::visit(
      base::Overloaded{[](proto::UpgradeState& state) -> DeviceAnswer { return std::move(state); },
                       [](proto::UpgradeReply::Refused& refused) -> DeviceAnswer {
                         return base::Error(std::move(refused.reason),
                                            base::ErrorKind::PermissionDenied);
                       }},
      reply->value);
}

// Tells the control plane, before the device is asked, that this admin asks it to update.
asio::awaitable<base::Result<void>> note_asked_update(const VersionClient& client,
                                                      const crypto::EndpointId& device) {
  proto::ControlRequest request{
      proto::ControlRequest::Note{proto::ActivityNote{proto::ActivityNote::AskedUpdate{device}}}};
  base::Result<proto::ControlReply> reply = co_await request_once(
      client.app.node, client.app.control, client.timeout, std::move(request));
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (!std::holds_alternative<proto::ControlReply::Noted>(reply->value)) {
    co_return unexpected_response(*reply);
  }
  co_return base::ok();
}

asio::awaitable<DeviceAnswer> answer_of_device(std::shared_ptr<const VersionClient> client,
                                               proto::Device device,
                                               proto::UpgradeRequest question) {
  if (device.id == client->app.key->id()) {
    co_return local_update_answer(*client->own, question);
  }
  if (auto valid = crypto::Ed25519PublicKey::from_bytes(device.id.view()); !valid) {
    co_return std::move(valid.error());
  }
  const bool update = std::holds_alternative<proto::UpgradeRequest::Update>(question.value);
  if (update) {
    if (auto noted = co_await note_asked_update(*client, device.id); !noted) {
      co_return std::move(noted.error());
    }
  }
  base::Clock& clock = client->clock();
  const base::Clock::time_point deadline =
      clock.now() +
      (update ? base::Clock::duration(UPDATE_ASK_LIMIT) : base::Clock::duration(STATUS_ASK_LIMIT));
  auto asking = ask_upgrade_question(client->app.node, client->app.key, device.id, question);
  auto limit = clock.wait_until(deadline);
  auto ended = co_await (std::move(asking) || std::move(limit));
  if (ended.index() == 1) {
    co_return base::Error(std::string(DEVICE_DOES_NOT_ANSWER), base::ErrorKind::TimedOut);
  }
  co_return std::move(std::get<0>(ended));
}

// Holds one of `pool`'s slots from before the ask until its answer is there.
asio::awaitable<DeviceAskResult> ask_in_slot(std::shared_ptr<AskOneDevice> ask,
                                             std::shared_ptr<base::Permits> pool,
                                             proto::Device device) {
  base::Result<base::Permit> slot = co_await pool->take();
  std::string key = device.id.to_string();
  if (!slot) {
    co_return DeviceAskResult{std::move(key), std::move(slot.error())};
  }
  DeviceAnswer answer = co_await (*ask)(std::move(device));
  co_return DeviceAskResult{std::move(key), std::move(answer)};
}

} // namespace

asio::awaitable<DeviceAnswer> ask_upgrade_question(MeshNode node,
                                                   std::shared_ptr<const DeviceKey> key,
                                                   crypto::EndpointId device,
                                                   proto::UpgradeRequest question) {
  std::vector<std::string> protocols{std::string(proto::UPGRADE_PROTOCOL)};
  base::Result<transport::Connection> connection =
      co_await node.endpoint.connect(device, std::move(protocols));
  if (!connection) {
    co_return std::move(connection.error()).context("connecting to {}", device.short_id());
  }
  DeviceAnswer answer =
      co_await exchange_question(*connection, *key, std::move(question), *node.runtime.clock);
  connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  co_return answer;
}

proto::UpgradeState local_update_answer(OwnUpdates& own, const proto::UpgradeRequest& question) {
  if (std::holds_alternative<proto::UpgradeRequest::Update>(question.value)) {
    own.request_update_now();
  }
  return proto::UpgradeState{own.version_text(), own.build(), own.status()};
}

asio::awaitable<DeviceAskResult>
ask_device_about_update(std::shared_ptr<const VersionClient> client, proto::Device device,
                        proto::UpgradeRequest question, std::shared_ptr<base::Permits> pool) {
  auto ask = std::make_shared<AskOneDevice>(
      [client = std::move(client), question = std::move(question)](proto::Device device) {
        return answer_of_device(client, std::move(device), question);
      });
  co_return co_await ask_in_slot(std::move(ask), std::move(pool), std::move(device));
}

asio::awaitable<CollectedAnswers> ask_each_device(std::vector<proto::Device> devices,
                                                  AskOneDevice ask) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto pool = base::Permits::create(executor, DEVICE_ASK_SLOTS);
  using Results =
      asio::experimental::concurrent_channel<void(boost::system::error_code, DeviceAskResult)>;
  auto results = std::make_shared<Results>(executor, devices.size());
  auto shared_ask = std::make_shared<AskOneDevice>(std::move(ask));
  const std::size_t count = devices.size();
  for (proto::Device& device : devices) {
    std::string key = device.id.to_string();
    asio::co_spawn(executor, ask_in_slot(shared_ask, pool, std::move(device)),
                   [results, key](std::exception_ptr thrown, DeviceAskResult result) {
                     // A task that threw still has its entry, so the collection below ends.
                     if (thrown) {
                       result = DeviceAskResult{key, base::Error("asking the device failed")};
                     }
                     results->try_send(boost::system::error_code{}, std::move(result));
                   });
  }
  CollectedAnswers answers;
  for (std::size_t taken = 0; taken < count; ++taken) {
    DeviceAskResult result = co_await results->async_receive(asio::use_awaitable);
    answers.insert_or_assign(std::move(result.key), std::move(result.answer));
  }
  co_return answers;
}

asio::awaitable<CollectedAnswers> ask_devices(std::shared_ptr<const VersionClient> client,
                                              std::vector<proto::Device> devices,
                                              proto::UpgradeRequest question) {
  AskOneDevice ask = [client, question](proto::Device device) {
    return answer_of_device(client, std::move(device), question);
  };
  co_return co_await ask_each_device(std::move(devices), std::move(ask));
}

} // namespace quorvel::mesh
