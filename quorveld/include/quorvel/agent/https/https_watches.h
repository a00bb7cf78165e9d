#pragma once
// Whether this computer trusts the network's authorities: the marker `https/trust`, which
// `quorveld https trust` creates and removes from another process.
//
// The watch is written only by its task; readers take its value and wait for a newer version.
// The trust choice is looked at every `TRUST_CHOICE_INTERVAL`, so a change made by the command
// reaches a running agent within that time.

#include "quorvel/agent/https/https_choices.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel::agent {

inline constexpr std::chrono::seconds TRUST_CHOICE_INTERVAL{5};

// True while this computer trusts the network's authorities; it gates the watch of them
// (`mesh::watch_network_https_authorities`).
using TrustChoiceWatch = base::WatchValue<bool>;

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

} // namespace quorvel::agent
