#include "quorvel/mesh/agent_client/serial/serial_link.h"

#include "quorvel/mesh/agent_client/serial/local_tcp_side.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using transport::testing::run;

using transport::AS_TUPLE;

TEST(SerialSettingsCheck, TheFirstFailingCheckIsTheAnswer) {
  struct Case {
    std::string_view name;
    proto::SerialSettings settings;
    std::string_view want;
  };
  const Case cases[] = {
      {"slowest", {50, 5, proto::Parity::Even, 2, proto::FlowControl::Software}, ""},
      {"fastest", {12'000'000, 8, proto::Parity::None, 1, proto::FlowControl::Hardware}, ""},
      {"too slow",
       {49, 9, proto::Parity::None, 3, proto::FlowControl::None},
       "speed 49 is not between 50 and 12000000"},
      {"too fast",
       {12'000'001, 8, proto::Parity::None, 1, proto::FlowControl::None},
       "speed 12000001 is not between 50 and 12000000"},
      {"data bits before stop bits",
       {9600, 9, proto::Parity::None, 3, proto::FlowControl::None},
       "9 data bits: use 5 to 8"},
      {"too few data bits",
       {9600, 4, proto::Parity::None, 1, proto::FlowControl::None},
       "4 data bits: use 5 to 8"},
      {"no stop bits",
       {9600, 8, proto::Parity::None, 0, proto::FlowControl::None},
       "0 stop bits: use 1 or 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<void> checked = check_serial_settings(c.settings);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().chain_text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().chain_text(), c.want);
    EXPECT_TRUE(checked.error().is(base::ErrorKind::InvalidInput));
  }
}

// A TCP side on loopback, with the session's end of its channels held by the test.
class LocalTcpSideTest : public ::testing::Test {
public:
  LocalTcpSideTest() {
    auto listener =
        listen_local_tcp(strand_, {base::IpAddress::loopback(base::IpFamily::V4), 0, 0});
    EXPECT_TRUE(listener) << listener.error().chain_text();
    address_ = local_tcp_address(*listener);
    run_local_tcp_side(std::move(*listener), channels_);
  }
  ~LocalTcpSideTest() override {
    channels_.close();
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  asio::awaitable<std::optional<tcp::socket>> connect_client() {
    tcp::socket socket(io_);
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), address_.port);
    auto connected = co_await socket.async_connect(to, AS_TUPLE);
    if (std::get<0>(connected)) {
      co_return std::nullopt;
    }
    co_return std::move(socket);
  }

  // The next bytes the session gets from the side.
  asio::awaitable<std::string> session_reads() {
    auto received = co_await channels_.events->async_receive(AS_TUPLE);
    EXPECT_FALSE(std::get<0>(received));
    const auto* data = std::get_if<LocalEvent::Data>(&std::get<1>(received).value);
    if (data == nullptr) {
      co_return "(not data)";
    }
    co_return std::string(data->bytes.begin(), data->bytes.end());
  }

  // Hands `text` to the side as data from the machine.
  asio::awaitable<void> session_writes(const std::string& text) {
    LocalCommand command{LocalCommand::Data{base::Bytes(text.begin(), text.end())}};
    auto sent = co_await channels_.commands->async_send(boost::system::error_code{},
                                                        std::move(command), AS_TUPLE);
    EXPECT_FALSE(std::get<0>(sent));
  }

  asio::io_context io_;
  asio::any_io_executor strand_ = asio::make_strand(io_);
  LocalChannels channels_ = LocalChannels::make(io_.get_executor());
  base::SocketAddress address_;
};

asio::awaitable<std::string> client_reads(tcp::socket& client, std::size_t count) {
  std::string text(count, '\0');
  auto read = co_await asio::async_read(client, asio::buffer(text), AS_TUPLE);
  if (std::get<0>(read)) {
    co_return "(" + std::get<0>(read).message() + ")";
  }
  co_return text;
}

asio::awaitable<void> client_writes(tcp::socket& client, const std::string& text) {
  auto written = co_await asio::async_write(client, asio::buffer(text), AS_TUPLE);
  EXPECT_FALSE(std::get<0>(written));
}

// Whether the side closed `client`: a read ends.
asio::awaitable<bool> closed_by_side(tcp::socket& client) {
  char byte = 0;
  auto read = co_await client.async_read_some(asio::buffer(&byte, 1), AS_TUPLE);
  co_return std::get<0>(read) == asio::error::eof ||
      std::get<0>(read) == asio::error::connection_reset;
}

