/*
 * Accepts HTTPS connections, finishes the TLS handshake, picks a route by the server name and
 * hands each request to the proxy. The listener's loop takes a slot for each accepted socket and
 * spawns a handler that holds it until the connection is over. Certificates and routes are shared
 * with those connections and can be replaced while they run: each has its own lock, and readers
 * leave with a shared pointer or a copy. Errors on one connection are logged at debug level and do
 * not reach the accept loop.
 */
#include "quorvel/agent/https/front_connections.h"

#include "awaitable_tuple.h"
#include "quorvel/agent/https/front_proxy.h"
#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/sys/sockets.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr int LISTEN_BACKLOG = 128;
// Room for long cookies; the body is streamed and has no limit.
constexpr std::uint32_t FRONT_HEADER_BYTES = 64 * 1024;
// Bounds the TLS goodbye, so a silent client cannot hold its slot for long after the last request.
constexpr std::chrono::seconds CLOSE_LIMIT{5};

const base::log::Logger& connections_logger() {
  static const base::log::Logger logger{std::string(FRONT_LOG_TARGET)};
  return logger;
}

// The BIO reads straight from `text` without copying it, so the text has to outlive the BIO.
crypto::BioPtr memory_bio(std::string_view text) {
  return crypto::BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reads the same text twice, once for the key and once for the certificates. PEM reading skips
// blocks of other kinds, so the key may stand before or after the certificates. Among the
// certificates the order matters: the first must be the one the key belongs to.
base::Result<CertifiedKey> parse_machine_pem(std::string_view text, const fs::path& path) {
  CertifiedKey parsed;
  crypto::BioPtr key_bio = memory_bio(text);
  // Empties the queue first, so that the check below sees only errors from this read.
  ERR_clear_error();
  parsed.key.reset(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)
                           : nullptr);
  if (!parsed.key) {
    base::Error error = ERR_peek_error() != 0
                            ? crypto::openssl_error(base::ErrorKind::InvalidData)
                            : base::Error("no private key", base::ErrorKind::InvalidData);
    ERR_clear_error();
    return std::move(error).context("{}", MACHINE_KEY_CONTEXT);
  }
  crypto::BioPtr chain_bio = memory_bio(text);
  while (chain_bio) {
    crypto::X509Ptr certificate(PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      break;
    }
    parsed.chain.push_back(std::move(certificate));
  }
  // The end of the text is queued as an error too.
  ERR_clear_error();
  if (parsed.chain.empty()) {
    return base::Error(fmt::format(fmt::runtime(NO_CERTIFICATE_IN), path.string()),
                       base::ErrorKind::InvalidData);
  }
  if (X509_check_private_key(parsed.chain.front().get(), parsed.key.get()) != 1) {
    ERR_clear_error();
    return base::Error("it does not belong to the certificate", base::ErrorKind::InvalidData)
        .context("{}", MACHINE_KEY_UNUSABLE);
  }
  return parsed;
}

// The name is lowered because `choose_route` compares names exactly. A client that sent no name
// gives no value.
std::optional<std::string> server_name_of(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) {
    return std::nullopt;
  }
  return base::ascii_lower(name);
}

// A client may close between requests, and many do so without the TLS goodbye, which shows up as
// `stream_truncated`.
bool ended_quietly(const boost::system::error_code& error) {
  return error == http::error::end_of_stream || error == asio::error::eof ||
         error == asio::ssl::error::stream_truncated;
}

