#include "quorvel/net/server/net_server.h"

#include "quorvel/sys/testing/recorded_commands.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<void> at_once() {
  co_return;
}

// An earlier run's authority whose record was lost with a damaged list is no longer trusted
// once the server serves.
TEST(NetServer, TakesOutWhatAnEarlierRunAddedBeforeItServes) {
  base::testing::TempFolder temp;
  const fs::path state = temp.path() / "state";
  const fs::path folder = temp.path() / "ca" / "quorvel-net";
  fs::create_directories(state);
  fs::create_directories(folder);
  base::testing::write_text(state / "authorities.json", "[{\"serial\"");
  base::testing::write_text(folder / "quorvel-0a1b.crt", "an authority");
  sys::testing::RecordedCommands commands;
  const AuthorityStore authorities{sys::AuthorityFolder{folder, ""}, commands,
                                   sys::RootStore::at(temp.path() / "bundle.pem")};

  asio::io_context io;
  HeldConnections sessions;
  base::StopSource connections(io.get_executor());
  NetServerOptions options{temp.path() / "pipe", {}, state, std::nullopt, {}};
  std::optional<base::Result<void>> ran;
  base::spawn(io.get_executor(), "server",
              run_net_server(options, at_once,
                             NetServerRun{sessions, base::SystemClock::instance(), connections,
                                          nullptr, &authorities}),
              [&ran](base::Result<void> result) { ran = std::move(result); });
  io.run();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran) << ran->error().chain_text();
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists(state / "authorities.json"));
  EXPECT_EQ(commands.command_lines(), std::vector<std::string>{"/usr/sbin/update-ca-certificates"});
}

} // namespace
} // namespace quorvel::net
