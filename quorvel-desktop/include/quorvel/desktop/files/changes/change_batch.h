#pragma once
// Changes to a machine's files (new folder, new text file, rename, move, delete) as batches: one
// item per entry the person acted on, one task per change, at most four changes under way at a
// time (one as the administrator, so that a batch run with the password stops at its first
// failure), and no change started after the first failure.
//
//     page (window thread)   start_change_batch(queue, runner, batch)
//     runtime                run_change_batch: one run_one_change per item, through a ChangeGate
//     page, a later frame    take_change_outcome(queue): the names not done, the first failure
//
// A new batch replaces the running one: its outcome never arrives and its changes still under
// way are cancelled (the machine may or may not have carried them out).

#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// What the agent carries out for one change; its wire form is the agent's `Change`.
using FileChange = proto::ChangeRequest;

inline constexpr std::size_t CHANGE_TURNS = 4;
inline constexpr std::size_t ADMIN_CHANGE_TURNS = 1;
inline constexpr std::chrono::seconds CHANGE_CONNECT_TIMEOUT{20};

struct ChangeItem {
  // What the person sees for this change (the typed name, or the entry's name); the outcome
  // reports it.
  std::string name;
  FileChange change;
};

// Sends one change to the machine's agent, inside `Admin` when a password is given.
using ChangeSender = std::function<boost::asio::awaitable<base::Result<void>>(
    FileChange change, std::optional<std::string> admin_password)>;

// The sender of the app: `change_agent_files` towards `target`, whose timeout is
// CHANGE_CONNECT_TIMEOUT for the page's changes. The agent's `Changed` text is dropped.
ChangeSender agent_change_sender(mesh::AgentTarget target);

struct ChangeBatch {
  // The machine's name as the page shows it, for the words of a failure.
  std::string machine_name;
  // Present while the page is in administrator mode for the machine.
  std::optional<std::string> admin_password;
  std::vector<ChangeItem> items;
  ChangeSender send;
};

struct ChangeResult {
  struct Done {};
  // Never sent: an earlier change of the batch failed first.
  struct NotRun {};
  struct Failed {
    // For the machine and the path of the change (the source of a move).
    files::FileErrorText words;
  };

  std::string name;
  std::size_t index = 0;
  std::variant<Done, NotRun, Failed> result;
};

struct ChangeOutcome {
  // The names of the changes not done, in batch order.
  std::vector<std::string> failed;
  // The first failure received; the others are dropped.
  std::optional<files::FileErrorText> first_failure;
};

// The turns of one batch: first come, first served; once closed, every waiting and later taker
// is refused. Safe for several tasks at once.
class ChangeGate {
public:
  ChangeGate(boost::asio::any_io_executor executor, std::size_t turns)
      : turns_(base::Permits::create(std::move(executor), turns)) {}

  // A turn, or none when the gate is (or becomes, while waiting) closed, or the wait is
  // cancelled.
  boost::asio::awaitable<std::optional<base::Permit>> take_turn();
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

private:
  std::shared_ptr<base::Permits> turns_;
  std::atomic<bool> closed_ = false;
};

// The path a failure of `change` concerns.
const std::string& change_path(const FileChange& change);

boost::asio::awaitable<ChangeResult> run_one_change(ChangeItem item, std::size_t index,
                                                    std::string machine_name,
                                                    std::optional<std::string> admin_password,
                                                    ChangeSender send,
                                                    std::shared_ptr<ChangeGate> gate);

// Never fails: every error of a change is a `Failed` result. Cancelling it cancels every change
// still under way.
boost::asio::awaitable<ChangeOutcome> run_change_batch(ChangeBatch batch);

// The page's side of its change batches.
struct ChangeQueue {
  std::optional<StartedTypedAction<ChangeOutcome>> running;
  // The words of the last batch's first failure, shown in the dialogs until the next batch (or
  // an edit of the name).
  std::optional<files::FileErrorText> last_change_error;
};

// Clears the last change error and starts `batch` in place of the running one.
void start_change_batch(ChangeQueue& queue, const ActionRunner& runner, ChangeBatch batch);

inline bool change_running(const ChangeQueue& queue) {
  return queue.running.has_value();
}

// The outcome once it has arrived, which ends the batch and keeps its first failure as the last
// change error; none while the batch runs or when none runs.
std::optional<ChangeOutcome> take_change_outcome(ChangeQueue& queue);

// Whether the machine refused to act as the administrator (the password, or administrator
// rights it cannot give): the page then leaves administrator mode for the machine and shows the
// words as a toast.
bool ends_administrator_mode(const ChangeOutcome& outcome);

} // namespace quorvel::desktop
