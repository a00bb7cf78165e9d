#include "quorvel/net/server/net_server.h"

#include "../fake_net_system.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct NoChanges final : SystemApplier {
  void apply_system_changes(AdapterRecord&, Holders&, ChangeJournal&, SharedAdapterState&,
                            base::Clock::time_point) override {}
  void remove_adapter_settings(AdapterRecord&, ChangeJournal&) override {}
};

struct NoPumps final : PacketPumps {
  std::unique_ptr<RunningPump> start(std::shared_ptr<AdapterHandle>, AdapterGeneration) override {
    return nullptr;
  }
};

struct NoPackets final : CallerPackets {
  asio::awaitable<void> deliver(CallerNumber, base::Bytes) override { co_return; }
};

asio::awaitable<void> wait_for(base::Notice& notice) {
  (void)co_await notice.wait();
}

TEST(NetServer, UndoesLeftoversBeforeServingAndEndsWithTheOwnersLastUndo) {
  for (std::optional<std::string> fails :
       {std::optional<std::string>(), std::optional<std::string>("no nft")}) {
    SCOPED_TRACE(fails.value_or("the undo succeeds"));
    base::testing::TempFolder folder;
    const std::filesystem::path state = folder.path() / "state";
    const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
    ChangeJournal left = load_change_journal(state).value();
    left.changes = {Change{Change::Firewall{}}, Change{Change::KillSwitch{{true, {}, {}}}}};
    ASSERT_TRUE(save_change_journal(left));

    testing::FakeNetSystem system;
    system.undo_fails = fails;
    NoChanges applier;
    NoPumps pumps;
    NoPackets packets;
    asio::io_context io;
    asio::thread_pool blocking(1);
    OwnerInbox inbox;
    base::StopSource connections(io.get_executor());
    base::Notice stop(io.get_executor());
    bool pipe_open_at_first_undo = true;
    std::optional<base::Result<void>> ran;
    base::spawn(io.get_executor(), "run",
                run_net_server(
                    {pipe, {}, state, std::nullopt, {}}, [&] { return wait_for(stop); },
                    NetServerRun{inbox, system, applier, pumps, packets,
                                 base::SystemClock::instance(), blocking, connections,
                                 [&] {
                                   pipe_open_at_first_undo = system.calls.empty();
                                   stop.give();
                                 }}),
                [&](base::Result<void> result) { ran = std::move(result); });
    io.run();

    ASSERT_TRUE(ran);
    // Once at the start, with the pipe still closed, and once by the owner at its stop, both
    // keeping the kill switch.
    EXPECT_FALSE(pipe_open_at_first_undo);
    EXPECT_EQ(system.calls, (std::vector<std::string>{"undo", "undo"}));
    if (fails) {
      ASSERT_FALSE(*ran);
      EXPECT_EQ(ran->error().chain_text(), *fails);
    } else {
      EXPECT_TRUE(*ran) << ran->error().chain_text();
    }
    EXPECT_FALSE(std::filesystem::exists(pipe));
  }
}

} // namespace
} // namespace quorvel::net
