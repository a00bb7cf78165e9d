#pragma once
// What the This computer tab keeps of this computer's agent, and how it keeps it current: the
// agent program beside the app, the last read of the agent's state (read again every
// AGENT_READ_INTERVAL while the tab shows, never while it is hidden), the open dialog and the
// change that runs. Window thread only; a read's outcome comes back through its own slot.
//
//     the tab comes into view   find the program, read at once
//     each frame                take a finished read; start one when due and nothing runs
//     a change ends             drop the read, read again at once

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/agent/agent_change.h"
#include "quorvel/desktop/agent/agent_command.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds AGENT_READ_INTERVAL{10};

// No read has finished since the slot was last taken.
struct AgentNotRead {
  friend bool operator==(const AgentNotRead&, const AgentNotRead&) = default;
};
struct AgentReadFailed {
  // The failure's message and its causes, each after ": ".
  std::string text;
  friend bool operator==(const AgentReadFailed&, const AgentReadFailed&) = default;
};
using AgentRead = std::variant<AgentNotRead, AgentReadFailed, LocalAgent>;

// Where a read leaves its outcome for the window thread.
class AgentReadSlot {
public:
  void put(AgentRead read);
  // The outcome, leaving AgentNotRead behind.
  AgentRead take();

private:
  std::mutex mutex_;
  AgentRead read_;
};

enum class AgentPending : std::uint8_t { TurningOff = 0, TurningOn = 1, None = 2 };

// The ways of joining that the turn-on dialog offers.
enum class JoinChoice : std::uint8_t { KeepPlace = 0, ThisNetwork = 1, Ticket = 2 };

struct AgentOnForm {
  std::string ticket_text;
  JoinChoice join_choice = JoinChoice::KeepPlace;
  friend bool operator==(const AgentOnForm&, const AgentOnForm&) = default;
};
using AgentDialog = std::variant<std::monostate, AgentOffDialog, AgentOnForm>;

// What the tab does to the agent; tests give stand-ins.
struct AgentServices {
  // The agent program beside the app, when it is there.
  std::function<std::optional<std::filesystem::path>()> find_program;
  std::function<boost::asio::awaitable<base::Result<LocalAgent>>(std::filesystem::path)> read;
  // Makes one change through the elevated copy.
  std::function<boost::asio::awaitable<base::Result<void>>(AgentChange)> change;
};

// The app's own: `quorveld` beside it, `read_local_agent`, `run_elevated_agent_action`.
AgentServices standard_agent_services();

struct AgentReadTask {
  std::shared_ptr<AgentReadSlot> slot;
  StartedAction action;
};

struct AgentPanelState {
  std::optional<std::filesystem::path> program;
  // The last read taken from a slot; the page draws from it.
  AgentRead agent;
  std::optional<std::chrono::steady_clock::time_point> last_read_start;
  std::optional<AgentReadTask> read_task;
  AgentPending pending = AgentPending::None;
  // The failure of the last turning on or off.
  std::optional<std::string> last_error;
  AgentDialog dialog;
  std::optional<StartedAction> exit_task;
  // The turning on or off that runs.
  std::optional<StartedAction> change_task;
  // "Offer a network" was pressed: the tab opens its dialog.
  bool offer_network_asked = false;
};

// Rule of a tab that comes into view after a frame without it: the program is looked for again
// and a read is due at once.
void on_agent_tab_shown(AgentPanelState& state, const AgentServices& services);

// Each frame the tab is drawn: a finished read replaces what is shown, a finished change ends
// (its failure kept in `last_error`), and a read starts when one is due.
void drive_agent_panel(AgentPanelState& state, const AgentServices& services,
                       const ActionRunner& runner, std::chrono::steady_clock::time_point now);

// Starts `change` (On or Off) through the services: `pending` shows it until it ends.
void start_agent_change(AgentPanelState& state, const AgentServices& services,
                        const ActionRunner& runner, AgentChange change);

// Drops a running read and makes the next frame read again.
void read_agent_again(AgentPanelState& state);

} // namespace quorvel::desktop
