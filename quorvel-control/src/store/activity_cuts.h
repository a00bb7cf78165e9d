#pragma once
// Removing a network's old activity. A source's records form a hash chain, so removing the
// oldest would leave the first kept record pointing at a record nobody has: for each source
// the newest removed record stays in `audit_cuts` as its cut, from which the rest still
// checks. A control-plane record notes each removal with the cuts.

#include "store/connection.h"

#include "quorvel/control/store_error.h"

#include "quorvel/mesh/rules_signing.h"

#include "quorvel/proto/audit_text.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::detail {

inline constexpr std::uint64_t DAY_MS = 86400000;
// The note's sentence, with the number removed, the cut-off as a UTC date and time, and the
// days kept; the cuts follow it in brackets.
inline constexpr std::string_view REMOVED_ACTIVITY_NOTE =
    "removed {} activity record(s) stored before {} UTC: activity is kept for {} days";
inline constexpr std::string_view REMOVED_BEFORE_OPENING = " [removed before ";

// The network's cuts in order of source; rows that do not decode, and rows of a source that is
// neither "control" nor a device id, are left out. Fails with `Db`.
StoreResult<std::vector<proto::ChainHead>> list_activity_cuts(Connection& conn,
                                                              std::string_view network);

// The note of a removal: REMOVED_ACTIVITY_NOTE, then " [removed before <cut-off ms>", each cut
// after "; " and "]".
std::string describe_activity_cuts(std::span<const proto::ChainHead> cuts, std::uint64_t removed,
                                   std::uint32_t days, std::uint64_t cutoff_ms);

// Inside the caller's transaction, which must hold the write lock: removes the network's
// records stored more than its keep-days before `now_ms` up to each source's newest record
// stored before then, keeps that record as the source's cut and notes the removal. Returns
// the number removed. Fails with NotFound "network <id>", `Db` or the failures of
// `append_control_activity`; the caller's rollback then undoes every source's removal.
StoreResult<std::uint64_t> prune_network_activity(Connection& conn, std::string_view network,
                                                  std::uint64_t now_ms,
                                                  const mesh::SigningKeys* signer);

} // namespace quorvel::control::detail