// Serves one connection from handshake to close. Both `peer` and `state` are references, so the
// caller has to keep them alive until this coroutine ends.
asio::awaitable<base::Result<void>> serve_connection(tcp::socket socket, const tcp::endpoint& peer,
                                                     FrontState& state) {
  SSL* ssl = SSL_new(state.tls().native_handle());
  if (ssl == nullptr) {
    co_return crypto::openssl_error();
  }
  FrontStream stream(beast::tcp_stream(std::move(socket)), ssl);
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(state.limits().handshake);
  auto [handshake] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, detail::AS_TUPLE);
  // OpenSSL keeps its error queue per thread, so leftovers could otherwise be blamed on another
  // connection that runs on this thread.
  ERR_clear_error();
  if (handshake == beast::error::timeout) {
    co_return base::Error(std::string(FRONT_TOO_SLOW), base::ErrorKind::TimedOut);
  }
  if (handshake) {
    co_return base::error_from_code(handshake);
  }
  const std::optional<std::string> server_name = server_name_of(stream.native_handle());
  // The route is chosen once and copied; a later `set_routes` affects new connections only.
  const std::optional<FrontRoute> route = state.choose_route(server_name);

  // Declared outside the loop because one read can bring in more than a header. The extra bytes, a
  // body's start or the next request, have to stay for the following read.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each round needs a new one.
    FrontRequestParser parser;
    parser.header_limit(FRONT_HEADER_BYTES);
    parser.body_limit(boost::none);
    lowest.expires_after(state.limits().header);
    auto [error, read] = co_await http::async_read_header(stream, buffer, parser, detail::AS_TUPLE);
    // The limit covers the header alone. Left running, it would cut off a long body or a slow
    // answer.
    lowest.expires_never();
    if (ended_quietly(error)) {
      co_return base::ok();
    }
    if (error) {
      co_return base::error_from_code(error).context("{}", FRONT_SERVING);
    }
    FrontRequest request{
        stream, buffer, parser, route, server_name, peer.address(), state.limits().target_connect};
    auto proxying = proxy_front_request(request);
    base::Result<AfterRequest> after = co_await std::move(proxying);
    if (!after) {
      co_return std::move(after.error()).context("{}", FRONT_SERVING);
    }
    // The connection has been used as a tunnel, so no further HTTP request can be read from it.
    if (*after == AfterRequest::Tunnelled) {
      co_return base::ok();
    }
    if (*after == AfterRequest::Close) {
      break;
    }
  }
  lowest.expires_after(CLOSE_LIMIT);
  // The answers have been sent by now, so a failed goodbye is not an error.
  auto [closed] = co_await stream.async_shutdown(detail::AS_TUPLE);
  (void)closed;
  co_return base::ok();
}

} // namespace

// Loads the file again only when its modification time changed. If reading or parsing fails, the
// previous key and time stay, so serving goes on and the next call tries again.
base::Result<Certs::Loaded> Certs::reload() {
  std::error_code code;
  // The time is taken before the content. If the file is replaced in between, the older time is
  // stored with the new content, and the next call sees a difference and merely reads once more.
  const fs::file_time_type modified = fs::last_write_time(path_, code);
  if (code) {
    // A file whose time cannot be read, such as a missing one, drops the loaded key.
    std::unique_lock lock(lock_);
    modified_.reset();
    key_.reset();
    return Loaded::No;
  }
  {
    std::shared_lock lock(lock_);
    if (key_ && modified_ == modified) {
      return Loaded::Yes;
    }
  }
  // Reading and parsing happen without the lock, so `current` is not held up by them.
  auto bytes = sys::read_file(path_);
  if (!bytes) {
    return with_reading_context<Loaded>(std::move(bytes.error()), path_);
  }
  auto parsed =
      parse_machine_pem({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, path_);
  if (!parsed) {
    return std::move(parsed.error());
  }
  auto loaded = std::make_shared<const CertifiedKey>(std::move(*parsed));
  std::unique_lock lock(lock_);
  modified_ = modified;
  key_ = std::move(loaded);
  return Loaded::Yes;
}

std::shared_ptr<const CertifiedKey> Certs::current() const {
  std::shared_lock lock(lock_);
  // The caller's pointer keeps this key alive even if a reload swaps in another one meanwhile.
  return key_;
}

base::Result<std::shared_ptr<const FrontTls>> build_front_tls_config(std::shared_ptr<Certs> certs) {
  // The callback asks for the current key whenever it is called, so a reloaded certificate is
  // picked up without building a new context.
  auto ctx = crypto::make_tls_server_context(
      {.groups = FRONT_KEY_EXCHANGE_GROUPS, .alpn = FRONT_ALPN_PROTOCOL, .certificate = [certs] {
         return certs->current();
       }});
  if (!ctx) {
    return std::move(ctx.error());
  }
  return std::make_shared<const FrontTls>(std::move(*ctx), std::move(certs));
}

// The count never drops below zero. With one slot left and two threads here, one changes 1 to 0;
// the other's exchange fails, loads 0 into `free`, and the loop ends with no slot. The slot points
// into this state and must not outlive it.
std::optional<FrontSlot> FrontState::try_take_slot() {
  std::size_t free = free_slots_.load();
  while (free > 0) {
    if (free_slots_.compare_exchange_weak(free, free - 1)) {
      return FrontSlot(&free_slots_);
    }
  }
  return std::nullopt;
}

void FrontState::set_routes(std::vector<FrontRoute> routes) {
  std::unique_lock lock(routes_lock_);
  // After the swap the old routes sit in the parameter, which is destroyed only after the lock is
  // released.
  routes_.swap(routes);
}

// An exact name wins, then the first route without a name. With routes for a.example and one
// unnamed, a client asking for b.example or sending no name gets the unnamed one.
std::optional<FrontRoute>
FrontState::choose_route(const std::optional<std::string>& server_name) const {
  std::shared_lock lock(routes_lock_);
  if (server_name) {
    auto named = std::ranges::find(routes_, server_name,
                                   [](const FrontRoute& route) { return route.front.name; });
    if (named != routes_.end()) {
      return *named;
    }
  }
  auto unnamed = std::ranges::find_if(
      routes_, [](const FrontRoute& route) { return !route.front.name.has_value(); });
  if (unnamed != routes_.end()) {
    return *unnamed;
  }
  return std::nullopt;
}

std::shared_ptr<FrontState> new_front_state(std::shared_ptr<const FrontTls> tls,
                                            FrontLimits limits) {
  return std::make_shared<FrontState>(std::move(tls), limits);
}

FrontListener::FrontListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  boost::system::error_code ignored;
  // Asks the system for the address, since binding to port 0 lets it choose the port.
  bound_ = acceptor_.local_endpoint(ignored);
}

