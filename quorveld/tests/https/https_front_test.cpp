// The HTTPS front as a whole: the task's passes with their reports, TLS with a certificate of an
// OpenSSL-made network authority, the choice of the front by server name and the requests passed
// to a plain HTTP target and back.

#include "quorvel/agent/https/https_front.h"

#include "https_network.h"

#include "quorvel/agent/https/front_connections.h"
#include "quorvel/agent/https/front_proxy.h"
#include "quorvel/agent/https/serve_file.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::write_text;

const base::IpAddress LOOPBACK = base::Ipv4Address{{127, 0, 0, 1}};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// A plain HTTP target that answers one request with the request's headers, one a line, then
// stops listening.
class EchoTarget {
public:
  EchoTarget() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      acceptor_.close(error);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      if (error) {
        return;
      }
      std::string echo = std::string(request.target()) + "\n";
      for (const auto& field : request) {
        echo += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
      }
      echo += "body: " + request.body() + "\n";
      http::response<http::string_body> answer{http::status::ok, 11};
      answer.set("x-target", "echo");
      answer.body() = echo;
      answer.prepare_payload();
      http::write(socket, answer, error);
    });
  }
  ~EchoTarget() { thread_.join(); }

  std::uint16_t port() const { return port_; }

private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class HttpsFront : public ::testing::Test {
protected:
  HttpsFront() : work_(io_.get_executor()) {
    hold(network_.document);
    runner_ = std::thread([this] { io_.run(); });
  }

  ~HttpsFront() override {
    stop();
    work_.reset();
    runner_.join();
    pool_.join();
  }

  void hold(const mesh::Document& document) {
    auto known = std::make_shared<mesh::Known>();
    known->document = document;
    keeper_->change_state([&](mesh::KeeperState& state) { state.known = known; });
    keeper_->signal_change();
  }

  void install_machine_pem() {
    fs::create_directories(network_.https());
    write_text(network_.https() / MACHINE_BOTH_FILE,
               network_.machine_pem(client_authority_, {"nas.office.quorvel"}));
  }

  void serve(std::optional<std::string> name, std::string to) {
    ASSERT_TRUE(serve_https_name(folder(), proto::Front{std::move(name), std::move(to), {}}));
  }

  void start() {
    HttpsFrontSetup setup;
    setup.state_folder = folder();
    setup.machine = testing::MACHINE_ID;
    setup.keeper = keeper_;
    setup.addresses = addresses_;
    setup.report =
        [this](proto::HttpsRequest request) -> asio::awaitable<base::Result<proto::HttpsReply>> {
      std::lock_guard lock(mu_);
      if (auto* serving = std::get_if<proto::HttpsRequest::Serving>(&request.value)) {
        reports_.push_back(serving->serving);
      }
      if (answer_) {
        co_return *answer_;
      }
      co_return base::Error("the control plane does not answer", base::ErrorKind::TimedOut);
    };
    setup.clock = &clock_;
    setup.network = io_.get_executor();
    setup.blocking = pool_.get_executor();
    setup.port = port_;
    asio::co_spawn(io_, run_https_front(std::move(setup)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr escaped, base::Result<void> result) {
                         escaped_ = escaped;
                         result_ = std::move(result);
                         ended_ = true;
                       }));
    started_ = true;
  }

  void stop() {
    if (!started_) {
      return;
    }
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::all); });
    ASSERT_TRUE(eventually([this] { return ended_.load(); }));
  }

  // Moves the manual clock on, on the loop's thread.
  void advance(base::Clock::duration by) {
    std::atomic<bool> done = false;
    asio::post(io_, [&] {
      clock_.advance(by);
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }

  static bool eventually(const std::function<bool()>& holds) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<proto::Serving> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // The report once there are `count` of them.
  proto::Serving report(std::size_t count = 1) {
    EXPECT_TRUE(eventually([&] { return reports().size() >= count; }));
    std::vector<proto::Serving> all = reports();
    return all.size() >= count ? all[count - 1] : proto::Serving{};
  }

  // One request over TLS with `server_name` (none: no SNI), answered as text: the status, then
  // the body.
  base::Result<std::string> get(std::optional<std::string> server_name, std::string target = "/") {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    const std::string authority = crypto::testing::to_pem(client_authority_.der);
    context.add_certificate_authority(asio::buffer(authority));
    context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, context);
    if (server_name) {
      SSL_set_tlsext_host_name(stream.native_handle(), server_name->c_str());
    }
    boost::system::error_code error;
    stream.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
    if (!error) {
      stream.handshake(asio::ssl::stream_base::client, error);
    }
    if (error) {
      return base::Error(error.message());
    }
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, server_name.value_or("nas"));
    request.set("x-forwarded-for", "203.0.113.9");
    request.set(http::field::connection, "x-secret, keep-alive");
    request.set("x-secret", "hop");
    request.body() = "hello";
    request.prepare_payload();
    http::write(stream, request, error);
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    if (!error) {
      http::read(stream, buffer, answer, error);
    }
    if (error) {
      return base::Error(error.message());
    }
    return std::to_string(answer.result_int()) + " " +
           std::string(answer[http::field::content_type]) + "\n" + answer.body();
  }

  fs::path folder() const { return network_.state.path(); }

  testing::HttpsNetwork network_;
  const crypto::testing::TestAuthority client_authority_ =
      crypto::testing::TestAuthority::make(testing::plain_authority_spec());
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  base::ManualClock clock_;
  std::shared_ptr<mesh::RulesKeeper> keeper_ =
      std::make_shared<mesh::RulesKeeper>(testing::MACHINE_ID, testing::ADMIN_ID, pool_);
  std::shared_ptr<MachineAddresses> addresses_ =
      std::make_shared<MachineAddresses>(std::vector<base::IpAddress>{LOOPBACK});
  std::uint16_t port_ = free_port();
  asio::cancellation_signal stop_;
  // How the task ended, once `ended_`.
  std::exception_ptr escaped_;
  std::optional<base::Result<void>> result_;
  std::atomic<bool> ended_ = false;
  bool started_ = false;
  std::mutex mu_;
  std::vector<proto::Serving> reports_;
  // What the control plane answers a report; none: it does not answer.
  std::optional<proto::HttpsReply> answer_ = proto::HttpsReply{proto::HttpsReply::Done{}};
  std::thread runner_;
};

