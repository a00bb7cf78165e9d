#pragma once
// The work on a network's signed rules that only a device holding an admin's keys can do,
// done in the background while the session is connected, in passes about a minute apart (a
// change of the rules starts the next pass at once):
//
//     new network?   one device (this app, an active admin), people made within the hour, no
//                    join key: turn signed rules on; asked until the control plane answers
//     rules upkeep   on a signer of the newest version: take in the devices' claims and renew
//                    this device when it waits again
//     HTTPS          on a signer of the newest version with HTTPS on: the signing pass,
//                    due at the first pass, then SIGNING_AGAIN_AFTER_SIGNING after one that
//                    signed, SIGNING_AGAIN_AFTER_NOTHING after one that did not, and at the
//                    next pass after one that failed
//
// Failures are logged and tried again in a later pass; nothing is shown.

#include "quorvel/desktop/actions/action_slot.h"

#include "quorvel/mesh/https/https_ask_check.h"
#include "quorvel/mesh/https/signing_pass.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/base/clock.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds ADMIN_PASS_INTERVAL{60};
inline constexpr std::chrono::seconds ADMIN_QUESTION_LIMIT{20};
// How old the network's people may be for the network to count as new.
inline constexpr std::uint64_t NEW_NETWORK_PEOPLE_AGE_MS = 3'600'000;

// "{}" is the error with its causes.
inline constexpr std::string_view NETWORK_NEW_UNKNOWN_FORMAT =
    "could not see whether the network is new: {}";
inline constexpr std::string_view RULES_UPKEEP_FAILED_FORMAT =
    "could not add to the rules of the network: {}";
inline constexpr std::string_view HTTPS_SIGNING_FAILED_FORMAT =
    "could not sign certificates for HTTPS: {}";
inline constexpr std::chrono::seconds SIGNING_AGAIN_AFTER_SIGNING{60};
inline constexpr std::chrono::seconds SIGNING_AGAIN_AFTER_NOTHING{300};

struct AdminDutiesSetup {
  // This device, its key, the control plane and the network's rules keeper.
  mesh::RulesAsker asker;
  RepaintRequest repaint;
  // Present right after a join: the new-network check runs, and sets it once it turned signed
  // rules on.
  std::shared_ptr<std::atomic<bool>> new_network_flag;
  // The app's state folder, which keeps this device's HTTPS authority key.
  std::filesystem::path state_folder;
  // The control plane's certificate service; none: over `asker`'s node and control plane.
  mesh::HttpsAsker ask_https;
};

// When the signing pass is due next after one that ended with `outcome` at `now`: none after a
// failure, so that it runs at the next pass.
std::optional<base::Clock::time_point>
next_signing_pass(const base::Result<mesh::SigningOutcome>& outcome, base::Clock::time_point now);

// Runs the passes for ever; stops at its current wait when cancelled.
boost::asio::awaitable<void> run_admin_duties(AdminDutiesSetup setup);

// Whether the network is new (see above), asking the control plane within
// ADMIN_QUESTION_LIMIT for each fact. Fails as the questions do, and with "unexpected
// response: ..." for an answer of another kind.
boost::asio::awaitable<base::Result<bool>> network_is_new(const mesh::RulesAsker& asker);

// One pass of the rules upkeep: false when nothing was due.
boost::asio::awaitable<base::Result<bool>> keep_rules_up(const mesh::RulesAsker& asker);

} // namespace quorvel::desktop
