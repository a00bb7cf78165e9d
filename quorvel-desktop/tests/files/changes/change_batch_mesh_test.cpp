// Change batches over a real connection to a test agent on loopback: the app's sender puts each
// change on the wire as the agent reads it, plainly or inside `Admin`, and the agent's refusals
// come back in the words of the page.

#include "quorvel/desktop/files/changes/change_batch.h"

#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "../../agent_double_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using proto::AgentReply;

// What the agent saw of the app: the commands in the order they came.
struct AgentSide {
  std::vector<proto::AgentCommand> requests;
  int under_way = 0;
  int most_under_way = 0;
};

// A change of the source path ".../file1" is not found at once; `Admin` is refused as by an agent
// that has the rights already; every other change is done.
asio::awaitable<void> serve_change(mesh::testing::AgentCall call, std::shared_ptr<AgentSide> side) {
  side->requests.push_back(call.request.request);
  side->most_under_way = std::max(side->most_under_way, ++side->under_way);
  const auto* change = std::get_if<proto::AgentCommand::Change>(&call.request.request.value);
  AgentReply reply{proto::ErrorBody{proto::AgentErrorCode::AdminUnavailable,
                                    "Quorvel already has administrator rights on this machine"}};
  if (change != nullptr) {
    const std::string& path = change_path(*change);
    if (path.ends_with("/file1")) {
      reply = AgentReply{proto::ErrorBody{proto::AgentErrorCode::NotFound, "not found"}};
    } else {
      // The others take a moment, so that the failure comes while they are under way.
      asio::steady_timer moment(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      (void)co_await moment.async_wait(asio::as_tuple(asio::use_awaitable));
      reply = AgentReply{AgentReply::Changed{path}};
    }
  }
  (void)co_await mesh::testing::answer_and_finish(call.stream, reply);
  --side->under_way;
}

class ChangeBatchOverTheMesh : public testing::AgentDoubleTest {
protected:
  ChangeBatchOverTheMesh() {
    start_agent([side = side_](mesh::testing::AgentCall call) {
      return serve_change(std::move(call), side);
    });
  }

  ChangeOutcome run_batch(std::optional<std::string> password, std::vector<ChangeItem> items) {
    ChangeBatch batch{"nas", std::move(password), std::move(items),
                      agent_change_sender(mesh::AgentTarget{CHANGE_CONNECT_TIMEOUT, node_,
                                                            device_key_, agent_->id()})};
    std::optional<ChangeOutcome> outcome =
        transport::testing::run(io_, run_change_batch(std::move(batch)));
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : ChangeOutcome{};
  }

  std::shared_ptr<AgentSide> side_ = std::make_shared<AgentSide>();
};

std::vector<ChangeItem> moves(int count) {
  std::vector<ChangeItem> items;
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("file{}", i);
    items.push_back({name, FileChange{FileChange::Move{"/srv/" + name, "/srv/old/" + name}}});
  }
  return items;
}

TEST_F(ChangeBatchOverTheMesh, TenMovesWhoseSecondFailsStopStartingAndNameWhatWasNotDone) {
  const ChangeOutcome outcome = run_batch(std::nullopt, moves(10));
  // The first four of the batch went out, and none after the failure: what was not sent is not
  // done. Four streams at once may reach the agent in any order.
  EXPECT_EQ(side_->requests.size(), 4u);
  EXPECT_LE(side_->most_under_way, 4);
  std::vector<std::string> sent;
  for (const proto::AgentCommand& request : side_->requests) {
    const auto* change = std::get_if<proto::AgentCommand::Change>(&request.value);
    ASSERT_NE(change, nullptr);
    sent.push_back(change_path(*change));
  }
  std::ranges::sort(sent);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"/srv/file0", "/srv/file1", "/srv/file2", "/srv/file3"}));
  ASSERT_TRUE(outcome.first_failure);
  EXPECT_EQ(*outcome.first_failure, (files::FileErrorText{"It is no longer on nas", "/srv/file1",
                                                          files::FileErrorKind::Gone}));
  std::vector<std::string> not_done;
  for (std::size_t i = side_->requests.size(); i < 10; ++i) {
    not_done.push_back(fmt::format("file{}", i));
  }
  not_done.insert(not_done.begin(), "file1");
  EXPECT_EQ(outcome.failed, not_done);
}

TEST_F(ChangeBatchOverTheMesh, AnAdministratorBatchSendsOneAdminRequestAndItsRefusalEndsTheMode) {
  const ChangeOutcome outcome = run_batch("secret", moves(3));
  ASSERT_EQ(side_->requests.size(), 1u);
  const auto* admin = std::get_if<proto::AgentCommand::Admin>(&side_->requests[0].value);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->password, "secret");
  EXPECT_EQ(admin->request, (proto::AdminFileRequest{moves(1)[0].change}));
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"file0", "file1", "file2"}));
  ASSERT_TRUE(outcome.first_failure);
  EXPECT_EQ(outcome.first_failure->title, "No administrator rights on nas");
  EXPECT_EQ(outcome.first_failure->detail,
            "Quorvel already has administrator rights on this machine.");
  EXPECT_TRUE(ends_administrator_mode(outcome));
}

} // namespace
} // namespace quorvel::desktop