TEST_F(HttpsFront, ServesANamedFrontOverTlsAndPassesRequestsToItsTarget) {
  install_machine_pem();
  EchoTarget target;
  serve("nas.office.quorvel", std::to_string(target.port()));
  start();
  const proto::Serving served = report();
  EXPECT_EQ(served.problem, std::nullopt);
  ASSERT_EQ(served.fronts.size(), 1U);
  EXPECT_EQ(served.fronts[0].problem, std::nullopt);
  EXPECT_TRUE(fs::exists(network_.https() / SERVING_FILE));

  auto answer = get("NAS.office.quorvel", "/app?x=1");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_TRUE(answer->starts_with("200 \n/app?x=1\n")) << *answer;
  for (const char* line : {"\nHost: NAS.office.quorvel\n", "\nx-forwarded-for: 127.0.0.1\n",
                           "\nx-forwarded-proto: https\n",
                           "\nx-forwarded-host: NAS.office.quorvel\n", "\nbody: hello\n"}) {
    EXPECT_NE(answer->find(line), std::string::npos) << line << " in " << *answer;
  }
  EXPECT_EQ(answer->find("x-secret"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("203.0.113.9"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("onnection:"), std::string::npos) << *answer;

  EXPECT_EQ(get(std::nullopt).value(),
            "404 text/plain; charset=utf-8\nthis machine serves nothing at this name\n");
  EXPECT_EQ(get("other.office.quorvel").value(),
            "404 text/plain; charset=utf-8\nthis machine serves nothing at other.office.quorvel\n");
  // The target answered once and went.
  const std::string refused = get("nas.office.quorvel").value();
  EXPECT_TRUE(refused.starts_with(fmt::format(
      "502 text/plain; charset=utf-8\nnothing answers at 127.0.0.1:{}: ", target.port())))
      << refused;
}

TEST_F(HttpsFront, AnUnchangedSituationIsReportedAgainOnlyAfterTenMinutes) {
  install_machine_pem();
  serve(std::nullopt, "3100");
  start();
  const proto::Serving first = report();
  EXPECT_EQ(first.problem, std::nullopt);
  advance(FRONT_PASS_INTERVAL);
  advance(FRONT_PASS_INTERVAL);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports().size(), 1U);
  advance(FRONT_REPORT_INTERVAL);
  EXPECT_EQ(report(2), first);
}

TEST_F(HttpsFront, AStopDuringAPassEndsTheTaskWithTheStopOnceTheBlockingWorkIsDone) {
  install_machine_pem();
  serve(std::nullopt, "3100");
  // Both threads of the blocking pool wait until the stop has come, so the first pass waits
  // for its files.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  for (int thread = 0; thread < 2; ++thread) {
    asio::post(pool_, [held] { held.wait(); });
  }
  start();
  std::atomic<bool> stopped = false;
  asio::post(io_, [this, &stopped] {
    stop_.emit(asio::cancellation_type::all);
    stopped = true;
  });
  ASSERT_TRUE(eventually([&stopped] { return stopped.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended_.load()) << "the task ended before its files were read";
  release.set_value();

  ASSERT_TRUE(eventually([this] { return ended_.load(); }));
  EXPECT_FALSE(escaped_) << "the task ended with an exception";
  ASSERT_TRUE(result_.has_value());
  ASSERT_FALSE(*result_);
  EXPECT_TRUE(result_->error().is(base::ErrorKind::Cancelled)) << result_->error().chain_text();
  // Stopped, the pass went no further.
  EXPECT_TRUE(reports().empty());
  EXPECT_FALSE(fs::exists(network_.https() / SERVING_FILE));
}

TEST_F(HttpsFront, AReportTheControlPlaneDidNotTakeIsSentAgainOnlyAfterAChangeOrTenMinutes) {
  {
    std::lock_guard lock(mu_);
    answer_.reset();
  }
  install_machine_pem();
  serve(std::nullopt, "3100");
  start();
  EXPECT_EQ(report(1).fronts.size(), 1U);
  advance(FRONT_PASS_INTERVAL);
  advance(FRONT_PASS_INTERVAL);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports().size(), 1U);

  // The control plane now answers, but with something else than that it took the report.
  {
    std::lock_guard lock(mu_);
    answer_ = proto::HttpsReply{proto::HttpsReply::List{}};
  }
  serve("wiki.office.quorvel", "3200");
  advance(FRONT_PASS_INTERVAL);
  EXPECT_EQ(report(2).fronts.size(), 2U);
  advance(FRONT_PASS_INTERVAL);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports().size(), 2U);

  advance(FRONT_REPORT_INTERVAL);
  EXPECT_EQ(report(3), report(2));
}

