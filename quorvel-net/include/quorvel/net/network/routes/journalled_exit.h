#pragma once
// The exit's routes as the journal knows them. Only the bypass host routes outlive the adapter
// (they lie on the computer's own way out), so only their addresses are journalled, before
// they are made; the halves go with the adapter.

#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/routes/exit_routes.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <vector>

namespace quorvel::net {

// Removes the host routes of the bypass addresses of the journal's first exit entry, then
// every exit entry. Without one nothing runs. When a route cannot be removed the entry stays,
// so that a later call or the undo tries again.
base::Result<void> remove_exit_bypass_routes(ChangeJournal& journal);

// Takes away the bypass routes of an earlier exit, journals the new bypass addresses, then
// makes the exit's routes. When the old routes cannot be removed or the journal cannot be
// written nothing is made and that failure is the outcome.
ExitRoutesMade make_journalled_exit_routes(ChangeJournal& journal, unsigned adapter_index,
                                           const RouteSources& sources,
                                           const std::vector<base::IpAddress>& bypass);

// Removes the halves (one that is gone already is what is wanted) and then the bypass routes.
base::Result<void> take_back_exit_routes(ChangeJournal& journal, unsigned adapter_index);

} // namespace quorvel::net
