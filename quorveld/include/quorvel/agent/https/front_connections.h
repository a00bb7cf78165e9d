#pragma once
// The HTTPS front between a listening socket and the request handler (front_proxy.h): the TLS
// settings and the machine certificate they present, the state that the front's listeners and
// connections share, the accept loop of one listener and the handling of one connection.
//
// A connection runs the TLS handshake (15 s at most), chooses its front once by the server name
// the client sent (the first route of that name, else the first route without a name), and
// serves HTTP/1.1 with keep-alive and upgrades; each request header must arrive within 15 s.
// At most `FRONT_CONNECTION_SLOTS` connections run at once over all listeners; one more is
// closed right after it is accepted. The front checks no access of its own: it listens only on
// the machine's addresses in the private network.

#include "quorvel/agent/https/front_proxy.h"
#include "quorvel/agent/https/served_fronts.h"

#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view FRONT_LOG_TARGET = "quorveld::front";
inline constexpr std::size_t FRONT_CONNECTION_SLOTS = 512;
inline constexpr std::chrono::seconds FRONT_HANDSHAKE_LIMIT{15};
inline constexpr std::chrono::seconds FRONT_HEADER_LIMIT{15};
inline constexpr std::chrono::milliseconds FRONT_ACCEPT_RETRY{100};
inline constexpr std::string_view FRONT_KEY_EXCHANGE_GROUPS = "X25519MLKEM768:X25519:P-256:P-384";
inline constexpr std::string_view FRONT_ALPN_PROTOCOL = "http/1.1";

inline constexpr std::string_view FRONT_TOO_SLOW = "too slow";
inline constexpr std::string_view FRONT_SERVING = "serving";
inline constexpr std::string_view FRONT_CONNECTION_FAILED = "HTTPS connection: {}";
inline constexpr std::string_view MACHINE_KEY_CONTEXT = "the machine's key";
inline constexpr std::string_view MACHINE_CERTIFICATE_CONTEXT = "the machine's certificate";
inline constexpr std::string_view MACHINE_KEY_UNUSABLE = "the machine's key cannot be used";
// "{}" is the path of `machine.pem`.
inline constexpr std::string_view NO_CERTIFICATE_IN = "no certificate in {}";

// How long a connection may take for each step, and how many run at once.
struct FrontLimits {
  std::size_t slots = FRONT_CONNECTION_SLOTS;
  std::chrono::milliseconds handshake = FRONT_HANDSHAKE_LIMIT;
  std::chrono::milliseconds header = FRONT_HEADER_LIMIT;
  std::chrono::milliseconds target_connect = TARGET_CONNECT_LIMIT;
};

// The machine's chain and key, shared by every handshake that presents it.
using crypto::CertifiedKey;

// The machine's certificate as the front presents it, from `machine.pem` (the key, then the
// chain). The front task reloads it; handshakes read it.
class Certs {
public:
  enum class Loaded { Yes, No };

  explicit Certs(std::filesystem::path path) : path_(std::move(path)) {}

  // Yes when a certificate is loaded, No when the file's metadata cannot be read (and nothing
  // is loaded any more). The file is read only when its modification time changed; a file that
  // does not read, or holds no usable key or no certificate, is an error and what was loaded
  // before stays.
  base::Result<Loaded> reload();

  // What handshakes present now, whatever name the client asked for; null when nothing.
  std::shared_ptr<const CertifiedKey> current() const;

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  mutable std::shared_mutex lock_;
  // Guarded by lock_.
  std::optional<std::filesystem::file_time_type> modified_;
  std::shared_ptr<const CertifiedKey> key_;
};

// The TLS server settings: TLS 1.3 and 1.2 with the library's default suites, the groups
// `FRONT_KEY_EXCHANGE_GROUPS`, no client certificates, ALPN `FRONT_ALPN_PROTOCOL` only (a client
// offering only others is refused), the certificate from `Certs` at each handshake; the context
// is made by crypto (tls_server_context.h).
class FrontTls {
public:
  explicit FrontTls(crypto::SslCtxPtr ctx, std::shared_ptr<Certs> certs)
      : ctx_(std::move(ctx)), certs_(std::move(certs)) {}
  SSL_CTX* native_handle() const { return ctx_.get(); }
  const std::shared_ptr<Certs>& certs() const { return certs_; }

private:
  crypto::SslCtxPtr ctx_;
  std::shared_ptr<Certs> certs_;
};

// Fails only when the TLS library refuses the settings.
base::Result<std::shared_ptr<const FrontTls>> build_front_tls_config(std::shared_ptr<Certs> certs);

// One of the front's connection slots; given back when dropped.
class FrontSlot {
public:
  explicit FrontSlot(std::atomic<std::size_t>* free) : free_(free) {}
  FrontSlot(FrontSlot&& other) noexcept : free_(std::exchange(other.free_, nullptr)) {}
  FrontSlot& operator=(FrontSlot&&) = delete;
  ~FrontSlot() {
    if (free_ != nullptr) {
      free_->fetch_add(1);
    }
  }

private:
  std::atomic<std::size_t>* free_;
};

// Shared by the front task, every listener and every connection.
class FrontState {
public:
  explicit FrontState(std::shared_ptr<const FrontTls> tls, FrontLimits limits = {})
      : tls_(std::move(tls)), limits_(limits), free_slots_(limits.slots) {}

  const FrontTls& tls() const { return *tls_; }
  const FrontLimits& limits() const { return limits_; }

  // A slot, or none when all are taken.
  std::optional<FrontSlot> try_take_slot();

  // Replaces the route table whole; open connections keep the route they chose.
  void set_routes(std::vector<FrontRoute> routes);

  // The route for `server_name` (lower case): the first of that name, else the first without
  // a name; none when neither is there.
  std::optional<FrontRoute> choose_route(const std::optional<std::string>& server_name) const;

private:
  std::shared_ptr<const FrontTls> tls_;
  const FrontLimits limits_;
  std::atomic<std::size_t> free_slots_;
  mutable std::shared_mutex routes_lock_;
  // Guarded by routes_lock_.
  std::vector<FrontRoute> routes_;
};

std::shared_ptr<FrontState> new_front_state(std::shared_ptr<const FrontTls> tls,
                                            FrontLimits limits = {});

// A listener of the front on one address, running its accept loop until aborted.
class FrontListener : public std::enable_shared_from_this<FrontListener> {
public:
  // Binds `address` port `port` (backlog 128, no address reuse) and starts the accept loop on
  // `executor`. Fails with the system's error.
  static base::Result<std::shared_ptr<FrontListener>>
  start(boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& address,
        std::shared_ptr<FrontState> state);

  // Stops accepting; connections already open go on.
  void abort();
  bool running() const { return running_.load(); }
  boost::asio::ip::tcp::endpoint local_endpoint() const { return bound_; }

  explicit FrontListener(boost::asio::ip::tcp::acceptor acceptor);

private:
  boost::asio::awaitable<void> accept_front_connections(std::shared_ptr<FrontState> state);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint bound_;
  std::atomic<bool> running_{true};
};

// One accepted connection, holding `slot` until it ends. A failure is logged at debug level
// with the peer; the task itself never fails.
boost::asio::awaitable<base::Result<void>>
handle_front_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<FrontState> state,
                        FrontSlot slot);

boost::asio::ip::address to_asio_address(const base::IpAddress& address);

// The socket address in text: "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace quorvel::agent
