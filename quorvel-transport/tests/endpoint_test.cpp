/*
 * Takes one connection between two real loopback endpoints through dialling, accepting, key export
 * and an echo. The fixture owns the io_context and both endpoints, and its TearDown closes them
 * and checks that the context runs dry. handshake_and_echo plays the client and also accepts for
 * the server, then hands the accepted connection to echo_one_stream, which runs beside it.
 */
#include "quorvel/transport/endpoint.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using testing::run;

constexpr std::string_view TEST_PROTOCOL = "quorvel/test/1";

// Port 0 lets the system pick a free port, so the client must dial what local_addresses() reports.
sys::SocketAddress loopback_any() {
  return {sys::IpAddress::loopback(sys::IpFamily::V4), 0};
}

// Built outside the coroutines: g++ 12 cannot keep a braced list's array in a coroutine frame.
std::vector<std::string> test_protocols() {
  return {std::string(TEST_PROTOCOL)};
}

class Loopback : public ::testing::Test {
protected:
  Endpoint bind(std::vector<std::string> protocols) {
    EndpointConfig config;
    config.protocols = std::move(protocols);
    config.bind = {loopback_any()};
    auto endpoint = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  static asio::awaitable<void> close_both(Endpoint a, Endpoint b) {
    co_await a.close();
    co_await b.close();
  }

  void TearDown() override {
    run(io_, close_both(server_, client_));
    EXPECT_TRUE(testing::drain(io_)) << "work left behind after both endpoints closed";
  }

  // Comes before the endpoints, whose initialisers call bind and need its executor.
  asio::io_context io_;
  Endpoint server_ = bind({std::string(TEST_PROTOCOL)});
  Endpoint client_ = bind({});
};

// Reads exactly the 5 bytes of "hello" and does not wait for the end of the stream, as the client
// never finishes its side.
asio::awaitable<void> echo_one_stream(Connection connection) {
  auto stream = co_await connection.accept_bi();
  CO_ASSERT_OK(stream);
  std::string data(5, '\0');
  auto [read_error, n] =
      co_await asio::async_read(*stream, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(read_error) << read_error.message();
  auto [write_error, m] = co_await asio::async_write(*stream, asio::buffer(data, n),
                                                     asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(write_error) << write_error.message();
  CO_ASSERT_OK(co_await stream->send().finish());
}

asio::awaitable<void> handshake_and_echo(Endpoint server, Endpoint client) {
  // The dial is awaited to its end before accept is called, so the server endpoint has to answer
  // the handshake unprompted and hold the connection until it is asked for.
  auto dialled = co_await client.connect(server.id(), server.local_addresses(), test_protocols());
  CO_ASSERT_OK(dialled);
  auto incoming = co_await server.accept();
  CO_ASSERT_OK(incoming);
  EXPECT_EQ(incoming->protocol(), TEST_PROTOCOL);
  auto accepted = co_await incoming->established();
  CO_ASSERT_OK(accepted);

  // Each side must see the other's endpoint id, which shows that the client is authenticated as
  // well as the server.
  EXPECT_EQ(dialled->remote_id(), server.id());
  EXPECT_EQ(accepted->remote_id(), client.id());
  EXPECT_EQ(dialled->protocol(), TEST_PROTOCOL);
  EXPECT_EQ(dialled->handshake().group, 4588);
  EXPECT_EQ(accepted->handshake().group, 4588);
  EXPECT_EQ(dialled->handshake().cipher_suite_name, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(accepted->handshake().cipher_suite_name, "TLS_AES_256_GCM_SHA384");
  // A TLS exporter gives both ends the same bytes for the same label, context and length, so equal
  // results show that they share one session's secrets.
  auto ours = dialled->export_keying_material("EXPORTER-quorvel-test", base::as_bytes("ctx"), 32);
  auto theirs =
      accepted->export_keying_material("EXPORTER-quorvel-test", base::as_bytes("ctx"), 32);
  CO_ASSERT_OK(ours);
  CO_ASSERT_OK(theirs);
  EXPECT_EQ(*ours, *theirs);

  // Spawned because this coroutine goes on as the client. Awaiting the echo here would wait
  // forever for a stream that is opened further down.
  testing::spawn(co_await asio::this_coro::executor, echo_one_stream(*accepted));
  auto stream = co_await dialled->open_bi();
  CO_ASSERT_OK(stream);
  std::string hello = "hello";
  auto [write_error, written] =
      co_await asio::async_write(*stream, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(write_error);
  std::string back(5, '\0');
  auto [read_error, got] =
      co_await asio::async_read(*stream, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_EQ(back, "hello");
  // One more byte is asked for to prove that nothing follows the echo: the server's finish must
  // show up as eof.
  std::string more(1, '\0');
  auto [end, nothing] =
      co_await stream->async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(end, asio::error::eof);
}

TEST_F(Loopback, HandshakeAuthenticatesBothSidesAndExportsEqualKeys) {
  run(io_, handshake_and_echo(server_, client_));
}

} // namespace
} // namespace quorvel::transport
