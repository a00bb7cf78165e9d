/*
 * Keeps the agent panel's picture of the local agent up to date and runs the changes asked for on
 * it. drive_agent_panel is the steady part, called with the current time: it collects a finished
 * change, then a finished read, then starts the next read when one is due. Reads hand their result
 * over through an AgentReadSlot shared by the task and the panel, while changes report through
 * their action slot.
 */
#include "quorvel/desktop/agent_page/agent_panel.h"

#include "quorvel/desktop/agent/elevated_action.h"
#include "quorvel/desktop/app_state/app_folders.h"

namespace quorvel::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The read as a task of its own: a plain function, so that nothing it needs lives in a closure.
asio::awaitable<base::Result<void>> read_into(AgentServices services, fs::path program,
                                              std::shared_ptr<AgentReadSlot> slot) {
  base::Result<LocalAgent> read = co_await services.read(std::move(program));
  if (read) {
    slot->put(*read);
  } else {
    // A failed read is stored as a value for the page to show, so the task itself ends well either
    // way.
    slot->put(AgentReadFailed{read.error().chain_text()});
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> change_agent(AgentServices services, AgentChange change) {
  co_return co_await services.change(std::move(change));
}

asio::awaitable<base::Result<void>> run_elevated(AgentChange change) {
  base::Result<fs::path> program = app_program_path();
  if (!program) {
    co_return std::move(program.error());
  }
  co_return co_await run_elevated_agent_action(std::move(change),
                                               standard_elevation_place(std::move(*program)));
}

asio::awaitable<base::Result<LocalAgent>> read_standard(fs::path program) {
  co_return co_await read_local_agent(std::move(program));
}

} // namespace

// The lock lets the task store its result on one thread while the panel takes it on another.
void AgentReadSlot::put(AgentRead read) {
  std::lock_guard lock(mutex_);
  read_ = std::move(read);
}

AgentRead AgentReadSlot::take() {
  std::lock_guard lock(mutex_);
  // Leaves "not read" behind, so a result is handed out once and a later look finds nothing new.
  return std::exchange(read_, AgentNotRead{});
}

AgentServices standard_agent_services() {
  return {[] { return sibling_program_path(AGENT_PROGRAM_NAME); }, read_standard, run_elevated};
}

void on_agent_tab_shown(AgentPanelState& state, const AgentServices& services) {
  state.program = services.find_program();
  state.last_read_start.reset();
}

void read_agent_again(AgentPanelState& state) {
  if (state.read_task) {
    // The aborted task holds its own share of the old slot. Should it still store something,
    // nobody reads it, and the next read gets a new slot.
    state.read_task->action.task.abort();
    state.read_task.reset();
  }
  state.last_read_start.reset();
}

void start_agent_change(AgentPanelState& state, const AgentServices& services,
                        const ActionRunner& runner, AgentChange change) {
  // Decided before the change is moved into the task below.
  state.pending =
      std::holds_alternative<AgentOff>(change) ? AgentPending::TurningOff : AgentPending::TurningOn;
  state.last_error.reset();
  replace_action(
      state.change_task,
      start_action(runner.executor, change_agent(services, std::move(change)), runner.repaint));
}

void drive_agent_panel(AgentPanelState& state, const AgentServices& services,
                       const ActionRunner& runner, std::chrono::steady_clock::time_point now) {
  if (state.change_task) {
    ActionSlot::Outcome outcome = state.change_task->slot->outcome();
    if (!std::holds_alternative<ActionSlot::Running>(outcome)) {
      if (auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
        state.last_error = std::move(failed->text);
      }
      state.change_task.reset();
      state.pending = AgentPending::None;
      // What was last read dates from before the change. This clears the time of the last read
      // too, so a new read can start further down in the same call.
      read_agent_again(state);
    }
  }
  if (state.read_task) {
    AgentRead read = state.read_task->slot->take();
    if (!std::holds_alternative<AgentNotRead>(read)) {
      state.agent = std::move(read);
      state.read_task.reset();
    }
  }
  const bool due = !state.last_read_start ||
                   std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_read_start) >=
                       AGENT_READ_INTERVAL;
  // No read starts while a change runs, since it could catch the agent halfway through, and no two
  // reads overlap.
  if (state.program && state.pending == AgentPending::None && !state.read_task && due) {
    state.last_read_start = now;
    auto slot = std::make_shared<AgentReadSlot>();
    state.read_task =
        AgentReadTask{slot, start_action(runner.executor, read_into(services, *state.program, slot),
                                         runner.repaint)};
  }
}

} // namespace quorvel::desktop
