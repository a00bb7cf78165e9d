#include "quorvel/mesh/agent_client/connection_check.h"

#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/runtime.h"

#include <algorithm>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// How often the settling wait looks at the paths again.
constexpr std::chrono::milliseconds SETTLE_LOOK_EVERY{100};

bool has_direct_path(const transport::ConnectionStats& stats) {
  return std::any_of(stats.paths.begin(), stats.paths.end(), [](const transport::PathStats& path) {
    return path.kind == transport::PathKind::Direct;
  });
}

// The machine's internet adapter from its Info answer; none for any failure or other answer.
asio::awaitable<std::optional<proto::Adapter>>
ask_machine_internet(const transport::Connection& connection) {
  auto opened = co_await open_packed_stream(connection);
  if (!opened) {
    co_return std::nullopt;
  }
  if (auto sent =
          co_await send_final_request(*opened, proto::AgentCommand{proto::AgentCommand::Info{}});
      !sent) {
    co_return std::nullopt;
  }
  auto reply = co_await proto::receive_typed_message<proto::AgentReply>(opened->recv);
  if (!reply) {
    co_return std::nullopt;
  }
  const auto* info = std::get_if<proto::AgentInfo>(&reply->value);
  co_return info == nullptr ? std::nullopt : info->internet;
}

struct LocalFacts {
  std::optional<proto::Adapter> here_internet;
  std::vector<ConnectionWay> ways;
};

} // namespace

std::optional<proto::Adapter> direct_path_adapter(const transport::PathStats& path,
                                                  const std::vector<sys::Adapter>& adapters) {
  if (path.kind != transport::PathKind::Direct || path.remote.ip.is_unspecified()) {
    return std::nullopt;
  }
  base::IpAddress local = path.local.ip;
  if (local.is_unspecified()) {
    base::Result<base::IpAddress> source = sys::route_source_address(path.remote);
    if (!source) {
      return std::nullopt;
    }
    local = *source;
  }
  std::optional<InternetRoute> route = looks_like_other_vpn_adapter(adapters, local);
  if (!route) {
    return std::nullopt;
  }
  return adapter_of_route(*route);
}

std::vector<ConnectionWay> connection_ways_of(const transport::ConnectionStats& stats,
                                              const std::vector<sys::Adapter>* adapters) {
  std::vector<ConnectionWay> ways;
  ways.reserve(stats.paths.size());
  for (const PathSample& sample : collect_path_samples(stats, nullptr)) {
    ways.push_back(ConnectionWay{.address = sample.address_text,
                                 .relay = sample.not_direct,
                                 .in_use = sample.selected,
                                 .round_trip = sample.rtt,
                                 .leaves_by = std::nullopt});
  }
  if (adapters != nullptr) {
    for (std::size_t index = 0; index < ways.size(); ++index) {
      ways[index].leaves_by = direct_path_adapter(stats.paths[index], *adapters);
    }
  }
  std::stable_sort(ways.begin(), ways.end(), [](const ConnectionWay& a, const ConnectionWay& b) {
    if (a.in_use != b.in_use) {
      return a.in_use;
    }
    if (a.relay != b.relay) {
      return !a.relay;
    }
    return a.round_trip < b.round_trip;
  });
  return ways;
}

asio::awaitable<base::Result<ConnectionCheckReport>> check_connection_ways(AgentTarget target) {
  const MeshNode node = target.node;
  auto connecting = connect_agent_with_timeout(target.node, std::move(target.key), target.machine,
                                               target.timeout);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }

  base::Clock& clock = *node.runtime.clock;
  const base::Clock::time_point settle_by = clock.now() + CHECK_SETTLE_LIMIT;
  for (;;) {
    const transport::ConnectionStats settling = co_await connection->stats();
    if (has_direct_path(settling) || clock.now() >= settle_by) {
      break;
    }
    (void)co_await clock.wait_until(std::min(settle_by, clock.now() + SETTLE_LOOK_EVERY));
  }

  ConnectionCheckReport report;
  report.machine_internet = co_await ask_machine_internet(*connection);

  transport::ConnectionStats stats = co_await connection->stats();
  auto local = [stats = std::move(stats)]() -> LocalFacts {
    LocalFacts facts;
    if (std::optional<InternetRoute> route = probe_internet_route()) {
      facts.here_internet = adapter_of_route(*route);
    }
    base::Result<std::vector<sys::Adapter>> adapters = sys::list_adapters();
    facts.ways = connection_ways_of(stats, adapters ? &*adapters : nullptr);
    return facts;
  };
  LocalFacts facts = co_await base::run_blocking(node.runtime.blocking, std::move(local));
  report.here_internet = std::move(facts.here_internet);
  report.ways = std::move(facts.ways);

  close_connection_done(std::move(*connection));
  co_return report;
}

} // namespace quorvel::mesh