class FrontProblems : public HttpsFront {
protected:
  void no_rules() {
    keeper_->change_state([](mesh::KeeperState& state) { state.known = nullptr; });
    keeper_->signal_change();
  }
  void https_off() {
    mesh::Document off = network_.document;
    off.https.on = false;
    hold(off);
  }
  void no_addresses() { addresses_->set({}); }
  void port_taken(asio::ip::address_v4 on = asio::ip::address_v4::loopback()) {
    taken_.emplace(io_, tcp::endpoint(on, port_));
  }

  std::optional<tcp::acceptor> taken_;
};

TEST_F(FrontProblems, EachSituationIsTheReportsProblemAndMendingItBindsTheListener) {
  serve(std::nullopt, "3100");
  no_rules();
  start();
  EXPECT_EQ(report(1).problem,
            "HTTPS needs signed rules, so that only an admin's device can make a certificate: turn "
            "them on with `qv network trust on` or in the app");
  EXPECT_TRUE(report(1).fronts.empty());

  https_off();
  EXPECT_EQ(report(2).problem, "HTTPS is off in this network");

  no_addresses();
  hold(network_.document);
  EXPECT_EQ(report(3).problem, "no certificate yet; an admin's app signs it");

  install_machine_pem();
  advance(FRONT_CERTIFICATE_CHECK);
  EXPECT_EQ(
      report(4).problem,
      "the private network is not up on this machine: Quorvel's network service has to run here");

  port_taken();
  addresses_->set({LOOPBACK});
  const std::optional<std::string> taken = report(5).problem;
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->starts_with(fmt::format("port {} on 127.0.0.1: ", port_))) << *taken;

  taken_.reset();
  advance(FRONT_PASS_INTERVAL);
  EXPECT_EQ(report(6).problem, std::nullopt);
}

TEST_F(FrontProblems, APortTakenOnOneAddressLeavesTheOthersServed) {
  const base::IpAddress second = base::Ipv4Address{{127, 0, 0, 2}};
  install_machine_pem();
  EchoTarget target;
  serve("nas.office.quorvel", std::to_string(target.port()));
  port_taken(asio::ip::make_address_v4("127.0.0.2"));
  addresses_->set({second, LOOPBACK});
  start();
  const std::optional<std::string> taken = report(1).problem;
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->starts_with(fmt::format("port {} on 127.0.0.2: ", port_))) << *taken;
  auto answer = get("nas.office.quorvel");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_TRUE(answer->starts_with("200 ")) << *answer;

  taken_.reset();
  advance(FRONT_PASS_INTERVAL);
  EXPECT_EQ(report(2).problem, std::nullopt);
}

