#pragma once
// A machine's file service served by a test agent on loopback, and a device that asks it over
// real agent streams: the fixture of the download and upload tests. The agent hands each
// `Download` and `Upload` to the file service and keeps the outcomes it gives.

#include "file_service_fixture.h"

#include "quorvel/agent/files/download.h"
#include "quorvel/agent/files/upload.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent::testing {

class TransferFixture : public FileServiceFixture {
protected:
  TransferFixture() : node_{runtime(), {}, bind_device(), lookup_} {
    auto agent = mesh::testing::TestAgent::start(
        io_.get_executor(), lookup_,
        [this](mesh::testing::AgentCall call) { return serve(std::move(call)); });
    EXPECT_TRUE(agent) << agent.error().chain_text();
    agent_.emplace(std::move(*agent));
  }

  ~TransferFixture() override {
    transport::testing::run(io_, close_all(node_.endpoint, std::move(agent_)));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // A new connection to the agent and one stream on it, with `command` sent. Callers name the
  // command first: g++ 12 destroys temporaries of a co_await expression twice.
  boost::asio::awaitable<base::Result<mesh::AgentStream>> ask(proto::AgentCommand command) {
    auto connection = co_await mesh::connect_agent_with_timeout(node_, device_key_, agent_->id(),
                                                                std::chrono::seconds(20));
    if (!connection) {
      co_return connection.error();
    }
    connections_.push_back(*connection);
    auto stream = co_await mesh::open_packed_stream(*connection);
    if (!stream) {
      co_return stream.error();
    }
    const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
    if (auto sent = co_await proto::send_typed_message(stream->send, request); !sent) {
      co_return sent.error();
    }
    co_return std::move(*stream);
  }

  static boost::asio::awaitable<base::Result<proto::AgentReply>> reply(mesh::AgentStream& stream) {
    return proto::receive_typed_message<proto::AgentReply>(stream.recv);
  }

  // Reads exactly `count` raw bytes.
  static boost::asio::awaitable<base::Result<base::Bytes>> read_bytes(mesh::AgentStream& stream,
                                                                      std::size_t count) {
    base::Bytes bytes(count);
    auto [code, got] = co_await boost::asio::async_read(
        stream.recv, boost::asio::buffer(bytes), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (code) {
      co_return base::Error(code.message());
    }
    co_return bytes;
  }

  static boost::asio::awaitable<base::Result<void>> write_bytes(mesh::AgentStream& stream,
                                                                base::ByteView bytes) {
    auto [code, written] = co_await boost::asio::async_write(
        stream.send, boost::asio::buffer(bytes.data(), bytes.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (code) {
      co_return base::Error(code.message());
    }
    co_return co_await stream.send.end_message();
  }

  // The outcomes of the transfers served so far, once there are at least `count` of them (the
  // agent records an outcome after its last answer, so a device may see the answer first).
  std::vector<proto::Outcome> outcomes(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    io_.restart();
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (outcomes_.size() >= count || std::chrono::steady_clock::now() > give_up) {
          return outcomes_;
        }
      }
      io_.run_one_for(std::chrono::milliseconds(10));
    }
  }

  static proto::Digest32 hash_of(base::ByteView bytes) { return crypto::blake3(bytes); }

  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  const mesh::DeviceKey device_key_ = *mesh::DeviceKey::generate();
  mesh::MeshNode node_;
  std::optional<mesh::testing::TestAgent> agent_;
  std::vector<transport::Connection> connections_;

private:
  boost::asio::awaitable<void> serve(mesh::testing::AgentCall call) {
    std::optional<proto::Outcome> outcome;
    // Arguments are named first: g++ 12 destroys temporaries of a co_await expression twice.
    if (auto* download = std::get_if<proto::DownloadRequest>(&call.request.request.value)) {
      proto::DownloadRequest request = *download;
      PeerRight read = right(proto::Permission::Read);
      outcome = co_await serve_download_request(service_, std::move(request), call.stream,
                                                std::move(read));
    } else if (auto* upload = std::get_if<proto::UploadRequest>(&call.request.request.value)) {
      proto::UploadRequest request = *upload;
      PeerRight write = right(proto::Permission::Write);
      outcome = co_await serve_upload_request(service_, std::move(request), call.stream,
                                              std::move(write));
    }
    if (outcome) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(*outcome));
    }
  }

  mesh::NodeRuntime runtime() {
    // The device's timers run on the system clock, so that moving the agent's clock never
    // times out a connection.
    return mesh::NodeRuntime{
        io_.get_executor(), pool_.get_executor(), &base::SystemClock::instance(), {}, {}};
  }

  transport::Endpoint bind_device() {
    auto endpoint = transport::testing::bind_dialling_endpoint(
        io_.get_executor(), *device_key_.transport_key(), lookup_);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static boost::asio::awaitable<void> close_all(transport::Endpoint node,
                                                std::optional<mesh::testing::TestAgent> agent) {
    co_await node.close();
    if (agent) {
      co_await agent->close();
    }
  }

  std::mutex mu_;
  std::vector<proto::Outcome> outcomes_;
};

} // namespace quorvel::agent::testing
