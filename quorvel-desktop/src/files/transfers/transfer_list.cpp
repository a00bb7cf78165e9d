#include "quorvel/desktop/files/transfers/transfer_list.h"

#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/files/transfers/transfer_names.h"
#include "quorvel/desktop/files/transfers/transfer_task.h"

#include "quorvel/mesh/agent_client/files/download.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

DestinationClaims::Claim::~Claim() {
  if (claims_) {
    std::lock_guard lock(claims_->mu_);
    claims_->keys_.erase(key_);
  }
}

std::optional<DestinationClaims::Claim> DestinationClaims::claim(std::string key) {
  {
    std::lock_guard lock(mu_);
    if (!keys_.insert(key).second) {
      return std::nullopt;
    }
  }
  return Claim(shared_from_this(), std::move(key));
}

std::string local_claim_key(const fs::path& destination) {
  return valid_text(destination.string());
}

std::string remote_claim_key(const crypto::EndpointId& machine, std::string_view destination) {
  return machine.to_string() + ":" + std::string(destination);
}

std::string transfer_name(const TransferDirection& direction) {
  return std::visit(base::Overloaded{
                        [](const TransferDirection::Download& download) {
                          // Whatever the machine calls its file, it becomes one name inside the
                          // chosen folder, never a path out of it.
                          const std::string chosen =
                              download.local_name
                                  ? *download.local_name
                                  : files::remote_file_name(download.remote_path).value_or("");
                          return files::safe_file_name(chosen, files::NameRules::Unix);
                        },
                        [](const TransferDirection::Upload& upload) {
                          return valid_text(upload.local_file.filename().string());
                        },
                    },
                    direction.value);
}

TransferList::TransferList(TransferRuntime runtime)
    : runtime_(std::move(runtime)),
      slots_(base::Permits::create(runtime_.node.runtime.executor, TRANSFER_SLOTS)),
      claimed_(std::make_shared<DestinationClaims>()) {}

TransferList::~TransferList() {
  cancel_all();
}

Transfer* TransferList::find(std::uint64_t id) {
  auto found = std::find_if(transfers_.begin(), transfers_.end(),
                            [id](const Transfer& transfer) { return transfer.id == id; });
  return found == transfers_.end() ? nullptr : &*found;
}

void TransferList::add(std::string machine_name, std::optional<std::string> admin,
                       const crypto::EndpointId& machine, std::vector<TransferRequest> requests) {
  if (admin && admin->empty()) {
    admin.reset();
  }
  auto batch = std::make_shared<TransferBatch>();
  for (TransferRequest& request : requests) {
    auto state = std::make_shared<SharedTransferState>();
    state->state.total = request.known_size;
    if (const auto* download = std::get_if<TransferDirection::Download>(&request.direction.value);
        download != nullptr && download->local_name) {
      // The person chose this name in a dialog that asked about replacing it.
      state->state.decision = ExistingFile::Replace;
    }
    Transfer transfer{machine_name,
                      admin,
                      machine,
                      transfer_name(request.direction),
                      std::move(request.direction),
                      std::move(state),
                      batch,
                      ++next_id_,
                      std::nullopt,
                      false};
    start(transfer);
    transfers_.push_back(std::move(transfer));
  }
}

void TransferList::start(Transfer& transfer) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(transfer.state->mu);
    TransferState& state = transfer.state->state;
    state.status = TransferStatus{TransferStatus::Waiting{}};
    state.restarted = true;
    run = ++state.generation;
  }
  TransferRuntime runtime = runtime_;
  if (runtime.current_node) {
    runtime.node = runtime.current_node();
  }
  TransferRun task{std::move(runtime),
                   transfer.machine_name,
                   transfer.admin,
                   transfer.machine,
                   transfer.name,
                   transfer.direction,
                   transfer.state,
                   transfer.batch,
                   slots_,
                   claimed_,
                   run};
  StartedAction started =
      start_action(runtime_.node.runtime.executor, run_transfer(std::move(task)), runtime_.repaint);
  transfer.task = started.task;
}

void TransferList::cancel(std::uint64_t id) {
  Transfer* transfer = find(id);
  if (transfer == nullptr) {
    return;
  }
  if (transfer->task) {
    transfer->task->abort();
    transfer->task.reset();
  }
  std::lock_guard lock(transfer->state->mu);
  TransferState& state = transfer->state->state;
  const auto& status = state.status.value;
  if (std::holds_alternative<TransferStatus::Waiting>(status) ||
      std::holds_alternative<TransferStatus::Running>(status) ||
      std::holds_alternative<TransferStatus::Retrying>(status)) {
    state.status = TransferStatus{TransferStatus::Cancelled{}};
    ++state.generation;
  }
}

void TransferList::cancel_all() {
  std::vector<Transfer> gone = std::move(transfers_);
  transfers_.clear();
  for (Transfer& transfer : gone) {
    if (transfer.task) {
      transfer.task->abort();
    }
  }
}

void TransferList::retry(std::uint64_t id) {
  Transfer* transfer = find(id);
  if (transfer == nullptr) {
    return;
  }
  // A decision an earlier question made for the others of its batch no longer applies.
  transfer->batch = std::make_shared<TransferBatch>();
  start(*transfer);
}

