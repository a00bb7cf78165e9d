/*
 * Checks rules that come from the control plane or from another device and puts them into a
 * keeper's state. A store builds the next state from a snapshot and swaps it in only while that
 * snapshot is still the current one; otherwise it takes a new snapshot and tries again. When the
 * rules changed, the log is saved next, then the device's own relays setting is applied, and the
 * change is signalled last. Other functions gather versions that arrive in parts, verify the
 * people directory and tell whether two sets of rules differ.
 */
#include "quorvel/mesh/rules/keeper/rules_store.h"

#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"

#include "keeper_logger.h"
#include "rules/refusal.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::mesh {
namespace {

using detail::keeper_logger;

// The rules that `received` makes of `state`'s, checked at `now`.
base::Result<Known> check_received(const KeeperState& state, const proto::TrustState& received,
                                   std::uint64_t now) {
  // Once rules are held, received ones have to pass as a continuation of them, and the ticket's
  // anchor plays no further part.
  if (state.known) {
    return check_rules_chain(*state.known, received, now);
  }
  if (received.headers.empty()) {
    return detail::refusal(NO_RULES_TO_START_WITH);
  }
  // The ticket fixes where the chain has to begin: the first header must have both the anchor's
  // number and its hash. With an anchor at version 7, a chain that begins at 6 or 8 is refused,
  // however well it is signed.
  if (const auto& anchor = state.ticket_anchor) {
    const proto::SignedHeader& first = received.headers.front();
    if (first.header.number != anchor->number || hash_rules_header(first.header) != anchor->head) {
      return detail::refusal(NOT_THE_TICKETS_RULES);
    }
  }
  return check_first_rules_version(received);
}

// A failed save becomes a warning and not the caller's error, because the new rules are in the
// keeper's state by then and stay in use.
void log_failed_save(const base::Result<void>& saved) {
  if (!saved) {
    keeper_logger().warn(fmt::runtime(COULD_NOT_SAVE_RULES), saved.error().chain_text());
  }
}

} // namespace

// Each header is verified as it arrives: the first by the keeper, every later one against the
// header gathered before it. After a refusal, the headers of this part that had already passed
// remain in `gathered`.
base::Result<void> append_versions_part(const RulesKeeper& keeper, GatheredVersions& gathered,
                                        const std::vector<proto::SignedHeader>& part, bool more) {
  // An answer that fits in one part is taken over without checks here; `check_received` examines
  // the chain when it is stored.
  if (gathered.headers.empty() && !more) {
    gathered.headers = part;
    return {};
  }
  // An empty part that announces more would let the exchange go on without gaining a version, so
  // it is refused. An empty last part merely ends the gathering.
  if (part.empty()) {
    if (more) {
      return detail::refusal(EMPTY_RULES_PART);
    }
    return {};
  }
  for (const proto::SignedHeader& header : part) {
    base::Result<void> fits = gathered.headers.empty()
                                  ? keeper.check_received_version(header)
                                  : verify_header_signature(gathered.headers.back(), header);
    if (!fits) {
      return fits;
    }
    gathered.headers.push_back(header);
  }
  return {};
}

// Empty bytes mean that no directory came along, and the rules keep the one they have. Bytes equal
// to the held ones are not verified again. `rules` is changed only after verification has
// succeeded, so a refusal leaves it as it was.
base::Result<void> apply_people_directory(Known& rules, base::ByteView directory) {
  if (directory.empty() || std::ranges::equal(directory, rules.directory_bytes)) {
    return {};
  }
  base::Result<Directory> read = verify_people_directory(directory, rules.document);
  if (!read) {
    return std::move(read.error());
  }
  rules.directory = std::move(*read);
  rules.directory_bytes.assign(directory.begin(), directory.end());
  return {};
}

// Claims, seals and `pq` count as well as the document, so a fresh claim under an unchanged
// version is still a difference and leads to a save.
bool rules_differ(const Known& a, const Known& b) {
  return a.headers != b.headers || a.document_bytes != b.document_bytes ||
         a.document != b.document || a.directory_bytes != b.directory_bytes ||
         a.directory != b.directory || a.claims != b.claims || a.seals != b.seals || a.pq != b.pq;
}

