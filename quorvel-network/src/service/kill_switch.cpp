#include "quorvel/network/service/kill_switch.h"

#include "quorvel/network/service/private_network.h"

#include "quorvel/mesh/kill_switch/net_server_switch_off.h"

#include "quorvel/proto/exchange.h"

#include "quorvel/base/log.h"

namespace quorvel::network {
namespace {

using HelperExitReport = base::WatchValue<std::optional<ip::NetReply::ExitStatus>>;

enum class LinkRelease { Confirmed, LinkEnded };

bool holds_nothing(const std::optional<ip::NetReply::ExitStatus>& report) {
  return report && !report->exit_on && !report->kill_switch_on;
}

// Until the helper's present or a later report holds neither the exit nor the kill switch, or
// the link has ended.
boost::asio::awaitable<LinkRelease>
helper_holds_nothing(std::shared_ptr<const HelperExitReport> report) {
  HelperExitReport::Seen seen = report->current();
  while (!holds_nothing(seen.value)) {
    if (seen.closed) {
      co_return LinkRelease::LinkEnded;
    }
    base::Result<HelperExitReport::Seen> next = co_await report->changed_since(seen.version);
    if (!next) {
      co_return LinkRelease::LinkEnded;
    }
    seen = std::move(*next);
  }
  co_return LinkRelease::Confirmed;
}

// The engine follows the published choice off over its link; the helper's answer is awaited
// here. `exit-on` is the engine's to delete once it sees that answer.
boost::asio::awaitable<void>
release_over_engine_link(base::Clock& clock, std::shared_ptr<const HelperExitReport> report) {
  auto released = helper_holds_nothing(std::move(report));
  std::optional<LinkRelease> outcome =
      co_await proto::within_time_limit(clock, mesh::KILL_SWITCH_OFF_LIMIT, std::move(released));
  if (!outcome) {
    service_log().warn("{}", mesh::KILL_SWITCH_NOT_CONFIRMED);
  }
}

// The engine's link connects to the helper only while the engine asks for an adapter, which it
// does once it has a network map; before that a running network has no live link.
bool link_connects(const EngineHandle& engine) {
  if (engine.adapter && engine.adapter->current().value) {
    return true;
  }
  return engine.network_map && engine.network_map->current().value.peer_map.has_value();
}

} // namespace

boost::asio::awaitable<void> kill_switch_off(ServiceState& state) {
  const ExitSettings current = state.exit->current().value;
  if (current.choice.is_off() && !current.exit_on) {
    co_return;
  }
  ExitSettings off = current;
  off.choice = ExitChoice{ExitChoice::Off{}};
  if (auto saved = save_exit_settings(state.options.state_dir, off); !saved) {
    service_log().warn("{}", saved.error().chain_text());
  }
  state.exit->set(off);
  if (state.network && state.network->engine && link_connects(*state.network->engine)) {
    co_await release_over_engine_link(*state.runtime.clock,
                                      state.network->engine->helper_exit_report);
    co_return;
  }
  auto releasing =
      mesh::release_kill_switch_at_net_server(*state.runtime.clock, state.options.net_pipe);
  base::Result<void> released = co_await std::move(releasing);
  if (!released) {
    service_log().warn(mesh::KILL_SWITCH_NOT_OFF_FORMAT, released.error());
    co_return;
  }
  remove_exit_on_file(state.options.state_dir);
  off.exit_on = false;
  state.exit->set(off);
}

} // namespace quorvel::network
