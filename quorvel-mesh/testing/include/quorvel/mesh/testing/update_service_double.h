#pragma once
// A stand-in for a control plane's update service on loopback, for the tests of the device's
// update client, and a fixture with a device beside it. The service reads one request on each
// connection, records it, and answers as the test's script says for that connection (the last step
// repeats), or ends the stream without an answer, or stays silent.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace quorvel::mesh::testing {

// What the service does on one connection.
struct UpdateStep {
  enum class Kind {
    // Writes `reply` as one frame, then `then` as raw bytes, and finishes its half.
    Answer,
    // Finishes its half without an answer.
    EndStream,
    // Says nothing and keeps the stream open.
    Silent,
  };
  Kind kind = Kind::Answer;
  proto::UpdateReply reply;
  base::Bytes then;
};

inline UpdateStep answer_update(proto::UpdateReply reply, base::Bytes then = {}) {
  return {UpdateStep::Kind::Answer, std::move(reply), std::move(then)};
}

namespace detail {
struct UpdateServiceState;
} // namespace detail

class UpdateServiceDouble {
public:
  // Binds on 127.0.0.1 with a new key serving the update protocol and adds its address to
  // `lookup`. Fails when the endpoint cannot be bound.
  static base::Result<UpdateServiceDouble> start(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<transport::MemoryLookup> lookup,
                                                 std::vector<UpdateStep> script);

  // The service's id with its direct addresses.
  ControlPlaneAddress address() const;
  // The requests it read, in order.
  const std::vector<proto::UpdateRequest>& requests() const;

  boost::asio::awaitable<void> close();

private:
  UpdateServiceDouble(transport::Endpoint endpoint,
                      std::shared_ptr<detail::UpdateServiceState> state)
      : endpoint_(std::move(endpoint)), state_(std::move(state)) {}

  transport::Endpoint endpoint_;
  std::shared_ptr<detail::UpdateServiceState> state_;
};

// A device's node on loopback beside a scripted update service; the node's timers run on a
// manual clock. Closes both and checks that no work is left when the test ends.
class UpdateServiceFixture : public ::testing::Test {
protected:
  UpdateServiceFixture();
  ~UpdateServiceFixture() override;

  // Starts the service (the last one is closed first).
  void start_service(std::vector<UpdateStep> script);
  // Closes the service of the test so far.
  void close_service();

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  base::ManualClock clock_;
  const DeviceKey device_key_ = *DeviceKey::generate();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  MeshNode node_;
  std::optional<UpdateServiceDouble> service_;
};

} // namespace quorvel::mesh::testing
