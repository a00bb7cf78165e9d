// Connections to a machine's agent on loopback: the form of the agent protocol the agent
// selects decides the form of the streams, and the failures of a connection with a time limit
// read as people see them.

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "../machine_fixture.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using testing::read_to_end;
using transport::testing::run;
using transport::testing::run_in_clock_time;
using namespace std::chrono_literals;

// Keeps the raw bytes of the first stream the device opens in `bytes`, then closes.
asio::awaitable<void> record_first_stream(transport::Connection connection,
                                          std::shared_ptr<base::Bytes> bytes) {
  auto stream = co_await connection.accept_bi();
  CO_ASSERT_OK(stream);
  *bytes = co_await read_to_end(stream->recv());
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
}

// A frame of 10 bytes.
const std::string BODY = "ten bytes!";

// `bytes` after a 4-byte big-endian length, as frames and blocks start.
base::Bytes with_length(base::ByteView bytes) {
  base::Bytes out(4 + bytes.size());
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
  return out;
}

base::Bytes frame_bytes() {
  return with_length(base::as_bytes(BODY));
}

struct FormCase {
  const char* name;
  std::vector<std::string> served;
  std::string_view protocol;
  // What a frame of 10 bytes looks like on the stream.
  base::Bytes wire;
};

base::Bytes one_block_of_frame() {
  return with_length(frame_bytes());
}

class AgentConnectionTest : public testing::MachineFixture {};
class AgentFormTest : public testing::MachineFixture,
                      public ::testing::WithParamInterface<FormCase> {};

asio::awaitable<void> send_one_frame(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                                     std::string_view protocol) {
  auto connection = co_await connect_agent(node, key, machine);
  CO_ASSERT_OK(connection);
  EXPECT_EQ(connection->protocol(), protocol);
  auto stream = co_await open_packed_stream(*connection);
  CO_ASSERT_OK(stream);
  EXPECT_EQ(stream->send.is_packed(), protocol == proto::AGENT_PACKED_PROTOCOL);
  EXPECT_EQ(stream->recv.is_packed(), protocol == proto::AGENT_PACKED_PROTOCOL);
  auto written = co_await proto::write_frame(stream->send, base::as_bytes(BODY));
  CO_ASSERT_OK(written);
  auto finished = co_await stream->send.finish();
  CO_ASSERT_OK(finished);
  (void)co_await connection->closed();
}

TEST_P(AgentFormTest, TheAgentsChoiceDecidesTheFormOfTheStreams) {
  auto bytes = std::make_shared<base::Bytes>();
  start_machine(GetParam().served, [bytes](transport::Connection connection) {
    return record_first_stream(std::move(connection), bytes);
  });
  run(io_, send_one_frame(node_, device_key_, machine_key_.id(), GetParam().protocol));
  EXPECT_EQ(*bytes, GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(Forms, AgentFormTest,
                         ::testing::Values(FormCase{"packed",
                                                    {std::string(proto::AGENT_PROTOCOL),
                                                     std::string(proto::AGENT_PACKED_PROTOCOL)},
                                                    proto::AGENT_PACKED_PROTOCOL,
                                                    one_block_of_frame()},
                                           FormCase{"plain",
                                                    {std::string(proto::AGENT_PROTOCOL)},
                                                    proto::AGENT_PROTOCOL,
                                                    frame_bytes()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentConnectionTest, ConnectingWithATimeLimitSaysWhatFailed) {
  const std::string id = machine_key_.id().to_string();
  // The lookup knows no address of the machine: the connection cannot be made at all.
  auto unknown = run(io_, connect_agent_with_timeout(node_, device_key_, machine_key_.id(), 5s));
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(*unknown);
  auto plain = run(io_, connect_agent(node_, device_key_, machine_key_.id()));
  ASSERT_TRUE(plain && !*plain);
  EXPECT_EQ(unknown->error().chain_text(), "connecting to " + id + ": " + plain->error().message());

  // A machine that never completes the handshake: the limit passes first.
  start_machine({}, {});
  auto late = run_in_clock_time(
      io_, clock_, connect_agent_with_timeout(node_, device_key_, machine_key_.id(), 5s), 100ms);
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().chain_text(), timed_out_connecting_text(machine_key_.id()));
  EXPECT_EQ(late->error().chain_text(), "timed out connecting to " + id);
  EXPECT_EQ(late->error().kind(), base::ErrorKind::TimedOut);
}

TEST_F(AgentConnectionTest, AHandshakeThatRunsOutOfTimeBeforeTheLimitSaysItTimedOut) {
  // The device gives up the handshake after 300 ms of real time; the limit is on the manual
  // clock, which does not move, so the connection's own time runs out first.
  transport::TransportSettings quick;
  quick.handshake_timeout = std::chrono::milliseconds(300);
  MeshNode hasty{
      node_.runtime,
      {},
      testing::bind_loopback_endpoint(io_.get_executor(), device_key_, {}, lookup_, quick),
      lookup_};
  start_machine({}, {});
  auto failed = run(io_, connect_agent_with_timeout(hasty, device_key_, machine_key_.id(), 30s));
  transport::testing::run(io_, hasty.endpoint.close());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().chain_text(), timed_out_connecting_text(machine_key_.id()));
  EXPECT_EQ(failed->error().kind(), base::ErrorKind::TimedOut);
}

} // namespace
} // namespace quorvel::mesh