asio::awaitable<void> newest_client_wins(LocalTcpSideTest* t) {
  // Bytes with nobody to take them are dropped, not kept for the first client.
  co_await t->session_writes("lost");
  auto first = co_await t->connect_client();
  CO_ASSERT_TRUE(first.has_value());
  co_await client_writes(*first, "AT\r");
  EXPECT_EQ(co_await t->session_reads(), "AT\r");
  co_await t->session_writes("OK");
  EXPECT_EQ(co_await client_reads(*first, 2), "OK");

  auto second = co_await t->connect_client();
  CO_ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(co_await closed_by_side(*first)) << "the first client was closed";
  co_await client_writes(*second, "ATI\r");
  EXPECT_EQ(co_await t->session_reads(), "ATI\r");
  co_await t->session_writes("v1");
  EXPECT_EQ(co_await client_reads(*second, 2), "v1");

  // A client that goes leaves the side listening for the next one.
  second->close();
  auto third = co_await t->connect_client();
  CO_ASSERT_TRUE(third.has_value());
  co_await client_writes(*third, "x");
  EXPECT_EQ(co_await t->session_reads(), "x");
  co_await t->session_writes("y");
  EXPECT_EQ(co_await client_reads(*third, 1), "y");

  // The session letting the side go ends it: the client is closed and nobody listens.
  t->channels_.close();
  EXPECT_TRUE(co_await closed_by_side(*third));
  EXPECT_FALSE((co_await t->connect_client()).has_value());
}

TEST_F(LocalTcpSideTest, TheNewestClientIsServedAndTheSideOutlivesClients) {
  run(io_, newest_client_wins(this));
}

TEST(SerialLinkOpening, ListeningOnPortZeroNamesThePortChosenAndFailuresOpenNothing) {
  asio::io_context io;
  base::ManualClock clock;
  const DeviceKey key = *DeviceKey::generate();
  auto endpoint = transport::Endpoint::bind(io.get_executor(), *key.transport_key(),
                                            transport::testing::loopback_config({}));
  ASSERT_TRUE(endpoint) << endpoint.error().chain_text();
  MeshNode node{NodeRuntime{io.get_executor(), io.get_executor(), &clock, {}, {}},
                {},
                *endpoint,
                std::make_shared<transport::MemoryLookup>()};
  const proto::SerialSettings settings{9600, 8, proto::Parity::None, 1, proto::FlowControl::None};
  {
    base::Result<SerialLink> link =
        open_device_serial_link({node, key, key.id(), "COM1", settings, LocalTcpSide{}});
    ASSERT_TRUE(link) << link.error().chain_text();
    const base::Result<base::SocketAddress> named = base::SocketAddress::parse(link->local_name());
    ASSERT_TRUE(named) << link->local_name();
    EXPECT_TRUE(named->ip.is_loopback());
    EXPECT_NE(named->port, 0);

    // The same address again cannot be bound: the failure names it, and no session starts.
    base::Result<SerialLink> again =
        open_device_serial_link({node, key, key.id(), "COM1", settings, LocalTcpSide{*named}});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().chain_text().starts_with("listening on " + link->local_name() + ": "))
        << again.error().chain_text();

    base::Result<SerialLink> bad_port = open_device_serial_link(
        {node, key, key.id(), "COM1", settings, LocalSerialPortSide{"/nonexistent/tty"}});
    ASSERT_FALSE(bad_port);
    EXPECT_TRUE(bad_port.error().chain_text().starts_with("opening /nonexistent/tty: "))
        << bad_port.error().chain_text();

    proto::SerialSettings slow = settings;
    slow.speed = 49;
    base::Result<SerialLink> refused =
        open_device_serial_link({node, key, key.id(), "COM1", slow, LocalTcpSide{*named}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "speed 49 is not between 50 and 12000000");
    EXPECT_TRUE(std::holds_alternative<LinkStatus::Connecting>(link->status().get().value));
  }
  // The handle went: its session stops and lets the listener go.
  run(io, endpoint->close());
  EXPECT_TRUE(transport::testing::drain(io)) << "work left behind";
}

} // namespace
} // namespace quorvel::mesh
