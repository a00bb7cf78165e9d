#pragma once
// Turning on signed rules: an admin's device writes its network's first signed version from
// what the control plane knows of the network, signs it and hands it in; from then on every
// device checks the rules itself.
//
//     recovery code (optional)    its recovery key and post-quantum digest; a bad code ends here
//     the keeper holds anything,  signed already: is the newest version this device's own
//     or SignedRules says signed  first one (an earlier run whose answer was lost)?
//     attempts, at most MAX_SIGNED_CHANGE_ATTEMPTS, gathering every fact again each time:
//       Whoami                    an active admin's client device, else "only admin devices..."
//       ListDevices, ListUsers, ListRules, ChangeSettings (changing nothing)
//       ListPortRules (network/1), DNS Get (network/2), the rules brought current
//       the network watch         the first map of the network: ranges and addresses
//       build, recovery, bind, sign
//       Give version 1            Done: stored in the keeper
//                                 Behind 0: the tables changed meanwhile, next attempt
//                                 Behind n: another admin signed first
//                                 no answer: done if the control plane has this device's own
//
// Every question is bounded by the caller's time limit. Nothing but the keeper's store after
// `Done` (and the updates of bringing the rules current) outlives a run.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view CONTROL_DOES_NOT_KNOW_SIGNED_RULES =
    "the control plane of this network does not know signed rules; it needs an update";
inline constexpr std::string_view RULES_SIGNED_ALREADY =
    "the rules of this network are signed already";
inline constexpr std::string_view NETWORK_KEEPS_CHANGING =
    "the network keeps changing; try again in a moment";
inline constexpr std::string_view ANOTHER_ADMIN_SIGNED =
    "another admin just signed the rules of this network";
inline constexpr std::string_view NO_RULES_TO_SIGN = "there are no rules";
inline constexpr std::string_view CONTROL_GIVES_NO_ADDRESSES =
    "the control plane does not give out addresses; it may need an update";

// Turns signed rules on for `asker`'s network (see above), with the recovery code
// `recovery_code` when one is given, and gives the rules the keeper holds afterwards (never
// null). `asker.key` must be set. Fails with `RECOVERY_CODE_REFUSAL` before anything is sent,
// `CONTROL_DOES_NOT_KNOW_SIGNED_RULES`, `RULES_SIGNED_ALREADY`, `proto::ONLY_ADMIN_DEVICES`,
// `UNEXPECTED_RESPONSE_FORMAT` and `UNEXPECTED_ANSWER` for answers of another kind,
// "the control plane does not answer" when the network watch gives no map in time,
// `CONTROL_GIVES_NO_ADDRESSES` around another failure of the watch, `NO_RULES_TO_SIGN`,
// `ANOTHER_ADMIN_SIGNED`, `NETWORK_KEEPS_CHANGING`, `RULES_NOT_KEPT`, `ControlRefused` for
// the control plane's refusals, and the failures of the questions and of storing.
boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
turn_on_signed_rules(RulesAsker asker, base::Clock::duration limit,
                     std::optional<std::string> recovery_code);

} // namespace quorvel::mesh
