/*
 * Starts the agent's rules keeper in three steps: begin the sync, apply the signed rules once,
 * then spawn the task that goes on applying them. The keeper is returned only after the first
 * application has finished.
 */
#include "quorvel/agent/membership/rules_keeper.h"

#include "quorvel/agent/this_device/this_device.h"
#include "quorvel/agent/trust/signed_rules_apply.h"

#include "quorvel/mesh/rules/client/rules_tasks.h"

#include <utility>
#include <vector>

namespace quorvel::agent {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<mesh::RulesKeeper>>
start_agent_rules_keeper(RulesKeeperSetup setup, base::StopSource& tasks) {
  base::Clock& clock = *setup.node.runtime.clock;
  const asio::any_io_executor blocking = setup.node.runtime.blocking;
  const crypto::EndpointId me = setup.node.endpoint.id();
  mesh::RulesSession session{setup.node, std::make_shared<const mesh::DeviceKey>(setup.key)};
  auto starting = mesh::start_rules_sync(std::move(session), std::move(setup.control),
                                         setup.state_folder, keeper_files_pool(), tasks);
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await std::move(starting);

  // In force before the first peer comes; the removal check reads the state folder.
  std::vector<proto::Subnet> offers =
      setup.offers ? setup.offers->current().value : std::vector<proto::Subnet>{};
  const bool exit_offered = setup.exit_offered && setup.exit_offered->current().value;
  // Works on values read once, before the hop to the blocking executor. `trust` is copied here
  // because the spawned task takes the original below.
  auto apply = [trust = setup.trust, keeper, me, folder = setup.state_folder, &clock,
                offers = std::move(offers), exit_offered] {
    apply_signed_rules_at_start(*trust, *keeper, me, folder, offers, exit_offered,
                                clock.unix_time_ms());
  };
  // Awaited, so the spawned task cannot overlap this first application.
  co_await base::run_blocking(blocking, std::move(apply));
  tasks.spawn("applying the signed rules",
              run_rules_apply_task(keeper, me, std::move(setup.trust), std::move(setup.offers),
                                   std::move(setup.exit_offered), clock));
  co_return keeper;
}

} // namespace quorvel::agent
