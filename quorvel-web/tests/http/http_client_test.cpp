// The HTTP client against a real HTTPS server on loopback that offers the hybrid group alone:
// once the provider is loaded, libcurl's TLS negotiates it like the process's other TLS users
// when the client offers it, and the answer arrives whole within the client's limits.

#include "quorvel/web/http/http_client.h"
#include "quorvel/web/transfer/transfer_failure.h"

#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/memory_tls.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace quorvel::web {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

// Serves one request over TLS 1.3 with the hybrid group alone, answers `answer` and records
// the group it agreed on and the head of the request.
class HybridOnlyServer {
public:
  HybridOnlyServer(const std::filesystem::path& folder, std::string answer)
      : context_(loaded_first()), acceptor_(io_), answer_(std::move(answer)),
        roots_(folder / "root.pem") {
    auto pki = transport::testing::make_test_pki({"127.0.0.1"});
    EXPECT_TRUE(pki);
    std::ofstream(roots_, std::ios::binary) << pki->root_pem;
    SSL_CTX* native = context_.native_handle();
    EXPECT_EQ(SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(native, crypto::testing::NODE_SERVER_GROUPS), 1);
    context_.use_certificate_chain(asio::buffer(pki->chain_pem));
    context_.use_private_key(asio::buffer(pki->key_pem), asio::ssl::context::pem);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    thread_ = std::thread([this] { serve_one(); });
  }
  ~HybridOnlyServer() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/trace";
  }
  const std::filesystem::path& roots() const { return roots_; }
  // The negotiated group's code point once the connection has ended, else 0.
  int wait_for_group() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return group_.load();
  }
  // The request line and header fields, once the connection has ended.
  std::string wait_for_request() {
    wait_for_group();
    return request_;
  }

private:
  // A TLS context made before the provider is loaded never learns the group.
  static asio::ssl::context loaded_first() {
    EXPECT_TRUE(crypto::init_crypto());
    return asio::ssl::context(asio::ssl::context::tls_server);
  }

  void serve_one() {
    asio::ssl::stream<tcp::socket> stream(io_, context_);
    boost::system::error_code error;
    acceptor_.accept(stream.lowest_layer(), error);
    if (!error) {
      stream.handshake(asio::ssl::stream_base::server, error);
    }
    if (error) {
      return;
    }
    // In OpenSSL 3.0 a provider's group is reported with a marker bit above its code point.
    group_ = SSL_get_negotiated_group(stream.native_handle()) & 0xffff;
    asio::streambuf head;
    asio::read_until(stream, head, "\r\n\r\n", error);
    request_.assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    // A client that stopped reading a long answer makes this fail; that is its business.
    asio::write(stream, asio::buffer(answer_), error);
    stream.shutdown(error);
  }

  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::filesystem::path roots_;
  std::atomic<int> group_{0};
  std::string request_;
  std::thread thread_;
};

std::string answer_with_body(std::string_view body) {
  return "HTTP/1.1 203 Fine Enough\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Trace:  kept \r\nConnection: close\r\n\r\n" + std::string(body);
}

HttpRequest request_to(const HybridOnlyServer& server) {
  HttpRequest request;
  request.url = server.url();
  request.roots = server.roots();
  request.user_agent = "quorvel-test";
  request.headers = {{"Accept", "text/plain"}};
  request.tls_groups = crypto::testing::NODE_CLIENT_GROUPS;
  request.time_limit = std::chrono::seconds(10);
  request.max_body = 64;
  return request;
}

TEST(HttpClient, NegotiatesTheHybridGroupAndReadsTheWholeAnswer) {
  base::testing::TempFolder folder;
  HybridOnlyServer server(folder.path(), answer_with_body("ip=203.0.113.7\n"));
  base::Result<HttpResponse> response = http_request(request_to(server));
  ASSERT_TRUE(response) << response.error().chain_text();
  EXPECT_EQ(server.wait_for_group(), crypto::X25519MLKEM768_GROUP_ID);
  EXPECT_EQ(response->status, 203);
  EXPECT_EQ(response->reason, "Fine Enough");
  EXPECT_EQ(response->header("x-trace"), "kept");
  EXPECT_EQ(response->body, "ip=203.0.113.7\n");
  EXPECT_FALSE(response->redirect_url);
  const std::string head = server.wait_for_request();
  EXPECT_TRUE(head.starts_with("GET /trace HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: quorvel-test\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: text/plain\r\n"), std::string::npos) << head;
}

TEST(HttpClient, TakesABodyOfTheLimitWholeAndRefusesOneByteMore) {
  struct Case {
    const char* name;
    std::size_t size;
    bool taken;
  };
  for (const Case& c : {Case{"the limit", 64, true}, Case{"one byte more", 65, false}}) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    HybridOnlyServer server(folder.path(), answer_with_body(std::string(c.size, 'x')));
    base::Result<HttpResponse> response = http_request(request_to(server));
    if (c.taken) {
      ASSERT_TRUE(response) << response.error().chain_text();
      EXPECT_EQ(response->body.size(), c.size);
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_EQ(response.error().message(), "the answer is longer than 64 bytes");
    const auto* failure = response.error().reason<TransferFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->cause, TransferFailure::Cause::BodyTooLarge);
    EXPECT_TRUE(failure->answer_started);
  }
}

TEST(HttpClient, AServerOutsideTheRootsIsRefusedBeforeAnyRequest) {
  base::testing::TempFolder folder;
  HybridOnlyServer server(folder.path(), answer_with_body("never read"));
  HttpRequest request = request_to(server);
  // Another root than the one that signed the server's certificate.
  base::testing::TempFolder elsewhere;
  auto pki = transport::testing::make_test_pki({"127.0.0.1"});
  ASSERT_TRUE(pki);
  request.roots = elsewhere.path() / "other-root.pem";
  std::ofstream(*request.roots, std::ios::binary) << pki->root_pem;
  base::Result<HttpResponse> response = http_request(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), base::ErrorKind::Io);
  const auto* failure = response.error().reason<TransferFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->cause, TransferFailure::Cause::Library);
  EXPECT_FALSE(failure->answer_started);
  EXPECT_FALSE(failure->summary.empty());
  // The handshake fails on the client's side after the server's part of it.
  EXPECT_TRUE(server.wait_for_request().empty());
}

} // namespace
} // namespace quorvel::web
