#pragma once
// The one procedure by which an admin's device changes its network's signed rules: removing a
// device, changing the signed settings, writing the recovery code, and the changes of the
// administration pages, each with a change step of its own.
//
//     ensure_rules_current          none: the rules are not signed, nothing is drafted
//     attempt (at most MAX_SIGNED_CHANGE_ATTEMPTS, no pause between them):
//       this device signs next?     else "only admin devices can do this"
//       begin_rules_draft           a fresh draft at a fresh time
//       change step                 its failure ends the procedure
//       bind_device_pq_key          with the keeper's sealing switch and bindings
//       sign_rules_draft            no change: done, nothing handed in
//       push_rules_to_control       Kept: done
//                                   Behind: sync_rules_with_control, then the next attempt
//
// Two admins' devices that sign at once are ordered by the control plane: the later one is
// told that its version does not follow, catches up and drafts again on the newer version.
// Nothing but what the keeper stores outlives a call.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_SIGNED_CHANGE_ATTEMPTS = 5;

// A change step on the draft of one attempt: changes it, or refuses with a message (the
// procedure then ends with that failure).
using DraftChange = std::function<base::Result<void>(RulesDraft&)>;

// The procedure with a step whose value the caller keeps. Gives false when the network's rules
// are not signed (no draft was made), true when the version of the last attempt was taken or
// needed no new version. `asker.key` must be set. Fails with `proto::ONLY_ADMIN_DEVICES` (kind
// PermissionDenied) when this device is not among the newest version's signing devices,
// `OTHERS_KEEP_CHANGING_RULES` (kind Busy) after MAX_SIGNED_CHANGE_ATTEMPTS versions that
// another admin's version came before, and, unchanged, the failures of bringing the rules
// current, of the draft, the step and signing, and of handing in and catching up (a refusal
// of the control plane as `ControlRefused`).
boost::asio::awaitable<base::Result<bool>>
run_signed_draft_change(RulesAsker asker, base::Clock::duration limit, DraftChange change);

// `run_signed_draft_change` with a step that gives a value: the value of the attempt that
// counted, or none when the network's rules are not signed.
template <class T>
boost::asio::awaitable<base::Result<std::optional<T>>>
run_signed_change(RulesAsker asker, base::Clock::duration limit,
                  std::function<base::Result<T>(RulesDraft&)> step) {
  std::optional<T> value;
  DraftChange change = [&value, &step](RulesDraft& draft) -> base::Result<void> {
    base::Result<T> made = step(draft);
    if (!made) {
      return std::move(made.error());
    }
    value = std::move(*made);
    return {};
  };
  auto changing = run_signed_draft_change(std::move(asker), limit, std::move(change));
  base::Result<bool> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  if (!*changed) {
    co_return std::optional<T>{};
  }
  co_return std::move(value);
}

// A look at the newest signed rules as an admin's device drafts them, the draft then dropped:
// nothing is signed or sent. None when the network's rules are not signed; "only admin devices
// can do this" when this device does not sign them.
boost::asio::awaitable<base::Result<std::optional<RulesDraft>>>
read_signed_rules_draft(RulesAsker asker, base::Clock::duration limit);

// `run_signed_change` for a part of the rules that only signed rules have: the value of the
// attempt that counted, or the failure `unsigned_text` (kind Unsupported) when the network's
// rules are not signed. `unsigned_text` must outlive the call.
template <class T>
boost::asio::awaitable<base::Result<T>>
run_change_of_signed_part(RulesAsker asker, base::Clock::duration limit,
                          std::function<base::Result<T>(RulesDraft&)> step,
                          std::string_view unsigned_text) {
  auto changing = run_signed_change<T>(std::move(asker), limit, std::move(step));
  base::Result<std::optional<T>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  if (!*changed) {
    co_return base::Error(std::string(unsigned_text), base::ErrorKind::Unsupported);
  }
  co_return std::move(**changed);
}

} // namespace quorvel::mesh