TEST(ForwardedHeaders, AreRewrittenForTheTarget) {
  const FrontRoute plain{proto::Front{std::nullopt, "3100", std::nullopt},
                         mesh::parse_front_target("3100").value()};
  const FrontRoute hosted{proto::Front{std::nullopt, "3100", "app.internal"},
                          mesh::parse_front_target("3100").value()};
  const auto v6 = asio::ip::make_address("fd00::5");
  http::fields headers;
  headers.insert(http::field::host, "wiki.office.quorvel");
  headers.insert("x-forwarded-for", "1.2.3.4");
  headers.insert("x-forwarded-host", "evil");
  headers.insert(http::field::connection, "Keep-Alive, X-Custom , bad name");
  headers.insert("x-custom", "1");
  headers.insert("keep-alive", "timeout=5");
  headers.insert(http::field::te, "trailers");
  headers.insert(http::field::upgrade, "h2c");
  rewrite_forwarded_headers(headers, hosted, "wiki.office.quorvel", v6);
  EXPECT_EQ(headers[http::field::host], "app.internal");
  EXPECT_EQ(headers["x-forwarded-host"], "wiki.office.quorvel");
  EXPECT_EQ(headers["x-forwarded-for"], "fd00::5");
  EXPECT_EQ(headers["x-forwarded-proto"], "https");
  for (const char* gone : {"x-custom", "keep-alive", "te", "connection", "upgrade"}) {
    EXPECT_EQ(headers.count(gone), 0U) << gone;
  }
  EXPECT_EQ(headers.count("x-forwarded-for"), 1U);

  http::fields socket_request;
  socket_request.insert(http::field::connection, "keep-alive, Upgrade");
  socket_request.insert(http::field::upgrade, "websocket");
  EXPECT_TRUE(wants_upgrade(socket_request));
  rewrite_forwarded_headers(socket_request, plain, "chat.office.quorvel",
                            asio::ip::make_address("10.0.0.7"));
  EXPECT_EQ(socket_request[http::field::connection], "keep-alive, Upgrade");
  EXPECT_EQ(socket_request[http::field::upgrade], "websocket");
  EXPECT_EQ(socket_request[http::field::host], "chat.office.quorvel");
  EXPECT_EQ(socket_request["x-forwarded-host"], "chat.office.quorvel");

  http::fields no_connection;
  no_connection.insert(http::field::upgrade, "websocket");
  EXPECT_FALSE(wants_upgrade(no_connection));
}

TEST(FrontTargets, AreReachedAtTheirAddressText) {
  const struct {
    const char* to;
    const char* text;
  } cases[] = {{"3100", "127.0.0.1:3100"},
               {"10.79.110.10:3100", "10.79.110.10:3100"},
               {"[fd00::1]:80", "[fd00::1]:80"},
               {"nas.lan:80", "nas.lan:80"}};
  for (const auto& c : cases) {
    EXPECT_EQ(target_address_text(mesh::parse_front_target(c.to).value()), c.text) << c.to;
  }
}

TEST(MachineCertificate, IsReadOnceAKeptThroughABrokenFileAndGoneWithTheFile) {
  testing::HttpsNetwork network;
  fs::create_directories(network.https());
  const fs::path pem = network.https() / MACHINE_BOTH_FILE;
  Certs certs(pem);
  EXPECT_EQ(certs.reload().value(), Certs::Loaded::No);
  write_text(pem, network.machine_key.private_pem() +
                      crypto::testing::to_pem(network.sign({"nas.office.quorvel"})));
  EXPECT_EQ(certs.reload().value(), Certs::Loaded::Yes);
  const std::shared_ptr<const CertifiedKey> loaded = certs.current();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(certs.reload().value(), Certs::Loaded::Yes);
  EXPECT_EQ(certs.current(), loaded) << "read again without a change";

  const auto later = fs::last_write_time(pem) + 1s;
  write_text(pem, network.machine_key.private_pem());
  fs::last_write_time(pem, later);
  auto broken = certs.reload();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain_text(), "no certificate in " + pem.string());
  EXPECT_EQ(certs.current(), loaded);

  write_text(pem, crypto::testing::to_pem(network.sign({"nas.office.quorvel"})));
  fs::last_write_time(pem, later + 1s);
  auto keyless = certs.reload();
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(keyless.error().chain_text().starts_with("the machine's key"))
      << keyless.error().chain_text();

  fs::remove(pem);
  EXPECT_EQ(certs.reload().value(), Certs::Loaded::No);
  EXPECT_EQ(certs.current(), nullptr);
}

} // namespace
} // namespace quorvel::agent
