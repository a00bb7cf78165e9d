#pragma once
// The background task that keeps one network's signed rules in step with its control plane.
//
// The task runs passes one after another and waits between them:
//
//     pass failed              500 ms << min(n, 4) (500 ms to 8 s), 60 s once n > 8,
//                              n being the retry count after the pass
//     RunAgain                 the next pass at once (the saved rules went away)
//     InStep                   300 s, in step (the control plane cannot tell whether the
//                              rules are signed, and the keeper holds nothing)
//     CheckMembership          the control plane no longer knows this device: the task ends
//                              when the kept rules do not count it either, else 60 s
//
// A pass asks whether the rules are signed when the keeper holds nothing, shows this device's
// ticket, and then follows the control plane's rules on one `quorvel/trust/1` watch,
// handing each answer to the steps of the sync exchange (rules_sync.h):
//
//     Unsigned          restore, when the keeper holds something; else in step
//     State pages       gathered, then stored with the directory fetch and binding statement
//     Behind x          give what the control plane lacks; then in step
//     Refused           NotEnrolled ends the pass with CheckMembership; other codes: not in step
//     Done, Ticket      fail the pass
//     every 10 s        look for a removed `signed_rules`; RunAgain when it took the rules away
//     keeper changed    in step and ahead of the control plane: fetch and step as the exchange
//
// The keeper's `in_step` flag is set while the keeper is known to be level with the control
// plane, and cleared when the task ends.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds SYNC_QUESTION_LIMIT{30};
inline constexpr std::chrono::seconds SYNC_TICK{10};
inline constexpr std::chrono::seconds SYNC_IN_STEP_WAIT{300};
inline constexpr std::chrono::seconds SYNC_MEMBERSHIP_WAIT{60};
inline constexpr std::chrono::seconds SYNC_LONG_RETRY_WAIT{60};
inline constexpr std::chrono::milliseconds SYNC_FIRST_RETRY_WAIT{500};

// Debug log of a failed pass; "{}" is the error with its causes.
inline constexpr std::string_view WAITING_FOR_RULES = "waiting for the network's rules: {}";

enum class SyncPassOutcome {
  CheckMembership = 0,
  InStep = 1,
  RunAgain = 2,
};

// How long the task waits after a failed pass, `retries` being the retry count after it.
base::Clock::duration sync_retry_wait(std::uint32_t retries);

// Whether `device` is a member of the kept rules now; false without rules.
bool is_network_member_device(const RulesKeeper& keeper, const proto::EndpointId& device);

// One pass (see above). May set `retry_count` back to 0 when it makes progress. Fails with
// the failures of asking whether the rules are signed, of connecting and opening the watch,
// "the control plane ended the watch", `UNEXPECTED_ANSWER`, and those of the steps.
boost::asio::awaitable<base::Result<SyncPassOutcome>> rules_sync_pass(RulesAsker asker,
                                                                      std::uint32_t& retry_count);

// A pass as the task runs it.
using RulesSyncPass =
    std::function<boost::asio::awaitable<base::Result<SyncPassOutcome>>(std::uint32_t&)>;

// The task's loop around `pass` with its waits on `clock`, for `device`'s keeper; ends when a
// CheckMembership pass finds the device no member of the kept rules, or when it is cancelled.
// Clears the keeper's `in_step` when it ends. `clock` must outlive it.
boost::asio::awaitable<void> run_rules_sync_loop(std::shared_ptr<RulesKeeper> keeper,
                                                 proto::EndpointId device, base::Clock& clock,
                                                 RulesSyncPass pass);

// The task of `asker`'s network: `run_rules_sync_loop` with `rules_sync_pass`.
boost::asio::awaitable<void> run_rules_sync_task(RulesAsker asker);

} // namespace quorvel::mesh
