/*
 * Runs whole change batches on a single-threaded io_context against an in-memory agent and checks
 * what was sent and what came back. Each test fills an AgentDouble with answers by path, wraps it
 * as the batch's sender, starts the batch on a ChangeQueue and then drives the context until the
 * queue yields an outcome. The double is shared by the sender and the test, so its records stay
 * readable after the batch ends. No change is carried out until the test runs the context, which
 * lets a test look at the queue between start and finish.
 */
#include "quorvel/desktop/files/changes/change_batch.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::change_batch_test {
namespace {

using namespace std::chrono_literals;

// How the double's agent answers one path: after `delay`, done or refused with `code`.
struct Answer {
  // A path with no entry in the double's answers gets these defaults: success after one
  // millisecond.
  std::chrono::milliseconds delay{1};
  std::optional<proto::AgentErrorCode> code;
  std::string message = "refused";
};

// An agent that carries out changes after a delay and records what it was sent.
struct AgentDouble {
  // Keyed by the path that change_path gives for a change, so a move is looked up by its source,
  // such as "/home/a/file0".
  std::map<std::string, Answer> answers;
  std::vector<std::string> sent_paths;
  std::vector<std::optional<std::string>> sent_passwords;
  int under_way = 0;
  // The high-water mark of under_way, which shows how many changes the batch let overlap.
  int most_under_way = 0;
  int cancelled = 0;
};

// Arguments are taken by value because the coroutine's frame has to keep them across the wait.
// Everything is recorded before the timer starts, so sent_paths is in the order the changes were
// started and not the order they finished.
boost::asio::awaitable<base::Result<void>> answer_change(std::shared_ptr<AgentDouble> agent,
                                                         FileChange change,
                                                         std::optional<std::string> password) {
  const std::string path = change_path(change);
  agent->sent_paths.push_back(path);
  agent->sent_passwords.push_back(password);
  // The increment happens inside the comparison, so this change counts itself: with three under
  // way, the fourth raises under_way to 4 and the mark to 4.
  agent->most_under_way = std::max(agent->most_under_way, ++agent->under_way);
  const Answer answer = agent->answers.contains(path) ? agent->answers.at(path) : Answer{};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer.delay);
  // as_tuple returns a cancelled wait as an error code instead of throwing, so the bookkeeping
  // below still runs when the batch is dropped.
  auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Done ahead of the branches so that a cancelled, a refused and a successful change all leave
  // the count.
  --agent->under_way;
  if (waited) {
    ++agent->cancelled;
    co_return base::Error("cancelled", base::ErrorKind::Cancelled);
  }
  if (answer.code) {
    co_return proto::ErrorBody{*answer.code, answer.message}.to_error();
  }
  co_return base::Result<void>();
}

ChangeSender sender_of(const std::shared_ptr<AgentDouble>& agent) {
  // The sender holds its own reference to the agent, so changes under way can use it however long
  // the batch keeps the sender.
  return [agent](FileChange change, std::optional<std::string> password) {
    return answer_change(agent, std::move(change), std::move(password));
  };
}

std::vector<ChangeItem> moves(int count) {
  std::vector<ChangeItem> items;
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("file{}", i);
    items.push_back({name, FileChange{FileChange::Move{"/home/a/" + name, "/home/b/" + name}}});
  }
  return items;
}

std::vector<ChangeItem> deletes(int count) {
  std::vector<ChangeItem> items;
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("file{}", i);
    items.push_back({name, FileChange{FileChange::Delete{"/home/a/" + name}}});
  }
  return items;
}

// Runs `queue`'s batch until its outcome arrives.
std::optional<ChangeOutcome> wait_for_outcome(boost::asio::io_context& io, ChangeQueue& queue) {
  // The limit is real time, because the agent's delays are real timers; a batch that never
  // finishes gives no outcome after ten seconds instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A context that ran out of work stays stopped, and without a restart each later run_for would
    // return at once.
    io.restart();
    io.run_for(5ms);
    if (std::optional<ChangeOutcome> outcome = take_change_outcome(queue)) {
      return outcome;
    }
  }
  return std::nullopt;
}

