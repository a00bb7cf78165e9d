#pragma once
// What admins choose for a machine to serve over HTTPS, saved into the signed rules from an
// admin's device. The machine follows these only once its administrator lets admins choose.
//
//     serve    check_front first (a target by name is refused: that is for the machine's
//              administrator) --> signed change: the machine's entry under the same name goes,
//              the new one comes last; an own name or a record leading to the machine only;
//              the whole list then passes check_https_fronts
//     stop     signed change: the machine's entries under the name go (absent matches absent)
//
// Both run through the one signed change of an admin's device (`run_signed_draft_change`): a
// draft that equals the current version hands nothing in and still succeeds. Every failure
// comes before anything is handed in.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view ADMINS_CHOOSE_NO_TARGET_NAME =
    "admins choose a port or an address, such as 3100 or 10.0.0.5:80; a name is for the "
    "machine's administrator";
// "{}" is the device name asked for.
inline constexpr std::string_view NO_MACHINE_CALLED = "no machine is called {}";
inline constexpr std::string_view DEVICE_SERVES_NOTHING =
    "{} is not a machine; only machines serve over HTTPS";
// "{0}" is the front's name, "{1}" the machine's device name.
inline constexpr std::string_view NAME_DOES_NOT_LEAD_TO_MACHINE =
    "{0} does not lead to {1}: a machine serves under its own name, and names with a record such "
    "as `{0} -> {1}`";

// Saves `front`, as it was typed, for the machine whose device name is `machine` (exact). Each
// exchange with the control plane is bounded by `limit`. Fails with `check_front`'s texts,
// ADMINS_CHOOSE_NO_TARGET_NAME, HTTPS_NEEDS_SIGNED_RULES, NO_MACHINE_CALLED,
// DEVICE_SERVES_NOTHING, NAME_DOES_NOT_LEAD_TO_MACHINE, `check_https_fronts`'s texts and the
// signed change's (`proto::ONLY_ADMIN_DEVICES`, `OTHERS_KEEP_CHANGING_RULES`, ...).
boost::asio::awaitable<base::Result<void>> serve_front_on_machine(RulesAsker asker,
                                                                  std::string machine,
                                                                  proto::Front front,
                                                                  base::Clock::duration limit);

// Stops what `machine` serves under `name` (absent: its own name). Gives whether something was
// removed. Fails as `serve_front_on_machine` does from the signed rules on.
boost::asio::awaitable<base::Result<bool>> stop_front_on_machine(RulesAsker asker,
                                                                 std::string machine,
                                                                 std::optional<std::string> name,
                                                                 base::Clock::duration limit);

} // namespace quorvel::mesh
