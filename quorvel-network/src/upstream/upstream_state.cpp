#include "quorvel/network/upstream/upstream_state.h"

#include "upstream/tls_connection.h"

#include <algorithm>

namespace quorvel::network {

UpstreamState::UpstreamState(std::shared_ptr<const mesh::UpstreamTls> tls, base::Clock& clock,
                             boost::asio::thread_pool& blocking)
    : tls_(std::move(tls)), clock_(clock), blocking_(blocking) {}

UpstreamState::~UpstreamState() = default;

void UpstreamState::order_by_failure_marks(std::vector<proto::DnsServer>& servers) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(marks_mu_);
  std::erase_if(failure_marks_, [&](const auto& mark) {
    // A clock that reads earlier than the mark counts as no time passed.
    return now > mark.second && now - mark.second >= FAILURE_MARK_LIFETIME;
  });
  auto marked = [&](const proto::DnsServer& server) {
    return std::ranges::any_of(failure_marks_,
                               [&](const auto& mark) { return mark.first == server; });
  };
  std::ranges::stable_partition(servers, [&](const auto& server) { return !marked(server); });
}

void UpstreamState::mark_failed(const proto::DnsServer& server,
                                base::Clock::time_point question_started) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(marks_mu_);
  auto mark =
      std::ranges::find(failure_marks_, server, &decltype(failure_marks_)::value_type::first);
  if (mark == failure_marks_.end()) {
    failure_marks_.emplace_back(server, now);
  } else {
    mark->second = now;
  }
  std::vector<IdleTls> closing;
  {
    std::lock_guard tls_lock(tls_mu_);
    auto idle = std::ranges::find(idle_tls_, server, &decltype(idle_tls_)::value_type::first);
    if (idle != idle_tls_.end()) {
      closing = std::move(idle->second);
      idle_tls_.erase(idle);
    }
  }
  // A client made after the question went out may already have answered it well.
  std::shared_ptr<web::HttpClient> dropped;
  std::lock_guard https_lock(https_mu_);
  auto https =
      std::ranges::find(https_clients_, server, &decltype(https_clients_)::value_type::first);
  if (https != https_clients_.end() && https->second.made_at <= question_started) {
    dropped = std::move(https->second.client);
    https_clients_.erase(https);
  }
}

void UpstreamState::remove_failure_mark(const proto::DnsServer& server) {
  std::lock_guard lock(marks_mu_);
  std::erase_if(failure_marks_, [&](const auto& mark) { return mark.first == server; });
}

bool UpstreamState::has_failure_mark(const proto::DnsServer& server) const {
  std::lock_guard lock(marks_mu_);
  return std::ranges::any_of(failure_marks_,
                             [&](const auto& mark) { return mark.first == server; });
}

void UpstreamState::clear_caches() {
  decltype(idle_tls_) closing;
  {
    std::lock_guard lock(tls_mu_);
    closing.swap(idle_tls_);
  }
  decltype(https_clients_) dropped;
  {
    std::lock_guard lock(https_mu_);
    dropped.swap(https_clients_);
  }
  std::lock_guard lock(marks_mu_);
  failure_marks_.clear();
}

std::unique_ptr<TlsConnection> UpstreamState::take_idle_tls(const proto::DnsServer& server) {
  const base::Clock::time_point now = clock_.now();
  std::vector<IdleTls> stale;
  std::unique_ptr<TlsConnection> taken;
  {
    std::lock_guard lock(tls_mu_);
    for (auto& [idle_server, connections] : idle_tls_) {
      for (IdleTls& idle : connections) {
        const auto idle_for =
            now > idle.idle_since ? now - idle.idle_since : base::Clock::duration::zero();
        if (idle_for >= TLS_IDLE_LIFETIME) {
          stale.push_back(std::move(idle));
        }
      }
      std::erase_if(connections, [](const IdleTls& idle) { return !idle.connection; });
    }
    std::erase_if(idle_tls_, [](const auto& entry) { return entry.second.empty(); });
    auto found = std::ranges::find(idle_tls_, server, &decltype(idle_tls_)::value_type::first);
    if (found != idle_tls_.end()) {
      taken = std::move(found->second.back().connection);
      found->second.pop_back();
      if (found->second.empty()) {
        idle_tls_.erase(found);
      }
    }
  }
  return taken;
}

void UpstreamState::give_back_tls(const proto::DnsServer& server,
                                  std::unique_ptr<TlsConnection> connection) {
  const base::Clock::time_point now = clock_.now();
  std::lock_guard lock(tls_mu_);
  auto found = std::ranges::find(idle_tls_, server, &decltype(idle_tls_)::value_type::first);
  if (found == idle_tls_.end()) {
    found = idle_tls_.emplace(idle_tls_.end(), server, std::vector<IdleTls>{});
  }
  if (found->second.size() >= MAX_IDLE_TLS_PER_SERVER) {
    return; // `connection` closes as it goes
  }
  found->second.push_back(IdleTls{now, std::move(connection)});
}

std::size_t UpstreamState::idle_tls_count(const proto::DnsServer& server) const {
  std::lock_guard lock(tls_mu_);
  auto found = std::ranges::find(idle_tls_, server, &decltype(idle_tls_)::value_type::first);
  return found == idle_tls_.end() ? 0 : found->second.size();
}

std::shared_ptr<web::HttpClient> UpstreamState::https_client(const proto::DnsServer& server,
                                                             const base::SocketAddress& address) {
  std::shared_ptr<web::HttpClient> replaced;
  std::lock_guard lock(https_mu_);
  auto found =
      std::ranges::find(https_clients_, server, &decltype(https_clients_)::value_type::first);
  if (found != https_clients_.end() && found->second.address == address) {
    return found->second.client;
  }
  auto client = std::make_shared<web::HttpClient>(HTTPS_IDLE_LIFETIME);
  HttpsClient entry{clock_.now(), address, client};
  if (found == https_clients_.end()) {
    https_clients_.emplace_back(server, std::move(entry));
  } else {
    replaced = std::move(found->second.client);
    found->second = std::move(entry);
  }
  return client;
}

bool UpstreamState::has_https_client(const proto::DnsServer& server) const {
  std::lock_guard lock(https_mu_);
  return std::ranges::any_of(https_clients_,
                             [&](const auto& entry) { return entry.first == server; });
}

std::shared_ptr<UpstreamState> new_upstream_state(std::shared_ptr<const mesh::UpstreamTls> tls,
                                                  base::Clock& clock,
                                                  boost::asio::thread_pool& blocking) {
  return std::make_shared<UpstreamState>(std::move(tls), clock, blocking);
}

} // namespace quorvel::network