base::Result<std::shared_ptr<FrontListener>>
FrontListener::start(asio::any_io_executor executor, const tcp::endpoint& address,
                     std::shared_ptr<FrontState> state) {
  // The strand runs the accept loop and the close posted by `abort` one at a time.
  tcp::acceptor acceptor(asio::make_strand(executor));
  boost::system::error_code error;
  if (sys::open_socket(acceptor, address.protocol(), error); !error) {
    if (address.address().is_v6()) {
      // Has to be set before the bind. It leaves the IPv4 side of the port free, so a separate
      // IPv4 listener can use the same port.
      acceptor.set_option(asio::ip::v6_only(true), error);
    }
    if (!error) {
      acceptor.bind(address, error);
    }
    if (!error) {
      acceptor.listen(LISTEN_BACKLOG, error);
    }
  }
  if (error) {
    return base::error_from_code(error);
  }
  // The spawned loop receives its own shared pointer as a coroutine parameter, which keeps the
  // listener alive while it runs. A lambda capture would not do, as the lambda object is gone once
  // the spawning statement ends.
  auto listener = std::make_shared<FrontListener>(std::move(acceptor));
  // The accept loop ends only when the listener stops; an exception that escaped it is logged
  // by the spawn as a bug.
  base::spawn(
      listener->acceptor_.get_executor(), "accepting https connections",
      [](std::shared_ptr<FrontListener> self,
         std::shared_ptr<FrontState> shared) -> asio::awaitable<base::Result<void>> {
        co_await self->accept_front_connections(std::move(shared));
        co_return base::ok();
      }(listener, std::move(state)),
      [](const base::Result<void>&) {});
  return listener;
}

void FrontListener::abort() {
  // The flag goes down before the close is posted, so the loop takes the resulting accept error as
  // a stop and not as something to retry. The close itself runs on the acceptor's strand because
  // the acceptor may not be used from two threads at once.
  running_.store(false);
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> FrontListener::accept_front_connections(std::shared_ptr<FrontState> state) {
  asio::steady_timer pause(acceptor_.get_executor());
  while (running_.load() && acceptor_.is_open()) {
    auto [error, socket] = co_await sys::accept_socket(acceptor_);
    if (error) {
      if (!running_.load() || !acceptor_.is_open()) {
        break;
      }
      // A lasting error, such as running out of file descriptors, would otherwise make this loop
      // spin.
      pause.expires_after(FRONT_ACCEPT_RETRY);
      auto [waited] = co_await pause.async_wait(detail::AS_TUPLE);
      (void)waited;
      continue;
    }
    // Without a free slot the socket is closed before any handshake, so the client gets no HTTP
    // answer.
    std::optional<FrontSlot> slot = state->try_take_slot();
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const asio::any_io_executor executor = socket.get_executor();
    base::spawn(executor, "https connection",
                handle_front_connection(std::move(socket), state, std::move(*slot)),
                [](const base::Result<void>&) {});
  }
  running_.store(false);
}

// The slot is not used in the body; it lives in the coroutine frame so that it is held until the
// connection is done.
asio::awaitable<base::Result<void>> handle_front_connection(tcp::socket socket,
                                                            std::shared_ptr<FrontState> state,
                                                            [[maybe_unused]] FrontSlot slot) {
  boost::system::error_code ignored;
  // Read before the socket is moved away, as the log line needs it afterwards. On an error the
  // endpoint is left at its default.
  const tcp::endpoint peer = socket.remote_endpoint(ignored);
  auto serving = serve_connection(std::move(socket), peer, *state);
  base::Result<void> served = co_await std::move(serving);
  if (!served) {
    connections_logger()
        .with("peer", endpoint_text(peer))
        .debug(fmt::runtime(FRONT_CONNECTION_FAILED), served.error().chain_text());
  }
  co_return base::ok();
}

asio::ip::address to_asio_address(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(address.v6()->octets);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().is_v6()
             ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
             : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

} // namespace quorvel::agent
