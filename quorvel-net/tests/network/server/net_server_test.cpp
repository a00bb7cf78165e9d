#include "quorvel/net/network/server/net_server.h"

#include "quorvel/net/testing/fake_net_system.h"

#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With no callers there are no wishes to apply, so doing nothing is enough here.
struct NoChanges final : SystemApplier {
  void apply_system_changes(AdapterRecord&, Holders&, ChangeJournal&, SharedAdapterState&,
                            base::Clock::time_point) override {}
  void remove_adapter_settings(AdapterRecord&, ChangeJournal&) override {}
};

struct NoPumps final : PacketPumps {
  std::unique_ptr<RunningPump> start(std::shared_ptr<SharedAdapterState>,
                                     std::shared_ptr<AdapterHandle>, AdapterGeneration) override {
    // No pump is a sufficient answer while no caller asks for an adapter.
    return nullptr;
  }
};

struct NoPackets final : CallerPackets {
  asio::awaitable<void> deliver(CallerNumber, std::vector<base::Bytes>) override { co_return; }
};

std::unique_ptr<CallerPackets> no_packets(std::shared_ptr<SharedAdapterState>) {
  return std::make_unique<NoPackets>();
}

// Holds the notice by reference, so the notice must outlive the run. The result of the wait is
// dropped because the server expects a plain `awaitable<void>`.
asio::awaitable<void> wait_for(base::Notice& notice) {
  (void)co_await notice.wait();
}

// A stop that has already come: the server does its starting work and goes straight on to its end.
asio::awaitable<void> at_once() {
  co_return;
}

TEST(NetServer, UndoesLeftoversBeforeServingAndEndsWithTheOwnersLastUndo) {
  // Runs once with an undo that works and once with one that fails. Both undos are expected in
  // either case, so a failure at the start must not keep the server from going on; it shows up in
  // the result of the run.
  for (std::optional<std::string> fails :
       {std::optional<std::string>(), std::optional<std::string>("no nft")}) {
    SCOPED_TRACE(fails.value_or("the undo succeeds"));
    base::testing::TempFolder folder;
    const std::filesystem::path state = folder.path() / "state";
    const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
    ChangeJournal left = load_change_journal(state).value();
    // Saved into the state folder, where the server finds these changes as if an earlier run had
    // ended without undoing them.
    left.changes = {Change{Change::Firewall{}}, Change{Change::KillSwitch{{true, {}, {}}}}};
    ASSERT_TRUE(save_change_journal(left));

    testing::FakeNetSystem system;
    system.undo_fails = fails;
    NoChanges applier;
    NoPumps pumps;
    asio::io_context io;
    asio::thread_pool blocking(1);
    OwnerInbox inbox;
    base::StopSource connections(io.get_executor());
    base::Notice stop(io.get_executor());
    // Starts as true, so the test also fails if the server never calls back.
    bool pipe_open_at_first_undo = true;
    // Stays empty until the server ends, which tells an unfinished run from a failed one.
    std::optional<base::Result<void>> ran;
    base::spawn(io.get_executor(), "run",
                run_net_server(
                    {pipe, {}, state, std::nullopt, {}}, [&] { return wait_for(stop); },
                    NetServerRun{inbox, system, applier, pumps, no_packets,
                                 base::SystemClock::instance(), blocking, connections,
                                 [&] {
                                   // An empty call list here would mean that the server called
                                   // back before any undo. Giving the stop from inside the
                                   // callback is what lets `io.run()` return at all.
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
    // The pipe's file must be gone after the run, whether the undo worked or not.
    EXPECT_FALSE(std::filesystem::exists(pipe));
  }
}

// An earlier run's authority whose record was lost with a damaged list is no longer trusted
// once the server serves.
TEST(NetServer, TakesOutWhatAnEarlierRunAddedBeforeItServes) {
  base::testing::TempFolder temp;
  const fs::path state = temp.path() / "state";
  const fs::path folder = temp.path() / "ca" / "quorvel-net";
  fs::create_directories(state);
  fs::create_directories(folder);
  // The JSON breaks off in the middle of an object, so the list cannot tell that the certificate
  // below belongs to an earlier run.
  base::testing::write_text(state / "authorities.json", "[{\"serial\"");
  base::testing::write_text(folder / "quorvel-0a1b.crt", "an authority");
  sys::testing::RecordedCommands commands;
  const AuthorityStore authorities{sys::AuthorityFolder{folder, ""}, commands,
                                   sys::RootStore::at(temp.path() / "bundle.pem")};

  testing::FakeNetSystem system;
  NoChanges applier;
  NoPumps pumps;
  asio::io_context io;
  asio::thread_pool blocking(1);
  OwnerInbox inbox;
  base::StopSource connections(io.get_executor());
  // No caller is allowed by name and no service user is set; only the state folder and the pipe's
  // path matter to this test.
  NetServerOptions options{temp.path() / "pipe", {}, state, std::nullopt, {}};
  std::optional<base::Result<void>> ran;
  base::spawn(io.get_executor(), "server",
              run_net_server(options, at_once,
                             NetServerRun{inbox, system, applier, pumps, no_packets,
                                          base::SystemClock::instance(), blocking, connections,
                                          nullptr, &authorities}),
              [&ran](base::Result<void> result) { ran = std::move(result); });
  io.run();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran) << ran->error().chain_text();
  // The certificate goes although no record names it, the damaged list goes with it, and the
  // system's certificate bundle is rebuilt by exactly one command.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists(state / "authorities.json"));
  EXPECT_EQ(commands.command_lines(), std::vector<std::string>{"/usr/sbin/update-ca-certificates"});
}

} // namespace
} // namespace quorvel::net
