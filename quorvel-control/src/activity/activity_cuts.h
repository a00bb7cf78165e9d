#pragma once
// Removing a network's old activity. A source's records form a hash chain, so removing the
// oldest would leave the first kept record pointing at a record nobody has: for each source
// the newest removed record stays in `audit_cuts` as its cut, from which the rest still
// checks. A control-plane record notes each removal with the cuts.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/store_error.h"
#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::control::detail {

inline constexpr std::uint64_t DAY_MS = 86400000;

// The network's rows of `audit_cuts` in order of source, as `describe_activity_cuts` takes
// them (it leaves out rows that do not decode and sources that are neither "control" nor a
// device id). Fails with `Db`.
base::Result<std::vector<ActivityCut>> list_activity_cuts(SqliteConnection& conn,
                                                          std::string_view network);

// Inside the caller's transaction, which must hold the write lock: removes the network's
// records stored more than its keep-days before `now_ms` up to each source's newest record
// stored before then, keeps that record as the source's cut and notes the removal. Returns
// the number removed. Fails with `Db` (a missing network is "no rows") or the failures of
// `append_control_activity`; the caller's rollback then undoes every source's removal.
base::Result<std::uint64_t> prune_network_activity(SqliteConnection& conn, std::string_view network,
                                                   std::uint64_t now_ms,
                                                   const mesh::SigningKeys* signer);

} // namespace quorvel::control::detail
