#pragma once
// How far this machine's own update has come: one value that peers read in the answers of
// the update protocol, that the update task moves on, and whose watchers each change wakes.
//
//     (start) -> Ready | Cannot (development build, or no installer put the program here)
//     Ready, Newest, Failed --a peer asks--> Looking -> Downloading -> Installing
//     Looking, Downloading --failure--> Failed;   Looking --nothing newer--> Newest
//     Installing --still running a minute later--> Failed

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::agent {

// The longest text of `Failed`, in bytes.
inline constexpr std::size_t UPDATE_FAILURE_TEXT_LIMIT = 300;

inline constexpr std::string_view UPDATE_DEVELOPMENT_BUILD = "It runs a development build.";
inline constexpr std::string_view UPDATE_NOT_INSTALLED =
    "Quorvel was put there without an installer. Run the install script on it again to update "
    "it.";
inline constexpr std::string_view UPDATE_OLD_VERSION_STILL_RUNS =
    "The new version is installed, but the agent still runs the old one.";

// In wire order (proto/upgrade_messages.h).
using proto::UpdateStatus;

// Shared by the update handler, the update task and the serving pass. Every change wakes the
// watchers of `watch()`; `mu_` makes a test-and-set of the value one step.
class SharedUpdateStatus {
public:
  explicit SharedUpdateStatus(UpdateStatus initial = {}) : watch_(std::move(initial)) {}

  const base::WatchValue<UpdateStatus>& watch() const { return watch_; }

private:
  friend void set_agent_update_status(SharedUpdateStatus& slot, UpdateStatus status);
  friend bool begin_update_if_idle(SharedUpdateStatus& slot);

  std::mutex mu_; // held across a read and the replacement that depends on it
  base::WatchValue<UpdateStatus> watch_;
};

void set_agent_update_status(SharedUpdateStatus& slot, UpdateStatus status);
UpdateStatus get_agent_update_status(const SharedUpdateStatus& slot);

// Moves Ready, Newest and Failed to Looking and answers true; leaves every other state alone
// and answers false, so that one attempt runs at a time.
bool begin_update_if_idle(SharedUpdateStatus& slot);

// `text` without control characters (below U+0020 and U+007F to U+009F), cut before the
// first character that would take it past `limit` bytes; never splits a character. Bytes
// that are not UTF-8 count as U+FFFD.
std::string printable_clip(std::string_view text, std::size_t limit);

// Sets Failed with `error` and its causes joined by ": ", clipped to
// UPDATE_FAILURE_TEXT_LIMIT bytes.
void report_update_failure_status(SharedUpdateStatus& slot, const base::Error& error);

// The audit event of an update attempt: a run of "quorvel update" with `outcome`.
proto::AuditEvent update_audit_event(proto::Outcome outcome);

} // namespace quorvel::agent
