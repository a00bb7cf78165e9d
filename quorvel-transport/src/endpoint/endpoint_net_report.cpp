// The endpoint's side of net reports: its relay sessions as the relays a round asks, and the
// reports as the endpoint gives them.

#include "endpoint/endpoint_core.h"
#include "net_report/net_reporter.h"
#include "operations/parked_op.h"

#include "quorvel/transport/endpoint/address_discovery.h"
#include "quorvel/transport/operations/as_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::transport {
namespace detail {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;

// A ping through a relay session that takes longer than this counts as no answer.
constexpr std::chrono::milliseconds RELAY_PING_TIMEOUT{5'000};

class SessionTargets final : public NetReportTargets {
public:
  explicit SessionTargets(std::weak_ptr<EndpointCore> core) : core_(std::move(core)) {}

  std::vector<Target> targets() override {
    std::vector<Target> out;
    round_.clear();
    auto core = core_.lock();
    if (!core) {
      return out;
    }
    for (LiveRelaySession& session : core->relays().live()) {
      // A relay used only to reach a peer is not one of ours: never our home, and not ours to
      // ask.
      if (session.on_demand) {
        continue;
      }
      const bool discovery =
          session.config.quic.enabled && session.client->server_info().discovery.has_value();
      out.push_back({session.config.url, discovery});
      RelayUrl url = session.config.url;
      round_.emplace(std::move(url), std::move(session));
    }
    return out;
  }

  asio::awaitable<base::Result<std::chrono::nanoseconds>> ping(RelayUrl url) override {
    auto found = round_.find(url);
    if (found == round_.end()) {
      co_return base::Error("no session with the relay", base::ErrorKind::NotFound);
    }
    // Held here: the session may end while the ping is out.
    std::shared_ptr<RelayClient> client = found->second.client;
    co_return co_await client->ping(RELAY_PING_TIMEOUT);
  }

  asio::awaitable<base::Result<base::SocketAddress>> discover(RelayUrl url,
                                                              base::IpFamily family) override {
    auto found = round_.find(url);
    auto core = core_.lock();
    if (found == round_.end() || !core) {
      co_return base::Error("no session with the relay", base::ErrorKind::NotFound);
    }
    // Copied before the first wait: the round's table changes with the next round.
    std::shared_ptr<RelayClient> client = found->second.client;
    const std::uint16_t port = found->second.config.quic.port;
    std::shared_ptr<Resolver> resolver = core->config().resolver;
    const std::optional<RelayDiscovery> offered = client->server_info().discovery;
    if (!offered) {
      co_return base::Error("the relay offers no address discovery", base::ErrorKind::NotFound);
    }
    // Made before the co_await: g++ 12 destroys twice an argument copied into a coroutine
    // within a co_await expression.
    auto looking = relay_address(*client, resolver.get(), family);
    auto address = co_await std::move(looking);
    if (!address) {
      co_return address.error();
    }
    auto asking = discover_address(endpoint_of(core), RelayDiscovery{offered->id, port},
                                   {*address, port}, &core->clock());
    co_return co_await std::move(asking);
  }

private:
  // An address of the relay of `family`: the one its session reached, an address literal in
  // its URL, or what the resolver knows of its host.
  static asio::awaitable<base::Result<base::IpAddress>>
  relay_address(const RelayClient& client, Resolver* resolver, base::IpFamily family) {
    const base::IpAddress reached = client.remote_address().ip.unmapped();
    if (reached.family() == family) {
      co_return reached;
    }
    const std::string host = client.url().host();
    if (auto literal = base::IpAddress::parse(host)) {
      if (literal->family() == family) {
        co_return *literal;
      }
      co_return base::Error("the relay's address is of the other family",
                            base::ErrorKind::NotFound);
    }
    if (resolver == nullptr) {
      co_return base::Error("no resolver to look the relay's host up", base::ErrorKind::NotFound);
    }
    auto lookup =
        family == base::IpFamily::V4 ? resolver->lookup_ipv4(host) : resolver->lookup_ipv6(host);
    auto found = co_await std::move(lookup);
    if (!found) {
      co_return std::move(found.error()).context("looking up {}", host);
    }
    if (found->empty()) {
      co_return base::Error::of_kind(base::ErrorKind::NotFound, "{} has no {} address", host,
                                     family == base::IpFamily::V4 ? "IPv4" : "IPv6");
    }
    co_return found->front();
  }

  std::weak_ptr<EndpointCore> core_;
  // The sessions of the round in progress, by URL; on the endpoint's strand.
  std::map<RelayUrl, LiveRelaySession> round_;
};

} // namespace

std::shared_ptr<NetReportTargets> relay_session_targets(std::weak_ptr<EndpointCore> core) {
  return std::make_shared<SessionTargets>(std::move(core));
}

Endpoint endpoint_of(std::shared_ptr<EndpointCore> core) {
  return Endpoint(std::move(core));
}

} // namespace detail

namespace {
namespace asio = boost::asio;
using boost::system::error_code;
} // namespace

asio::awaitable<std::optional<NetReport>> Endpoint::net_report() const {
  auto core = core_;
  co_await asio::post(core->strand(), asio::use_awaitable);
  std::optional<NetReport> latest = core->net_reporter().latest();
  co_return latest;
}

asio::awaitable<base::Result<NetReport>> Endpoint::net_report_after(std::uint64_t number) const {
  auto core = core_;
  // Named, and posted to the strand: g++ 12 destroys a capturing lambda twice when it is a
  // temporary of a co_await expression, and the reporter lives on the strand.
  auto initiation = [core, number](auto handler) {
    detail::start_on_strand(core->strand(), std::move(handler), [core, number](auto cancellable) {
      core->net_reporter().start_after(number, detail::NetReportHandler(std::move(cancellable)));
    });
  };
  auto got = co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code, NetReport)>(
      std::move(initiation), AS_TUPLE);
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  if (code) {
    co_return base::Error(code == asio::error::shut_down
                              ? "the endpoint is closed"
                              : "waiting for the endpoint's net report was cancelled",
                          base::ErrorKind::Cancelled);
  }
  co_return std::move(std::get<1>(got));
}

} // namespace quorvel::transport
