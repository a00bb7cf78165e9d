#pragma once
// The two values that the agent follows for this computer's trust store: whether this computer
// trusts the network's authorities (the marker `https/trust`, which `quorveld https trust`
// creates and removes from another process), and the network's authorities in force, empty
// while that choice is off.
//
// Each watch is written only by its task; readers take its value and wait for a newer version.
// The trust choice is looked at every `TRUST_CHOICE_INTERVAL`, so a change made by the command
// reaches a running agent within that time; the authorities follow the rules keeper and the
// trust choice, and wake their watchers only when the list really changes.

#include "quorvel/agent/https/https_choices.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds TRUST_CHOICE_INTERVAL{5};

using TrustChoiceWatch = base::WatchValue<HttpsTrust>;
// DER certificates of the authorities in force, in the rules' order.
using AuthoritiesWatch = base::WatchValue<std::vector<base::Bytes>>;

// A watch and the task that keeps it; the caller spawns the task and keeps the watch.
template <class Watch> struct Watching {
  std::shared_ptr<Watch> watch;
  boost::asio::awaitable<base::Result<void>> task;
};

// The trust choice as found now (off without a state folder), and a task that reads it again
// every `TRUST_CHOICE_INTERVAL` on `clock` (on `blocking`) and stores it only when it changed.
// The task runs until cancelled; `clock` must outlive it.
Watching<TrustChoiceWatch>
watch_https_trust_choice(std::optional<std::filesystem::path> state_folder, base::Clock& clock,
                         boost::asio::any_io_executor blocking);

// The authorities in force of the keeper's rules (empty without rules, or while `trust_choice`
// is given and off), and a task that computes them again whenever the rules or the trust choice
// change and stores them only when they differ. The task ends when the keeper's change signal
// closes, and runs until cancelled otherwise.
Watching<AuthoritiesWatch>
watch_network_https_authorities(std::shared_ptr<mesh::RulesKeeper> keeper,
                                std::shared_ptr<const TrustChoiceWatch> trust_choice);

// The authorities in force that `watch_network_https_authorities` publishes for `known`.
std::vector<base::Bytes> https_authorities_in_force(const mesh::Known* known,
                                                    const TrustChoiceWatch* trust_choice);

} // namespace quorvel::agent