struct BatchCase {
  std::string what;
  std::vector<ChangeItem> items;
  std::optional<std::string> password;
  std::map<std::string, Answer> answers;
  // Compared in order, so it also fixes which changes start first.
  std::vector<std::string> paths_sent;
  int most_under_way;
  // Item names in batch order, counting the items that were never sent as failed.
  std::vector<std::string> failed;
  // The path the first failure's words name, none without a failure.
  std::optional<std::string> first_failure;
};

TEST(ChangeBatch, RunsFourAtATimeOneAsAdministratorAndStartsNothingAfterAFailure) {
  // Gone from the machine: the words name the path, so the test sees whose words arrived.
  const auto refused = [](int ms) {
    return Answer{std::chrono::milliseconds(ms), proto::AgentErrorCode::NotFound};
  };
  // In the second case the answers arrive at 5 ms (file1), 20 ms (file3), 30 ms (file2) and 40 ms
  // (file0). Only file0 and file2 succeed, so the other eight of the ten names are reported as
  // failed.
  const std::vector<BatchCase> cases = {
      {"an empty batch", {}, std::nullopt, {}, {}, 0, {}, std::nullopt},
      // The second fails first; the third, fourth and first still finish (the fourth with its
      // own failure, whose words are dropped), and the six waiting for a turn are not sent.
      {"ten moves whose second fails",
       moves(10),
       std::nullopt,
       {{"/home/a/file0", {40ms, {}}},
        {"/home/a/file1", refused(5)},
        {"/home/a/file2", {30ms, {}}},
        {"/home/a/file3", refused(20)}},
       {"/home/a/file0", "/home/a/file1", "/home/a/file2", "/home/a/file3"},
       4,
       {"file1", "file3", "file4", "file5", "file6", "file7", "file8", "file9"},
       "/home/a/file1"},
      {"ten moves that all succeed",
       moves(10),
       std::nullopt,
       {},
       {"/home/a/file0", "/home/a/file1", "/home/a/file2", "/home/a/file3", "/home/a/file4",
        "/home/a/file5", "/home/a/file6", "/home/a/file7", "/home/a/file8", "/home/a/file9"},
       4,
       {},
       std::nullopt},
      {"three deletes as the administrator whose first fails",
       deletes(3),
       "secret",
       {{"/home/a/file0", refused(5)}},
       {"/home/a/file0"},
       1,
       {"file0", "file1", "file2"},
       "/home/a/file0"},
      {"three deletes as the administrator whose second fails",
       deletes(3),
       "secret",
       {{"/home/a/file1", refused(5)}},
       {"/home/a/file0", "/home/a/file1"},
       1,
       {"file1", "file2"},
       "/home/a/file1"},
  };
  for (const BatchCase& test : cases) {
    SCOPED_TRACE(test.what);
    boost::asio::io_context io;
    auto agent = std::make_shared<AgentDouble>();
    agent->answers = test.answers;
    ChangeQueue queue;
    start_change_batch(queue, ActionRunner{io.get_executor(), {}},
                       ChangeBatch{"nas", test.password, test.items, sender_of(agent)});
    // The batch counts as running from the start call on, before the context has run at all.
    EXPECT_TRUE(change_running(queue));
    const std::optional<ChangeOutcome> outcome = wait_for_outcome(io, queue);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(change_running(queue));
    EXPECT_EQ(agent->sent_paths, test.paths_sent);
    EXPECT_EQ(agent->most_under_way, test.most_under_way);
    // The password reaches every change that is sent, and a batch without one sends none.
    for (const std::optional<std::string>& password : agent->sent_passwords) {
      EXPECT_EQ(password, test.password);
    }
    EXPECT_EQ(outcome->failed, test.failed);
    // Has to stop the test on a mismatch, since the branch below dereferences the outcome's
    // failure.
    ASSERT_EQ(outcome->first_failure.has_value(), test.first_failure.has_value());
    if (test.first_failure) {
      EXPECT_EQ(*outcome->first_failure,
                (files::FileErrorText{"It is no longer on nas", *test.first_failure,
                                      files::FileErrorKind::Gone}));
      // The page keeps the words until the next batch.
      EXPECT_EQ(queue.last_change_error, outcome->first_failure);
    } else {
      EXPECT_FALSE(queue.last_change_error.has_value());
    }
  }
}

