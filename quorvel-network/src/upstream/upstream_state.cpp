#include "quorvel/network/upstream/upstream_state.h"

#include "upstream/tls_connection.h"

#include <algorithm>

namespace quorvel::network {

UpstreamState::UpstreamState(std::shared_ptr<const mesh::UpstreamTls> tls, base::Clock& clock,
                             boost::asio::thread_pool& blocking)
    : tls_(std::move(tls)), clock_(clock), blocking_(blocking) {}

UpstreamState::~UpstreamState() = default;

namespace {

template <class Entries> auto find_server(Entries& entries, const proto::DnsServer& server) {
  return std::ranges::find_if(entries, [&](const auto& entry) { return entry.first == server; });
}

} // namespace

void UpstreamState::order_by_failure_marks(std::vector<proto::DnsServer>& servers) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(kept_.failure_marks, [&](const auto& mark) {
    // A clock that reads earlier than the mark counts as no time passed.
    return now > mark.second && now - mark.second >= FAILURE_MARK_LIFETIME;
  });
  auto marked = [&](const proto::DnsServer& server) {
    return find_server(kept_.failure_marks, server) != kept_.failure_marks.end();
  };
  std::ranges::stable_partition(servers, [&](const auto& server) { return !marked(server); });
}

void UpstreamState::mark_failed(const proto::DnsServer& server,
                                base::Clock::time_point question_started) {
  const base::Clock::time_point now = clock_.now();
  // Closed after the lock.
  std::vector<IdleTls> closing;
  std::shared_ptr<web::HttpClient> dropped;
  std::lock_guard lock(mu_);
  auto mark = find_server(kept_.failure_marks, server);
  if (mark == kept_.failure_marks.end()) {
    kept_.failure_marks.emplace_back(server, now);
  } else {
    mark->second = now;
  }
  auto idle = find_server(kept_.idle_tls, server);
  if (idle != kept_.idle_tls.end()) {
    closing = std::move(idle->second);
    kept_.idle_tls.erase(idle);
  }
  // A client made after the question went out may already have answered it well.
  auto https = find_server(kept_.https_clients, server);
  if (https != kept_.https_clients.end() && https->second.made_at <= question_started) {
    dropped = std::move(https->second.client);
    kept_.https_clients.erase(https);
  }
}

void UpstreamState::remove_failure_mark(const proto::DnsServer& server) {
  std::lock_guard lock(mu_);
  std::erase_if(kept_.failure_marks, [&](const auto& mark) { return mark.first == server; });
}

bool UpstreamState::has_failure_mark(const proto::DnsServer& server) const {
  std::lock_guard lock(mu_);
  return find_server(kept_.failure_marks, server) != kept_.failure_marks.end();
}

void UpstreamState::clear_caches() {
  // Closed after the lock.
  Kept dropped;
  std::lock_guard lock(mu_);
  std::swap(dropped, kept_);
}

std::unique_ptr<TlsConnection> UpstreamState::take_idle_tls(const proto::DnsServer& server) {
  const base::Clock::time_point now = clock_.now();
  // Closed after the lock.
  std::vector<IdleTls> stale;
  std::lock_guard lock(mu_);
  for (auto& [idle_server, connections] : kept_.idle_tls) {
    for (IdleTls& idle : connections) {
      const auto idle_for =
          now > idle.idle_since ? now - idle.idle_since : base::Clock::duration::zero();
      if (idle_for >= TLS_IDLE_LIFETIME) {
        stale.push_back(std::move(idle));
      }
    }
    std::erase_if(connections, [](const IdleTls& idle) { return !idle.connection; });
  }
  std::erase_if(kept_.idle_tls, [](const auto& entry) { return entry.second.empty(); });
  auto found = find_server(kept_.idle_tls, server);
  if (found == kept_.idle_tls.end()) {
    return nullptr;
  }
  std::unique_ptr<TlsConnection> taken = std::move(found->second.back().connection);
  found->second.pop_back();
  if (found->second.empty()) {
    kept_.idle_tls.erase(found);
  }
  return taken;
}

void UpstreamState::give_back_tls(const proto::DnsServer& server,
                                  std::unique_ptr<TlsConnection> connection) {
  const base::Clock::time_point now = clock_.now();
  // Closed after the lock when the server has enough.
  std::unique_ptr<TlsConnection> refused = std::move(connection);
  std::lock_guard lock(mu_);
  auto found = find_server(kept_.idle_tls, server);
  if (found == kept_.idle_tls.end()) {
    found = kept_.idle_tls.emplace(kept_.idle_tls.end(), server, std::vector<IdleTls>{});
  }
  if (found->second.size() >= MAX_IDLE_TLS_PER_SERVER) {
    return;
  }
  found->second.push_back(IdleTls{now, std::move(refused)});
}

std::size_t UpstreamState::idle_tls_count(const proto::DnsServer& server) const {
  std::lock_guard lock(mu_);
  auto found = find_server(kept_.idle_tls, server);
  return found == kept_.idle_tls.end() ? 0 : found->second.size();
}

std::shared_ptr<web::HttpClient> UpstreamState::https_client(const proto::DnsServer& server,
                                                             const base::SocketAddress& address) {
  // Closed after the lock.
  std::shared_ptr<web::HttpClient> replaced;
  std::lock_guard lock(mu_);
  auto found = find_server(kept_.https_clients, server);
  if (found != kept_.https_clients.end() && found->second.address == address) {
    return found->second.client;
  }
  auto client = std::make_shared<web::HttpClient>(HTTPS_IDLE_LIFETIME);
  HttpsClient entry{clock_.now(), address, client};
  if (found == kept_.https_clients.end()) {
    kept_.https_clients.emplace_back(server, std::move(entry));
  } else {
    replaced = std::move(found->second.client);
    found->second = std::move(entry);
  }
  return client;
}

bool UpstreamState::has_https_client(const proto::DnsServer& server) const {
  std::lock_guard lock(mu_);
  return find_server(kept_.https_clients, server) != kept_.https_clients.end();
}

std::shared_ptr<UpstreamState> new_upstream_state(std::shared_ptr<const mesh::UpstreamTls> tls,
                                                  base::Clock& clock,
                                                  boost::asio::thread_pool& blocking) {
  return std::make_shared<UpstreamState>(std::move(tls), clock, blocking);
}

} // namespace quorvel::network
