#include "quorvel/desktop/files/changes/change_batch.h"

#include "quorvel/mesh/agent_client/files/file_requests.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

asio::awaitable<base::Result<void>> send_to_agent(mesh::AgentTarget target, FileChange change,
                                                  std::optional<std::string> admin_password) {
  // Named before it is awaited: g++ 12 destroys a temporary argument of a coroutine twice there.
  proto::AdminFileRequest request{std::move(change)};
  auto changed = co_await mesh::change_agent_files(std::move(target), std::move(request),
                                                   std::move(admin_password));
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return base::Result<void>();
}

} // namespace

ChangeSender agent_change_sender(mesh::AgentTarget target) {
  // Not a coroutine itself: the coroutine's frame owns copies of what it needs.
  return
      [target = std::move(target)](FileChange change, std::optional<std::string> admin_password) {
        return send_to_agent(target, std::move(change), std::move(admin_password));
      };
}

asio::awaitable<std::optional<base::Permit>> ChangeGate::take_turn() {
  if (closed()) {
    co_return std::nullopt;
  }
  auto turn = co_await turns_->take();
  // A turn handed on by the change that closed the gate is no turn to send with.
  if (!turn || closed()) {
    co_return std::nullopt;
  }
  co_return std::move(*turn);
}

const std::string& change_path(const FileChange& change) {
  return std::visit([](const auto& variant) -> const std::string& { return variant.path; },
                    change.value);
}

asio::awaitable<ChangeResult> run_one_change(ChangeItem item, std::size_t index,
                                             std::string machine_name,
                                             std::optional<std::string> admin_password,
                                             ChangeSender send, std::shared_ptr<ChangeGate> gate) {
  ChangeResult result{std::move(item.name), index, ChangeResult::NotRun{}};
  std::optional<base::Permit> turn = co_await gate->take_turn();
  if (!turn) {
    co_return result;
  }
  const std::string path = change_path(item.change);
  base::Result<void> sent = co_await send(std::move(item.change), std::move(admin_password));
  if (sent) {
    result.result = ChangeResult::Done{};
    co_return result;
  }
  // Closed before the turn goes back, so that no waiting change is sent after a failure.
  gate->close();
  turn->give_back();
  result.result = ChangeResult::Failed{
      files::explain_file_error(sent.error(), files::FileOperation::Change, machine_name, path)};
  co_return result;
}

namespace {

// What a change task leaves for its batch: its result, or none when it ended without one.
using Finished =
    asio::experimental::channel<void(boost::system::error_code, std::optional<ChangeResult>)>;

// The change tasks of one batch; emitted from the batch's strand only.
struct ChangeTasks {
  std::vector<asio::cancellation_signal> signals;
  explicit ChangeTasks(std::size_t count) : signals(count) {}
  void cancel_all() {
    for (asio::cancellation_signal& signal : signals) {
      signal.emit(asio::cancellation_type::terminal);
    }
  }
};

} // namespace

asio::awaitable<ChangeOutcome> run_change_batch(ChangeBatch batch) {
  ChangeOutcome outcome;
  const std::size_t count = batch.items.size();
  if (count == 0) {
    co_return outcome;
  }
  // The batch's strand: its change tasks run in line with it, so the channel and the
  // cancellation signals are never touched from two threads.
  const auto executor = co_await asio::this_coro::executor;
  auto gate = std::make_shared<ChangeGate>(executor, batch.admin_password ? ADMIN_CHANGE_TURNS
                                                                          : CHANGE_TURNS);
  auto finished = std::make_shared<Finished>(executor, count);
  auto tasks = std::make_shared<ChangeTasks>(count);
  for (std::size_t index = 0; index < count; ++index) {
    asio::co_spawn(executor,
                   run_one_change(std::move(batch.items[index]), index, batch.machine_name,
                                  batch.admin_password, batch.send, gate),
                   asio::bind_cancellation_slot(
                       tasks->signals[index].slot(),
                       [finished, tasks](std::exception_ptr exception, ChangeResult result) {
                         std::optional<ChangeResult> delivered;
                         if (!exception) {
                           delivered = std::move(result);
                         }
                         (void)finished->try_send(boost::system::error_code(),
                                                  std::move(delivered));
                       }));
  }

  std::vector<std::pair<std::size_t, std::string>> failed;
  for (std::size_t received = 0; received < count; ++received) {
    auto [error, result] = co_await finished->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // The batch was replaced: its changes still under way go with it.
      tasks->cancel_all();
      co_return outcome;
    }
    if (!result) {
      continue;
    }
    std::visit(
        [&](auto& variant) {
          using Kind = std::decay_t<decltype(variant)>;
          if constexpr (std::is_same_v<Kind, ChangeResult::NotRun>) {
            failed.emplace_back(result->index, std::move(result->name));
          } else if constexpr (std::is_same_v<Kind, ChangeResult::Failed>) {
            failed.emplace_back(result->index, std::move(result->name));
            if (!outcome.first_failure) {
              outcome.first_failure = std::move(variant.words);
            }
          }
        },
        result->result);
  }
  std::ranges::sort(failed, {}, &std::pair<std::size_t, std::string>::first);
  for (auto& [index, name] : failed) {
    outcome.failed.push_back(std::move(name));
  }
  co_return outcome;
}

namespace {

// The batch as an action whose outcome is a Result, as the page's typed slots hold them; the
// batch itself never fails.
asio::awaitable<base::Result<ChangeOutcome>> change_batch_action(ChangeBatch batch) {
  // Named before it is awaited: g++ 12 destroys a temporary argument of a coroutine twice there.
  asio::awaitable<ChangeOutcome> running = run_change_batch(std::move(batch));
  co_return co_await std::move(running);
}

} // namespace

void start_change_batch(ChangeQueue& queue, const ActionRunner& runner, ChangeBatch batch) {
  queue.last_change_error.reset();
  replace_typed_action(
      queue.running,
      start_typed_action(runner.executor, change_batch_action(std::move(batch)), runner.repaint));
}

std::optional<ChangeOutcome> take_change_outcome(ChangeQueue& queue) {
  std::optional<base::Result<ChangeOutcome>> taken = take_typed_outcome(queue.running);
  if (!taken) {
    return std::nullopt;
  }
  ChangeOutcome outcome;
  if (*taken) {
    outcome = std::move(**taken);
  } else {
    // Only a fault of the program gets here (a batch does not fail): its text is all there is.
    outcome.first_failure = files::FileErrorText{taken->error().chain_text(), {}, {}};
  }
  queue.last_change_error = outcome.first_failure;
  return outcome;
}

bool ends_administrator_mode(const ChangeOutcome& outcome) {
  if (!outcome.first_failure) {
    return false;
  }
  switch (outcome.first_failure->kind) {
  case files::FileErrorKind::AdminPasswordRejected:
  case files::FileErrorKind::AdminNotPossible:
    return true;
  case files::FileErrorKind::NotAllowed:
  case files::FileErrorKind::NoPermission:
  case files::FileErrorKind::MacPrivacy:
  case files::FileErrorKind::Gone:
  case files::FileErrorKind::Unreachable:
  case files::FileErrorKind::Other:
    return false;
  }
  return false;
}

} // namespace quorvel::desktop
