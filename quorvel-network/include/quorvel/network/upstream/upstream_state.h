#pragma once
// What the resolver's exchanges with upstream DNS servers share while the private network is
// on: the TLS settings of the encrypted ones, the clock, the pool of blocking work that the
// HTTP client runs on, the idle DNS-over-TLS connections, the HTTP client of each
// DNS-over-HTTPS server, and the failure marks that put a server which failed lately at the
// end of the list.
//
// A mark lives until the server answers, until the first race that starts 30 s or more after
// it was set, or until the caches are cleared.
//
// One owner keeps the marks, the idle connections and the clients: one state behind one private
// lock, taken once by each call, never across a wait, and never while a connection or a client
// closes: what a call drops is let go after the lock.

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/web/http/http_client.h"

#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel::network {

// A server marked 30 s ago or earlier is asked in its listed place again.
inline constexpr std::chrono::seconds FAILURE_MARK_LIFETIME{30};
// A DNS-over-TLS connection idle this long is closed; at most this many wait per server.
inline constexpr std::chrono::seconds TLS_IDLE_LIFETIME{8};
inline constexpr std::size_t MAX_IDLE_TLS_PER_SERVER = 4;
// A DNS-over-HTTPS client closes a connection idle this long.
inline constexpr std::chrono::seconds HTTPS_IDLE_LIFETIME{32};

// An open DNS-over-TLS connection (upstream/tls_connection.h).
struct TlsConnection;

class UpstreamState {
public:
  // `clock` and `blocking` must outlive the state.
  UpstreamState(std::shared_ptr<const mesh::UpstreamTls> tls, base::Clock& clock,
                boost::asio::thread_pool& blocking);
  ~UpstreamState();
  UpstreamState(const UpstreamState&) = delete;
  UpstreamState& operator=(const UpstreamState&) = delete;

  const std::shared_ptr<const mesh::UpstreamTls>& tls() const { return tls_; }
  base::Clock& clock() const { return clock_; }
  boost::asio::thread_pool& blocking() const { return blocking_; }

  // Drops marks 30 s old or older, then orders `servers` so that those without a mark come
  // first, each group in its listed order.
  void order_by_failure_marks(std::vector<proto::DnsServer>& servers);
  // Sets the server's mark to now. `question_started` is when the question was first sent
  // upstream; what the server keeps for later questions and was made after it stays.
  void mark_failed(const proto::DnsServer& server, base::Clock::time_point question_started);
  void remove_failure_mark(const proto::DnsServer& server);
  bool has_failure_mark(const proto::DnsServer& server) const;
  // Forgets every mark and everything kept for the servers.
  void clear_caches();

  // Closes the idle connections of 8 s or more, then takes the connection of `server` given
  // back last; null when it has none.
  std::unique_ptr<TlsConnection> take_idle_tls(const proto::DnsServer& server);
  // Keeps a connection after a good answer, unless 4 wait for the server already.
  void give_back_tls(const proto::DnsServer& server, std::unique_ptr<TlsConnection> connection);
  std::size_t idle_tls_count(const proto::DnsServer& server) const;

  // The HTTP client of `server` pinned to `address`: the one made for them before, else a new
  // one that replaces the server's client for another address.
  std::shared_ptr<web::HttpClient> https_client(const proto::DnsServer& server,
                                                const base::SocketAddress& address);
  bool has_https_client(const proto::DnsServer& server) const;

private:
  const std::shared_ptr<const mesh::UpstreamTls> tls_;
  base::Clock& clock_;
  boost::asio::thread_pool& blocking_;

  struct IdleTls {
    base::Clock::time_point idle_since;
    std::unique_ptr<TlsConnection> connection;
  };
  struct HttpsClient {
    base::Clock::time_point made_at;
    base::SocketAddress address;
    std::shared_ptr<web::HttpClient> client;
  };
  struct Kept {
    // A server and the time of its latest failure, each server once.
    std::vector<std::pair<proto::DnsServer, base::Clock::time_point>> failure_marks;
    // Each server once, its connections oldest first.
    std::vector<std::pair<proto::DnsServer, std::vector<IdleTls>>> idle_tls;
    // Each server once.
    std::vector<std::pair<proto::DnsServer, HttpsClient>> https_clients;
  };

  mutable std::mutex mu_;
  // Guarded by mu_.
  Kept kept_;
};

std::shared_ptr<UpstreamState> new_upstream_state(std::shared_ptr<const mesh::UpstreamTls> tls,
                                                  base::Clock& clock,
                                                  boost::asio::thread_pool& blocking);

} // namespace quorvel::network
