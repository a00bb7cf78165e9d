// The front's connections between the listener and the target: the time each step may take, the
// connection slots, and a WebSocket joined through to its target.

#include "quorvel/agent/https/front_connections.h"

#include "https_network.h"

#include "quorvel/agent/https/front_proxy.h"

#include "quorvel/transport/testing/captured_log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How long a client waits for the front before it calls the front stuck.
constexpr auto GIVE_UP = 30s;
// The front's failed connections are logged at debug level.
constexpr std::string_view FRONT_DEBUG_LOG = "error,quorveld::front=debug";

// Builds a route with no name and no host of its own. `to` is copied into the first field because
// the second one parses the same text afterwards; moving it there would leave nothing to parse. A
// target that does not parse makes `value()` throw, so a typo in a test shows up here.
FrontRoute route_to(std::string to) {
  return FrontRoute{proto::Front{std::nullopt, to, std::nullopt},
                    mesh::parse_front_target(to).value()};
}

// A listener of the front on a loopback port, serving the machine's certificate.
class FrontConnections : public ::testing::Test {
protected:
  // The front runs on its own thread so that tests can use blocking calls as its client. The work
  // guard is taken before the thread starts, as `run()` would otherwise return at once for lack of
  // work.
  FrontConnections() : work_(io_.get_executor()) {
    runner_ = std::thread([this] { io_.run(); });
  }

  // The order matters: the listener is aborted while the loop still runs, then the loop is stopped
  // and its thread joined, so no handler touches the members as they are destroyed. `listener_` is
  // empty when a test was skipped or failed before `start` got that far, or has already reset it.
  ~FrontConnections() override {
    if (listener_) {
      listener_->abort();
    }
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // Brings up the front in the order its parts depend on each other: the PEM file, the
  // certificates loaded from it, the TLS configuration over them, and the state with its routes.
  // The listener comes last, so the first client already finds the routes in place. A test may
  // call this again once it has aborted the previous listener.
  void start(FrontLimits limits, std::vector<FrontRoute> routes) {
    fs::create_directories(network_.https());
    testing::write_text(network_.https() / MACHINE_BOTH_FILE,
                        network_.machine_pem(client_authority_, {"nas.office.quorvel"}));
    auto certs = std::make_shared<Certs>(network_.https() / MACHINE_BOTH_FILE);
    ASSERT_EQ(certs->reload().value(), Certs::Loaded::Yes);
    auto tls = build_front_tls_config(certs);
    ASSERT_TRUE(tls) << tls.error().chain_text();
    state_ = new_front_state(std::move(*tls), limits);
    state_->set_routes(std::move(routes));
    // Port 0 lets the system choose a free port, so the address clients use is known only after
    // the start and is read back into `front_`.
    auto started = FrontListener::start(io_.get_executor(),
                                        tcp::endpoint(asio::ip::address_v4::loopback(), 0), state_);
    ASSERT_TRUE(started) << started.error().chain_text();
    listener_ = std::move(*started);
    front_ = listener_->local_endpoint();
  }

  // A TCP connection to the front that sends nothing.
  tcp::socket connect(asio::io_context& io) const {
    tcp::socket socket(io);
    socket.connect(front_);
    return socket;
  }

  // A TLS connection to the front, or the handshake's error.
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_connect(asio::io_context& io,
                                                              boost::system::error_code& error) {
    // The stream is returned even when connecting or the handshake failed, so callers look at
    // `error` first. A successful connect clears whatever `error` held before.
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, client_context_);
    // The server name travels in the first message of the handshake, so it has to be set before
    // `handshake`. It is the name on the certificate that `start` writes.
    SSL_set_tlsext_host_name(stream->native_handle(), "nas.office.quorvel");
    stream->next_layer().connect(front_, error);
    if (!error) {
      stream->handshake(asio::ssl::stream_base::client, error);
    }
    return stream;
  }

  // Whether the front closes the connection (it sends nothing before).
  template <class Stream> static bool closed_by_front(asio::io_context& io, Stream& stream) {
    // Three outcomes are told apart: still empty means nothing happened within GIVE_UP, a success
    // means a byte arrived, and an error means the connection ended. Only the last one counts as
    // closed.
    std::optional<boost::system::error_code> ended;
    char byte = 0;
    stream.async_read_some(asio::buffer(&byte, 1),
                           [&](boost::system::error_code error, std::size_t) { ended = error; });
    // An earlier run that ended for lack of work leaves the context stopped, and it would then run
    // nothing. `run_for` returns as soon as the read completes, so the full 30 seconds pass only
    // when the front is stuck.
    io.restart();
    io.run_for(GIVE_UP);
    return ended.has_value() && *ended;
  }

