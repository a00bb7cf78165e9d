#pragma once
// A stand-in for a control plane's update service on loopback, for the tests of the device's
// update client: it reads one request on each connection, records it, and answers as the
// test's script says for that connection (the last step repeats), or ends the stream without
// an answer, or stays silent.

#include "quorvel/mesh/device_key.h"
#include "quorvel/mesh/mesh_node.h"

#include "quorvel/transport/endpoint.h"
#include "quorvel/transport/memory_lookup.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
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

} // namespace quorvel::mesh::testing
