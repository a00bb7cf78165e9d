#pragma once
// The one place that changes the computer for the private network. It runs on a thread of its
// own, takes the callers' messages from its inbox in order, and makes every change itself, one
// after another, so no two changes overlap and its state needs no lock.
//
// Each caller claims the part of its role (Client: the network service, Machine: the agent).
// The first to ask gets it; later ones wait until it is gone. After every event that may
// matter, and at least every 15 seconds, an apply pass brings the computer in line with the
// holders' wishes and puts back what somebody else took away:
//
//     promote waiting claims -> take over the exit wish -> adapter: create or take down
//     -> apply the wishes -> kill switch -> reports (each only when it changed)
//
// The caller that serves the private names is asked `Ping` every 2 seconds; after more than
// 6 seconds of silence its names are withdrawn until it answers again.

#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/journal/changes.h"
#include "quorvel/net/network/owner/net_system.h"
#include "quorvel/net/network/owner/owner_message.h"
#include "quorvel/net/network/owner/owner_state.h"

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::net {

inline constexpr std::chrono::seconds NAMES_CALLER_TICK{2};
inline constexpr std::chrono::seconds NAMES_CALLER_SILENCE{6};
inline constexpr std::chrono::seconds APPLY_PASS_INTERVAL{15};

inline constexpr std::string_view SERVER_LOG_TARGET = "quorvel_net::server";
inline constexpr std::string_view PART_IS_TAKEN = "waits, because another program has this part";
inline constexpr std::string_view KILL_SWITCH_FAILED = "the kill switch: ";
inline constexpr std::string_view UNDO_FAILED = "could not undo everything: ";

// The owner's helpers, all outliving it.
struct OwnerParts {
  NetSystem& system;
  SystemApplier& applier;
  PacketPumps& pumps;
  base::Clock& clock;
};

class SystemOwner {
public:
  // `journal` as the run loaded and cleaned it; a kill switch it names stays wanted.
  SystemOwner(OwnerParts parts, ChangeJournal journal);

  // One turn of the loop, after its wait gave `message` or ran out: handles the message, watches
  // the names caller when its tick is due, and runs a pass when one is needed or due. False
  // once `Stop` came; `stop_result` then holds the undo's result.
  bool turn(std::optional<OwnerMessage> message);
  // How long the loop's next wait may last.
  base::Clock::time_point wake_at() const { return last_tick_ + NAMES_CALLER_TICK; }

  const base::Result<void>& stop_result() const { return stop_result_; }

  const Holders& holders() const { return holders_; }
  const std::vector<std::pair<ip::NetCallerRole, CallerClaim>>& waiting() const { return waiting_; }
  const AdapterRecord* adapter() const { return adapter_ ? &*adapter_ : nullptr; }
  AdapterGeneration generation() const { return generation_; }
  const std::optional<ip::ExitWish>& exit_wish() const { return exit_wish_; }
  const std::optional<KillSwitchSettings>& kill_switch() const { return kill_switch_; }
  const ChangeJournal& journal() const { return journal_; }
  SharedAdapterState& shared() { return *shared_; }
  const std::shared_ptr<SharedAdapterState>& shared_state() const { return shared_; }

private:
  bool handle(OwnerMessage::Connected message);
  bool handle(OwnerMessage::Wishes message);
  bool handle(OwnerMessage::Alive message);
  bool handle(OwnerMessage::Gone message);
  bool handle(OwnerMessage::AdapterStopped message);

  CallerClaim* find_claim(CallerNumber caller);
  // The holder whose plan asks for the names, if any.
  const CallerClaim* names_caller() const;
  std::optional<ip::NetCallerRole> names_part() const;
  bool watch_names_caller();

  void apply_pass();
  void promote_waiting();
  void take_over_exit_wish();
  // False when the adapter could not be created; the holders are then gone.
  bool ensure_adapter();
  void take_down_adapter();
  std::optional<std::string> decide_kill_switch();
  void send_reports(const std::optional<std::string>& kill_switch_failure);
  void stop();

  OwnerParts parts_;
  ChangeJournal journal_;
  std::vector<std::pair<ip::NetCallerRole, CallerClaim>> waiting_;
  Holders holders_;
  std::optional<ip::ExitWish> exit_wish_;
  std::optional<KillSwitchSettings> kill_switch_;
  std::optional<AdapterRecord> adapter_;
  std::shared_ptr<SharedAdapterState> shared_;
  AdapterGeneration generation_ = 0;
  base::Clock::time_point last_tick_;
  base::Clock::time_point pass_started_;
  base::Result<void> stop_result_;
};

// The owner's loop on the calling thread, until `Stop`; gives the undo's result. The inbox is
// closed on the way out, so that later senders learn that the owner is gone.
base::Result<void> run_system_owner(SystemOwner& owner, OwnerInbox& inbox);

} // namespace quorvel::net
