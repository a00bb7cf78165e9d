/*
 * Keeps the journal in step with the exit's bypass routes, so that they can be found and removed
 * later. Old bypass routes go first, then the new addresses are recorded, and only then are routes
 * made.
 */
#include "quorvel/net/network/routes/journalled_exit.h"

#include <algorithm>

namespace quorvel::net {

base::Result<void> remove_exit_bypass_routes(ChangeJournal& journal) {
  auto entry = std::find_if(journal.changes.begin(), journal.changes.end(),
                            [](const Change& c) { return c.kind() == ChangeKind::ExitRoutes; });
  if (entry == journal.changes.end()) {
    return base::ok();
  }
  const std::vector<base::IpAddress> bypass = std::get<Change::ExitRoutes>(entry->value).bypass;
  // On failure the entry stays in the journal, so a later call still knows which addresses to
  // remove.
  if (auto removed = remove_bypass_routes(bypass); !removed) {
    return removed;
  }
  return replace_change_of_kind(journal, ChangeKind::ExitRoutes, std::nullopt);
}

ExitRoutesMade make_journalled_exit_routes(ChangeJournal& journal, unsigned adapter_index,
                                           const RouteSources& sources,
                                           const std::vector<base::IpAddress>& bypass) {
  if (auto removed = remove_exit_bypass_routes(journal); !removed) {
    return {std::nullopt, std::move(removed)};
  }
  // Recorded before the first route is added: if the work breaks off midway, the journal already
  // names every bypass address that may have a route.
  if (auto recorded = replace_change_of_kind(journal, ChangeKind::ExitRoutes,
                                             Change{Change::ExitRoutes{bypass}});
      !recorded) {
    return {std::nullopt, std::move(recorded)};
  }
  return make_exit_routes(adapter_index, sources, bypass);
}

base::Result<void> take_back_exit_routes(ChangeJournal& journal, unsigned adapter_index) {
  // A half that will not go is gone with the adapter at the latest.
  (void)remove_exit_routes(adapter_index);
  return remove_exit_bypass_routes(journal);
}

} // namespace quorvel::net
