/*
 * Starts the coroutines that sync this device's rules with the control plane and compare them with
 * another device, handing both to a StopSource. Each start builds a RulesAsker from the session,
 * the control plane's address and a keeper opened for this device's id and that control plane's
 * id. Syncing consumes its session, while comparing copies from a session that the caller keeps. A
 * comparison is spawned only once the keeper has accepted the offer to the other device.
 */
#include "quorvel/mesh/rules/client/rules_tasks.h"

#include "quorvel/mesh/rules/client/rules_comparison.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// Gives work that yields nothing the Result<void> form used for spawned tasks. The inner awaitable
// is moved because it can be awaited only once.
asio::awaitable<base::Result<void>> as_task(asio::awaitable<void> work) {
  co_await std::move(work);
  co_return base::ok();
}

// Holds `compare` for as long as its comparison runs, so that a coroutine lambda's captures
// outlive the coroutine.
asio::awaitable<base::Result<void>> comparison_task(RulesComparisonTask compare, RulesAsker asker,
                                                    proto::EndpointId other) {
  co_await compare(std::move(asker), other);
  co_return base::ok();
}

} // namespace

asio::awaitable<std::shared_ptr<RulesKeeper>>
start_rules_sync(RulesSession session, ControlPlaneAddress control, std::filesystem::path folder,
                 asio::thread_pool& files, base::StopSource& tasks) {
  // Read here because `session.node` is moved into the asker further down.
  const proto::EndpointId device = session.node.endpoint.id();
  auto opening = open_rules_keeper(device, control.id, files, std::move(folder));
  std::shared_ptr<RulesKeeper> keeper = co_await std::move(opening);
  // The keeper is shared, not moved: the running task and the caller use the same one.
  RulesAsker asker{std::move(session.node), std::move(session.key), std::move(control), keeper};
  tasks.spawn("rules sync", as_task(run_rules_sync_task(std::move(asker))));
  co_return keeper;
}

bool compare_rules_with_device(const RulesSession& session, const ControlPlaneAddress& control,
                               const proto::EndpointId& other, asio::thread_pool& files,
                               base::StopSource& tasks, const RulesComparisonTask& compare) {
  const proto::EndpointId device = session.node.endpoint.id();
  if (other == device) {
    return false;
  }
  std::shared_ptr<RulesKeeper> keeper = open_rules_keeper(device, control.id, files);
  // The offer is made at the clock's present time; when it is declined, nothing is spawned.
  if (!keeper->offer_newest_to(other, session.node.runtime.clock->now())) {
    return false;
  }
  RulesAsker asker{session.node, session.key, control, std::move(keeper)};
  tasks.spawn("rules comparison", comparison_task(compare, std::move(asker), other));
  return true;
}

bool compare_rules_with_device(const RulesSession& session, const ControlPlaneAddress& control,
                               const proto::EndpointId& other, asio::thread_pool& files,
                               base::StopSource& tasks) {
  return compare_rules_with_device(session, control, other, files, tasks, &run_rules_comparison);
}

} // namespace quorvel::mesh
