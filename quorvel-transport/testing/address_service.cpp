/*
 * Serves HTTP or HTTPS on a loopback port from its own thread and turns each accepted PUT below
 * /records/ into a TXT record of an in-process DNS server. The accept loop spawns one coroutine
 * per connection, and both transports end in the same request loop. The test's thread shares only
 * the atomic counter and status with the running loop; everything else in the state is set up
 * before the thread starts.
 */
#include "quorvel/transport/testing/address_service.h"

#include "quorvel/transport/relay/relay_tls.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>

#include <atomic>
#include <thread>

namespace quorvel::transport::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {
constexpr std::string_view PREFIX = "/records/";
}

struct AddressServiceTestServer::State {
  // Comes first because the acceptor is built from it, and so it is also destroyed after the
  // acceptor.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  // The HTTPS service's certificate; null: plain HTTP.
  std::shared_ptr<RelayServerTls> tls;
  std::thread thread;
  DnsTestServer* dns = nullptr;
  std::string zone;
  std::atomic<std::size_t> publications{0};
  std::atomic<unsigned> status{204};

  asio::awaitable<void> serve_plain(asio::ip::tcp::socket socket) { co_await serve(socket); }

  asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket) {
    crypto::SslCtxPtr ctx = tls->current();
    // The stream takes ownership of the new SSL object and frees it.
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), SSL_new(ctx.get()));
    error_code code;
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, code));
    if (!code) {
      co_await serve(stream);
    }
  }

  template <class Stream> asio::awaitable<void> serve(Stream& socket) {
    // Kept across requests: a read may take in bytes beyond one message, and those begin the next
    // request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      error_code code;
      co_await http::async_read(socket, buffer, request,
                                asio::redirect_error(asio::use_awaitable, code));
      if (code) {
        co_return;
      }
      http::response<http::empty_body> response;
      response.version(11);
      const std::string_view target = request.target();
      if (request.method() != http::verb::put || !target.starts_with(PREFIX)) {
        response.result(http::status::not_found);
      } else {
        response.result(static_cast<http::status>(status.load()));
        // Integer division, so 200 to 299 store the record; with 503 the client gets that status
        // and the DNS data stays as it was.
        if (status / 100 == 2) {
          const std::string label(target.substr(PREFIX.size()));
          // Label "abc" in zone "example.test" sets the TXT record of abc.example.test, replacing
          // an earlier one. This happens before the response is written, so a client that has seen
          // success can look the record up at once.
          dns->set_txt(label + "." + zone, {request.body()});
          ++publications;
        }
      }
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, code));
      if (code) {
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      error_code code;
      asio::ip::tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, code));
      if (code == asio::error::operation_aborted) {
        co_return;
      }
      if (code) {
        continue;
      }
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }
};

AddressServiceTestServer::AddressServiceTestServer(std::string zone, std::optional<TestPki> tls)
    : zone_(std::move(zone)), tls_(std::move(tls)), state_(std::make_shared<State>()) {
  state_->dns = &dns_;
  state_->zone = zone_;
  if (tls_) {
    state_->tls = RelayServerTls::from_pem(tls_->chain_pem, tls_->key_pem).value();
  }
  // Port 0 lets the system pick a free port; config() reads the chosen one back from the acceptor.
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(loopback.protocol());
  state_->acceptor.bind(loopback);
  state_->acceptor.listen();
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// The accept loop always has a wait pending, so run() would not return by itself: without the stop
// the join would hang.
AddressServiceTestServer::~AddressServiceTestServer() {
  state_->io.stop();
  state_->thread.join();
}

AddressServiceConfig AddressServiceTestServer::config() const {
  AddressServiceConfig config;
  // The URL ends without a slash, while the server matches "/records/" and a label, so the slash
  // comes with the label.
  config.publish_url = std::string(tls_ ? "https" : "http") +
                       "://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) +
                       "/records";
  config.zone = zone_;
  if (tls_) {
    config.trust.roots_pem = tls_->root_pem;
  }
  return config;
}

std::size_t AddressServiceTestServer::publications() const {
  return state_->publications;
}

// Takes effect for requests answered from now on; records already stored stay.
void AddressServiceTestServer::set_status(unsigned status) {
  state_->status = status;
}

} // namespace quorvel::transport::testing