  // Whether the front logged a line holding `text` within GIVE_UP; it logs a connection's end
  // after the client saw it.
  static bool logged(transport::testing::CapturedLog& log, const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + GIVE_UP;
    while (log.lines_with(text).empty()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The start of the front's line for a connection that failed with `failure`.
  static std::string failure_line(std::string_view failure) {
    // For "too slow" this gives "DEBUG ", the front's log target, then ": HTTPS connection: too
    // slow". Tests append `peer_field` when the client's address has to follow directly.
    return fmt::format("DEBUG {}: {}", FRONT_LOG_TARGET,
                       fmt::format(fmt::runtime("HTTPS connection: {}"), failure));
  }

  // The field naming the client of `socket` as the front saw it.
  static std::string peer_field(const tcp::socket& socket) {
    // The client's local endpoint is what the front sees as its peer. The socket must still be
    // open on this side, since asking a closed one for its endpoint throws.
    return " peer=" + endpoint_text(socket.local_endpoint());
  }

  // Trusts the test's own authority and no system ones, so the handshake fails unless the front
  // presents a chain that leads to that authority.
  asio::ssl::context make_client_context() const {
    asio::ssl::context context(asio::ssl::context::tls_client);
    const std::string authority = crypto::testing::to_pem(client_authority_.der);
    context.add_certificate_authority(asio::buffer(authority));
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
  }

  // The declaration order carries weight. `client_authority_` must exist before `client_context_`,
  // whose initialiser reads it, and `io_` must come before the state and the listener so that it
  // is destroyed after them.
  testing::HttpsNetwork network_;
  const crypto::testing::TestAuthority client_authority_ =
      crypto::testing::TestAuthority::make(testing::plain_authority_spec());
  asio::ssl::context client_context_ = make_client_context();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<FrontState> state_;
  std::shared_ptr<FrontListener> listener_;
  tcp::endpoint front_;
  std::thread runner_;
};

TEST_F(FrontConnections, AClientThatSendsNothingIsDroppedAfterTheHandshakeLimitAsTooSlow) {
  transport::testing::CapturedLog log(FRONT_DEBUG_LOG);
  const auto limit = 500ms;
  start(FrontLimits{.handshake = limit}, {route_to("3100")});
  asio::io_context io;
  // Taken before connecting, so the measured time cannot come out shorter than the front's own
  // wait, which starts later.
  const auto connected_at = std::chrono::steady_clock::now();
  tcp::socket silent = connect(io);
  EXPECT_TRUE(closed_by_front(io, silent));
  EXPECT_GE(std::chrono::steady_clock::now() - connected_at, limit);
  EXPECT_TRUE(logged(log, failure_line("too slow") + peer_field(silent)));
}

TEST_F(FrontConnections, ARequestHeaderThatDoesNotComeInTimeEndsTheConnectionWhileServing) {
  transport::testing::CapturedLog log(FRONT_DEBUG_LOG);
  const auto limit = 500ms;
  start(FrontLimits{.header = limit}, {route_to("3100")});
  asio::io_context io;
  boost::system::error_code error;
  // Before the handshake: the front's wait for the header starts when its side of the handshake
  // ends, which can be before this side's ends.
  const auto started_at = std::chrono::steady_clock::now();
  auto stream = tls_connect(io, error);
  ASSERT_FALSE(error) << error.message();
  // The blank line that ends a header is left out, so the front goes on waiting for the rest. The
  // handshake is already done, which is why the failure is expected under "serving: " and not as
  // "too slow".
  asio::write(*stream, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: nas\r\n")), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_TRUE(closed_by_front(io, *stream));
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, limit);
  const std::string serving = failure_line("serving: ");
  ASSERT_TRUE(logged(log, serving)) << "no failure while serving";
  const std::vector<std::string> lines = log.lines_with(serving);
  // What follows "serving: " is left open; only the start of the line and the client's address at
  // its end are checked.
  EXPECT_TRUE(lines.back().ends_with(peer_field(stream->next_layer()))) << lines.back();
}

// A listener that takes one connection into its queue and never accepts it, so a further
// connection to it never completes.
struct StuckTarget {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket queued{io};

  // With a backlog of 0, Linux still queues one completed connection, and `queued` takes that
  // place. Further attempts get no answer instead of a refusal, so a client runs into its own time
  // limit. Connecting here does not block, because the kernel completes the connection without an
  // accept.
  StuckTarget() {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(0);
    queued.connect(acceptor.local_endpoint());
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The front has accepted the client and read its request before it tries the target, so the
// failure has to reach the client as an HTTP answer and not as a closed connection.
TEST_F(FrontConnections, ATargetThatDoesNotTakeTheConnectionIsABadGateway) {
  StuckTarget target;
  start(FrontLimits{.target_connect = 300ms}, {route_to(std::to_string(target.port()))});
  asio::io_context io;
  boost::system::error_code error;
  auto stream = tls_connect(io, error);
  ASSERT_FALSE(error) << error.message();
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "nas.office.quorvel");
  http::write(*stream, request, error);
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  // Reading after a failed write would overwrite the write's error, and the assertion below would
  // then report the wrong cause.
  if (!error) {
    http::read(*stream, buffer, answer, error);
  }
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(answer.result(), http::status::bad_gateway);
  EXPECT_EQ(
      answer.body(),
      fmt::format("nothing answers at 127.0.0.1:{}: no answer within 10 seconds\n", target.port()));
}

TEST_F(FrontConnections, TheConnectionBeyondTheSlotsIsClosedAtOnceUntilOneEnds) {
  // Both ends of every connection live in this process.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // Each held connection takes two descriptors here, the client's socket and the front's. The
  // third share is room for everything else the process has open: with 100 slots, 200 would go to
  // the connections and 100 would be left.
  const rlim_t needed = 3 * FRONT_CONNECTION_SLOTS;
  if (files.rlim_cur < needed) {
    if (files.rlim_max < needed) {
      GTEST_SKIP() << "this process may not open " << needed << " files";
    }
    // Only the soft limit is raised, which a process may do for itself up to the hard limit. It
    // stays raised for the tests that run later in this process.
    files.rlim_cur = needed;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // The silent connections hold their slots for the whole test.
  start(FrontLimits{.handshake = 10min}, {route_to("3100")});
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < FRONT_CONNECTION_SLOTS; ++i) {
    held.push_back(connect(io));
  }
  // Connecting still succeeds beyond the slots, because the kernel completes the connection before
  // the front looks at it. The refusal shows only as the close that follows.
  tcp::socket beyond = connect(io);
  EXPECT_TRUE(closed_by_front(io, beyond));

  // The front is still waiting for this client's handshake; the end of the connection is what ends
  // that wait and gives the slot back.
  held.front().close();
  // The front notices the end of the held connection soon after; until then a new one is
  // still turned away.
  boost::system::error_code error = asio::error::connection_refused;
  const auto give_up = std::chrono::steady_clock::now() + GIVE_UP;
  while (error && std::chrono::steady_clock::now() < give_up) {
    auto stream = tls_connect(io, error);
    if (error) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_FALSE(error) << error.message();
}

// A plain target on a loopback port: `serve` handles its first connection on a thread of its own.
class LoopbackTarget {
public:
  explicit LoopbackTarget(std::function<void(tcp::socket)> serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The thread starts only after the acceptor listens and the port is known, so a test can route
    // to `port()` as soon as the constructor returns.
    thread_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (!error) {
        serve(std::move(socket));
      }
    });
  }
  // The join waits for `serve` to return, so a test has to end the target's connection before it
  // destroys the target.
  ~LoopbackTarget() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Answers each request of the connection with `status` and no body.
std::function<void(tcp::socket)> answer_without_body(http::status status) {
  return [status](tcp::socket socket) {
    boost::system::error_code error;
    beast::flat_buffer buffer;
    // A failed read ends the loop, and that includes the peer closing the connection, so the
    // target's thread finishes once the front lets go of it.
    while (!error) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      if (!error) {
        http::response<http::empty_body> answer{status, 11};
        answer.keep_alive(request.keep_alive());
        // Writes a length of 0, so the front need not wait for the connection to end to know that
        // no body follows.
        answer.prepare_payload();
        http::write(socket, answer, error);
      }
    }
  };
}

TEST_F(FrontConnections, RequestsAndAnswersWithoutABodyPassBothWays) {
  const struct {
    http::verb verb;
    http::status answer;
  } cases[] = {{http::verb::get, http::status::ok},
               {http::verb::delete_, http::status::no_content},
               {http::verb::get, http::status::not_modified}};
  for (const auto& c : cases) {
    LoopbackTarget target(answer_without_body(c.answer));
    start(FrontLimits{}, {route_to(std::to_string(target.port()))});
    asio::io_context io;
    boost::system::error_code error;
    auto stream = tls_connect(io, error);
    ASSERT_FALSE(error) << error.message();
    http::request<http::empty_body> request{c.verb, "/", 11};
    request.set(http::field::host, "nas.office.quorvel");
    request.keep_alive(false);
    // Stays empty while no answer has come, which separates a front that hangs from one that
    // fails. The exchange is asynchronous for this reason: a blocking read could not be given up
    // after GIVE_UP.
    std::optional<boost::system::error_code> ended;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    // Tells the parser to expect no body whatever the header says, so the exchange is complete
    // once the header has been read.
    answer.skip(true);
    http::async_write(*stream, request, [&](boost::system::error_code written, std::size_t) {
      if (written) {
        ended = written;
        return;
      }
      http::async_read_header(*stream, buffer, answer,
                              [&](boost::system::error_code read, std::size_t) { ended = read; });
    });
    io.run_for(GIVE_UP);
    ASSERT_TRUE(ended) << "no answer to " << c.verb << " with " << c.answer;
    EXPECT_FALSE(*ended) << ended->message();
    EXPECT_EQ(answer.get().result(), c.answer) << c.verb;
    // Each round has a target on a new port, so the listener with the old route is taken down
    // before the next `start`.
    listener_->abort();
    listener_.reset();
  }
}

// Takes the WebSocket upgrade and answers each message with "echo: " and the message until the
// client closes.
void echo_websocket(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  http::request<http::string_body> upgrade;
  beast::flat_buffer buffer;
  boost::system::error_code error;
  // The upgrade is read as a plain HTTP request and then handed to `accept`, which answers it. A
  // failure in either step skips the loop.
  http::read(ws.next_layer(), buffer, upgrade, error);
  if (!error) {
    ws.accept(upgrade, error);
  }
  while (!error) {
    beast::flat_buffer message;
    ws.read(message, error);
    if (!error) {
      // The joined string is a temporary that lives until the end of this statement. That is long
      // enough, because the blocking write returns only when it is done with it.
      ws.write(asio::buffer("echo: " + beast::buffers_to_string(message.data())), error);
    }
  }
}

TEST_F(FrontConnections, AWebSocketIsJoinedThroughToItsTargetBothWays) {
  std::optional<LoopbackTarget> target(std::in_place, echo_websocket);
  start(FrontLimits{}, {route_to(std::to_string(target->port()))});
  asio::io_context io;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, client_context_);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "nas.office.quorvel");
  // The layers are opened from the inside out: TCP, then TLS, then the WebSocket handshake, each
  // running over the one before.
  ws.next_layer().next_layer().connect(front_);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  boost::system::error_code error;
  ws.handshake("nas.office.quorvel", "/chat", error);
  ASSERT_FALSE(error) << error.message();
  // The second message does not fit one TLS record, which holds at most 16384 bytes: 100,000 bytes
  // need at least seven. It passes only if the front keeps forwarding piece after piece in order.
  for (const std::string& text : std::vector<std::string>{"one", std::string(100'000, 'x')}) {
    ws.write(asio::buffer(text), error);
    ASSERT_FALSE(error) << error.message();
    beast::flat_buffer answer;
    ws.read(answer, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(beast::buffers_to_string(answer.data()), "echo: " + text);
  }
  ws.close(websocket::close_code::normal, error);
  EXPECT_FALSE(error) << error.message();
  // Joins the target's thread. The close above comes first because it ends the echo loop that the
  // thread runs.
  target.reset();
}

// The sockets of this process on TCP port `port` of loopback (`local`: as its own address, else
// as the peer's), each with whether it is close-on-exec.
std::vector<bool> close_on_exec_of_sockets_on(std::uint16_t port, bool local) {
  std::vector<bool> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    // Set again for each descriptor, since the call overwrites it with the size of the address it
    // found.
    socklen_t length = sizeof address;
    const int named = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // Descriptors that are not sockets fail the call and are passed over, as are listeners when
    // the peer is asked for. The port is stored in network byte order, hence `ntohs`.
    if (named == 0 && address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      found.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
  }
  return found;
}

TEST_F(FrontConnections, NoSocketOfTheFrontIsInheritedByAProgramItStarts) {
  std::optional<LoopbackTarget> target(std::in_place, echo_websocket);
  start(FrontLimits{}, {route_to(std::to_string(target->port()))});
  asio::io_context io;
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, client_context_);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "nas.office.quorvel");
  ws.next_layer().next_layer().connect(front_);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  boost::system::error_code error;
  ws.handshake("nas.office.quorvel", "/chat", error);
  ASSERT_FALSE(error) << error.message();
  // One message there and back makes sure that the front's connection to the target is open before
  // the descriptors are listed.
  ws.write(asio::buffer(std::string("one")), error);
  beast::flat_buffer answer;
  ws.read(answer, error);
  ASSERT_FALSE(error) << error.message();

  // The listener and the client's connection on the front's port (the test's own client is on
  // another), and the front's connection to the target (the target's own is on its port).
  const std::vector<bool> front_side = close_on_exec_of_sockets_on(front_.port(), true);
  const std::vector<bool> target_side = close_on_exec_of_sockets_on(target->port(), false);
  // The number of entries counts as much as their values: a socket that is missing or one too many
  // fails the comparison too.
  EXPECT_EQ(front_side, (std::vector<bool>{true, true}));
  EXPECT_EQ(target_side, (std::vector<bool>{true}));
  ws.close(websocket::close_code::normal, error);
  target.reset();
}

// The next connection that `acceptor` takes within GIVE_UP, or none.
std::optional<tcp::socket> accept_within(asio::io_context& io, tcp::acceptor& acceptor) {
  std::optional<tcp::socket> accepted;
  acceptor.async_accept([&accepted](boost::system::error_code error, tcp::socket socket) {
    if (!error) {
      accepted = std::move(socket);
    }
  });
  io.restart();
  io.run_for(GIVE_UP);
  if (!accepted) {
    // The handler holds a reference to the local `accepted`, so it must have run before this
    // function returns. Cancelling and running the context to its end makes sure of that.
    acceptor.cancel();
    io.restart();
    io.run();
  }
  return accepted;
}

TEST_F(FrontConnections, AnUpgradeTheTargetDeclinesIsAnOrdinaryAnswerAndTheConnectionGoesOn) {
  asio::io_context io;
  // The test plays the target itself. The kernel queues the front's connection until
  // `accept_within` takes it, so the client can write its request first on the same thread.
  tcp::acceptor target(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  start(FrontLimits{}, {route_to(std::to_string(target.local_endpoint().port()))});
  boost::system::error_code error;
  auto stream = tls_connect(io, error);
  ASSERT_FALSE(error) << error.message();

  http::request<http::empty_body> upgrade{http::verb::get, "/chat", 11};
  upgrade.set(http::field::host, "nas.office.quorvel");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::upgrade, "websocket");
  http::write(*stream, upgrade, error);
  ASSERT_FALSE(error) << error.message();
  std::optional<tcp::socket> first = accept_within(io, target);
  ASSERT_TRUE(first);
  beast::flat_buffer first_buffer;
  http::request<http::empty_body> asked;
  http::read(*first, first_buffer, asked, error);
  ASSERT_FALSE(error) << error.message();
  // These headers concern a single connection and a proxy usually drops them; the target has to
  // receive them to be able to decide on the upgrade.
  EXPECT_EQ(asked[http::field::connection], "Upgrade");
  EXPECT_EQ(asked[http::field::upgrade], "websocket");
  http::response<http::string_body> declined{http::status::upgrade_required, 11};
  declined.body() = "no sockets here";
  declined.prepare_payload();
  http::write(*first, declined, error);
  ASSERT_FALSE(error) << error.message();

  // Shared by both answers of this connection, since bytes read past the end of the first one
  // would be kept here for the second.
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(*stream, buffer, answer, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(answer.result(), http::status::upgrade_required);
  EXPECT_EQ(answer.body(), "no sockets here");

  // Not a tunnel: the next request of the connection reaches the target on a connection of its
  // own.
  http::request<http::empty_body> next{http::verb::get, "/after", 11};
  next.set(http::field::host, "nas.office.quorvel");
  http::write(*stream, next, error);
  ASSERT_FALSE(error) << error.message();
  // `first` is still open at this point, so a front that had turned it into a tunnel would send
  // the request there and nothing would arrive to be accepted.
  std::optional<tcp::socket> second = accept_within(io, target);
  ASSERT_TRUE(second) << "the request went on the declined upgrade's connection";
  beast::flat_buffer second_buffer;
  http::request<http::empty_body> asked_after;
  http::read(*second, second_buffer, asked_after, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(asked_after.target(), "/after");
  http::response<http::string_body> served{http::status::ok, 11};
  served.body() = "after";
  served.prepare_payload();
  http::write(*second, served, error);
  ASSERT_FALSE(error) << error.message();
  // Emptied so that no header or body text of the declined answer can pass for part of the second
  // one.
  answer = {};
  http::read(*stream, buffer, answer, error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(answer.result(), http::status::ok);
  EXPECT_EQ(answer.body(), "after");
}

} // namespace
} // namespace quorvel::agent