void TransferList::decide(std::uint64_t id, ExistingFile decision, bool for_others) {
  Transfer* asked = find(id);
  if (asked == nullptr) {
    return;
  }
  const std::shared_ptr<TransferBatch> batch = asked->batch;
  if (for_others) {
    std::lock_guard lock(batch->mu);
    batch->decision_for_others = decision;
  }
  for (Transfer& transfer : transfers_) {
    // "The others" are those of the asked transfer's batch: a decision never reaches files
    // the person was not asked about.
    const bool concerned = transfer.id == id || (for_others && transfer.batch == batch);
    if (!concerned) {
      continue;
    }
    bool restart = false;
    {
      std::lock_guard lock(transfer.state->mu);
      TransferState& state = transfer.state->state;
      if (!std::holds_alternative<TransferStatus::AlreadyExists>(state.status.value)) {
        continue;
      }
      state.decision = decision;
      switch (decision) {
      case ExistingFile::Skip:
        state.status = TransferStatus{TransferStatus::Skipped{}};
        break;
      case ExistingFile::Replace:
      case ExistingFile::KeepBoth:
        restart = true;
        break;
      }
    }
    if (restart) {
      start(transfer);
    }
  }
}

namespace {
// Named apart from other files' helpers, which a unity build may put beside these.
namespace list_parts {

// Whether removing `transfer` leaves a partial file to delete: a download that stopped with
// data written.
bool leaves_partial_file(const Transfer& transfer) {
  if (!std::holds_alternative<TransferDirection::Download>(transfer.direction.value)) {
    return false;
  }
  std::lock_guard lock(transfer.state->mu);
  const TransferState& state = transfer.state->state;
  return state.done != 0 && (std::holds_alternative<TransferStatus::Failed>(state.status.value) ||
                             std::holds_alternative<TransferStatus::Cancelled>(state.status.value));
}

bool has_ended(const Transfer& transfer) {
  std::lock_guard lock(transfer.state->mu);
  return !transfer.state->state.status.active();
}

asio::awaitable<void> delete_partial_file(std::shared_ptr<DestinationClaims> claimed,
                                          asio::any_io_executor blocking, fs::path destination) {
  auto claim = claimed->claim(local_claim_key(destination));
  if (!claim) {
    // A run is using the destination and its partial file.
    co_return;
  }
  auto remove = [partial = mesh::partial_file_path(destination)] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  co_await base::run_blocking(blocking, std::move(remove));
}

} // namespace list_parts
} // namespace

void TransferList::delete_unfinished(const Transfer& transfer) {
  const auto& download = std::get<TransferDirection::Download>(transfer.direction.value);
  std::uint32_t number = 1;
  {
    std::lock_guard lock(transfer.state->mu);
    number = transfer.state->state.keep_both_number;
  }
  fs::path destination = download.local_folder / numbered_file_name(transfer.name, number);
  asio::co_spawn(runtime_.node.runtime.executor,
                 list_parts::delete_partial_file(claimed_, runtime_.node.runtime.blocking,
                                                 std::move(destination)),
                 asio::detached);
}

void TransferList::remove(std::uint64_t id) {
  auto found = std::find_if(transfers_.begin(), transfers_.end(),
                            [id](const Transfer& transfer) { return transfer.id == id; });
  if (found == transfers_.end() || !list_parts::has_ended(*found)) {
    return;
  }
  if (list_parts::leaves_partial_file(*found)) {
    delete_unfinished(*found);
  }
  transfers_.erase(found);
}

void TransferList::set_admin_password_for_machine(const crypto::EndpointId& machine,
                                                  const std::optional<std::string>& password) {
  for (Transfer& transfer : transfers_) {
    if (transfer.machine == machine) {
      transfer.admin = password;
    }
  }
}

void answer_existing_file(TransferList& list, std::uint64_t asked, ExistingFile choice,
                          bool for_all) {
  list.decide(asked, choice, for_all);
}

void TransferList::clear_finished() {
  std::vector<Transfer> kept;
  for (Transfer& transfer : transfers_) {
    if (!list_parts::has_ended(transfer)) {
      kept.push_back(std::move(transfer));
      continue;
    }
    if (list_parts::leaves_partial_file(transfer)) {
      delete_unfinished(transfer);
    }
  }
  transfers_ = std::move(kept);
}

void mark_running(SharedTransferState& shared, std::uint64_t run, const RepaintRequest& repaint) {
  {
    std::lock_guard lock(shared.mu);
    TransferState& state = shared.state;
    if (state.generation != run) {
      return;
    }
    state.status = TransferStatus{TransferStatus::Running{}};
    state.restarted = true;
    state.samples.clear();
  }
  if (repaint) {
    repaint();
  }
}

void report(SharedTransferState& shared, std::uint64_t run, const TransferProgress& progress,
            base::Clock::time_point now, const RepaintRequest& repaint) {
  bool paint = true;
  {
    std::lock_guard lock(shared.mu);
    TransferState& state = shared.state;
    if (state.generation != run) {
      return;
    }
    std::visit(
        base::Overloaded{
            [&](const TransferProgress::Restarting&) {
              state.done = 0;
              state.restarted = true;
            },
            [&](const TransferProgress::Retrying& retrying) {
              state.status =
                  TransferStatus{TransferStatus::Retrying{retrying.message, retrying.attempt}};
              state.restarted = true;
            },
            [&](const TransferProgress::Progress& moved) {
              state.status = TransferStatus{TransferStatus::Running{}};
              state.done = moved.done;
              state.total = moved.total;
              if (state.restarted) {
                state.restarted = false;
                state.resumed_at = moved.done;
                state.samples.clear();
                state.samples.push_back(SpeedSample{now, moved.done});
                return;
              }
              // A sample from the future counts as just taken.
              if (!state.samples.empty() && now - state.samples.back().at < SAMPLE_INTERVAL) {
                paint = moved.done == moved.total;
                return;
              }
              state.samples.push_back(SpeedSample{now, moved.done});
              while (state.samples.size() >= 3 && now - state.samples.front().at > SAMPLES_KEPT) {
                state.samples.pop_front();
              }
            },
        },
        progress.value);
  }
  if (paint && repaint) {
    repaint();
  }
}

} // namespace quorvel::desktop