namespace {

// Whose lists beside the rules a store keeps.
enum class StoredLists {
  // The control plane's, as they came with the rules.
  Received,
  // The keeper's own: another device sent the rules.
  Kept,
};

boost::asio::awaitable<base::Result<bool>>
store_received(RulesKeeper& keeper, proto::TrustState received, StoredLists lists) {
  // The lists are copied out once into shared, constant vectors, so that a repeated turn of the
  // loop hands over pointers and copies nothing again.
  const auto waiting = std::make_shared<const std::vector<proto::Waiting>>(received.waiting);
  const auto checked = std::make_shared<const std::vector<proto::Checked>>(received.checked);
  const auto bindings = std::make_shared<const std::vector<proto::Binding>>(received.bindings);
  bool rules_changed = false;
  bool signal = false;
  // The checks run on a snapshot, and the result replaces exactly that snapshot: a store that
  // got in meanwhile makes this one check again against what it stored.
  for (;;) {
    const std::shared_ptr<const KeeperState> state = keeper.state();
    // A keeper whose saved rules could not be loaded takes no new ones, which also keeps this
    // store from writing over the damaged log.
    if (state->load_problem) {
      co_return detail::refusal(SAVED_RULES_DAMAGED, *state->load_problem);
    }
    const std::uint64_t now = base::unix_time_ms();
    // `received` is only read inside the loop, since another turn needs it whole.
    base::Result<Known> built = check_received(*state, received, now);
    if (!built) {
      co_return std::move(built.error());
    }
    take_in_received_claims(*built, received.claims, now);
    if (auto directory = apply_people_directory(*built, received.directory); !directory) {
      co_return std::move(directory.error());
    }
    // Worked out while `built` is still intact, as it is moved from below. If only the waiting
    // list differs, `signal` is true and `rules_changed` false: listeners are told, but nothing is
    // saved and the result is false.
    rules_changed = !state->known || rules_differ(*state->known, *built);
    signal = rules_changed || (lists == StoredLists::Received &&
                               (*state->waiting != *waiting || *state->checked != *checked ||
                                *state->bindings != *bindings));
    KeeperState next = *state;
    if (lists == StoredLists::Received) {
      next.waiting = waiting;
      next.checked = checked;
      next.bindings = bindings;
      next.sealing = received.sealing;
    }
    if (rules_changed) {
      // The document's name only fills an empty one; a name that the state already has stays, even
      // if the document carries another.
      if (next.network_name.empty()) {
        next.network_name.assign(built->document.name.begin(), built->document.name.end());
      }
      next.known = std::make_shared<const Known>(std::move(*built));
      // The state is now ahead of the disk: the log is written after the swap, so that a turn that
      // lost the race writes nothing.
      next.saved = false;
    }
    if (keeper.replace_state_if(state, std::move(next))) {
      break;
    }
  }
  if (rules_changed) {
    log_failed_save(co_await keeper.save_log());
    co_await keeper.apply_own_relays_setting();
  }
  if (signal) {
    keeper.signal_change();
  }
  co_return rules_changed;
}

} // namespace

boost::asio::awaitable<base::Result<bool>> store_rules_versions(RulesKeeper& keeper,
                                                                proto::TrustState received) {
  auto storing = store_received(keeper, std::move(received), StoredLists::Received);
  co_return co_await std::move(storing);
}

// The signers are checked before `fetched` is moved away. Another device is no source for the
// waiting, checked and binding lists or for `sealing`, so the keeper's own stay as they are.
boost::asio::awaitable<base::Result<bool>> store_fetched_rules(RulesKeeper& keeper,
                                                               proto::RulesVersions fetched) {
  if (auto signers = keeper.check_fetched_signers(fetched.headers); !signers) {
    co_return std::move(signers.error());
  }
  auto storing = store_received(keeper, trust_state_of(std::move(fetched)), StoredLists::Kept);
  co_return co_await std::move(storing);
}

// Other refusals may share the kind, so the exact message decides; code that returns this refusal
// must use the same constant.
bool is_only_from_control(const base::Error& error) {
  return error.is(base::ErrorKind::PermissionDenied) && error.message() == ONLY_FROM_CONTROL;
}

// Needs rules to build on and checks the chain once, against those held at the start. The result
// is false when the received versions lead no further than what is held.
boost::asio::awaitable<base::Result<bool>> add_newer_rules(RulesKeeper& keeper,
                                                           proto::RulesVersions received) {
  const std::shared_ptr<const Known> current = keeper.known();
  if (!current) {
    co_return detail::refusal(NO_SIGNED_RULES_YET);
  }
  base::Result<Known> built =
      check_rules_chain(*current, trust_state_of(std::move(received)), base::unix_time_ms());
  if (!built) {
    co_return std::move(built.error());
  }
  // Shared, so that a lost swap can be tried again without repeating the checks.
  auto newer = std::make_shared<const Known>(std::move(*built));
  for (;;) {
    const std::shared_ptr<const KeeperState> state = keeper.state();
    // A store that got further meanwhile wins.
    if (!state->known || newer->newest_number() <= state->known->newest_number()) {
      co_return false;
    }
    // Starting from the latest snapshot preserves lists that another store put in meanwhile. If
    // `newer` ends at version 12 and the state has reached 13, the test above has already dropped
    // it.
    KeeperState next = *state;
    next.known = newer;
    next.saved = false;
    if (keeper.replace_state_if(state, std::move(next))) {
      break;
    }
  }
  log_failed_save(co_await keeper.save_log());
  co_await keeper.apply_own_relays_setting();
  keeper.signal_change();
  co_return true;
}

} // namespace quorvel::mesh