TEST(ChangeBatch, ANewBatchReplacesTheRunningOneWhoseOutcomeNeverArrives) {
  boost::asio::io_context io;
  auto agent = std::make_shared<AgentDouble>();
  // Five seconds is far longer than this test runs the context, so these moves can only end by
  // being cancelled.
  agent->answers = {{"/home/a/file0", {5s, {}}}, {"/home/a/file1", {5s, {}}}};
  ChangeQueue queue;
  // A leftover from an earlier batch, to show that starting a batch clears it before any answer
  // comes.
  queue.last_change_error = files::FileErrorText{"It is no longer on nas", "/home/a/old", {}};
  const ActionRunner runner{io.get_executor(), {}};
  start_change_batch(queue, runner, ChangeBatch{"nas", std::nullopt, moves(2), sender_of(agent)});
  EXPECT_FALSE(queue.last_change_error.has_value());
  io.run_for(20ms);
  // Both moves must be waiting on their timers here, otherwise the count of cancelled changes
  // below would prove nothing.
  ASSERT_EQ(agent->under_way, 2);

  // This path has no prepared answer, so it succeeds after a millisecond and its outcome has no
  // failures, unlike one from the first batch.
  std::vector<ChangeItem> rename = {
      {"notes.txt", FileChange{FileChange::Move{"/home/a/n.txt", "/home/a/notes.txt"}}}};
  start_change_batch(queue, runner,
                     ChangeBatch{"nas", std::nullopt, std::move(rename), sender_of(agent)});
  const std::optional<ChangeOutcome> outcome = wait_for_outcome(io, queue);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->failed.empty());
  // The first batch's two slow moves were cancelled with it, and nothing more arrives.
  EXPECT_EQ(agent->cancelled, 2);
  EXPECT_EQ(agent->under_way, 0);
  // Gives a late outcome of the replaced batch the chance to turn up before the queue is asked
  // again.
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(take_change_outcome(queue).has_value());
}

TEST(ChangeBatch, AnAdministratorRefusalEndsAdministratorMode) {
  struct Case {
    std::optional<proto::AgentErrorCode> code;
    std::string message;
    bool ends;
    // The expected title of the first failure, empty when nothing fails.
    std::string words;
  };
  // The first three codes concern the administrator rights themselves and end the mode.
  // AlreadyExists fails the batch just as well but leaves the mode on, as does a batch without a
  // failure.
  const std::vector<Case> cases = {
      {proto::AgentErrorCode::AdminPassword, "wrong password", true,
       "nas did not accept the administrator password"},
      {proto::AgentErrorCode::AdminUnavailable,
       "Quorvel already has administrator rights on this machine", true,
       "No administrator rights on nas"},
      {proto::AgentErrorCode::Forbidden, "it takes the shell permission", true,
       "You may not be administrator on nas"},
      {proto::AgentErrorCode::AlreadyExists, "exists", false,
       "There is already something with this name"},
      {std::nullopt, "", false, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.words);
    boost::asio::io_context io;
    auto agent = std::make_shared<AgentDouble>();
    if (test.code) {
      // Only the first delete is refused. With a password the changes go one at a time, so this
      // refusal is the first failure and the second delete is not sent.
      agent->answers = {{"/home/a/file0", {1ms, *test.code, test.message}}};
    }
    ChangeQueue queue;
    start_change_batch(queue, ActionRunner{io.get_executor(), {}},
                       ChangeBatch{"nas", "secret", deletes(2), sender_of(agent)});
    const std::optional<ChangeOutcome> outcome = wait_for_outcome(io, queue);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(ends_administrator_mode(*outcome), test.ends);
    EXPECT_EQ(outcome->first_failure ? outcome->first_failure->title : "", test.words);
  }
}

} // namespace
} // namespace quorvel::desktop::change_batch_test
