// The block-list task with a state folder and no way to the internet: saved files named by the
// address's hash, used at start, a fresh one without asking for a download, nothing downloaded
// while the servers do not answer, files of dropped lists deleted.

#include "quorvel/network/lists/block_list_task.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view ADS = "https://lists.example/ads.txt";

TEST(BlockListFiles, AreNamedByTheHashOfTheAddressAndWrittenWhole) {
  base::testing::TempFolder temp;
  const fs::path folder = temp.path() / "block-lists";
  const fs::path path = block_list_file_path(folder, ADS);
  // b3sum of the address, first 32 hex digits.
  EXPECT_EQ(path.filename(), "773d3d08a1cfec23b8107b4b48567210.txt");
  ASSERT_TRUE(save_block_list_file(folder, path, "ads.example\n"));
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ads.example");
  std::ofstream(folder / "left-over.part") << "x";
  remove_stale_block_list_files(folder, {std::string(ADS)});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder / "left-over.part"));
  remove_stale_block_list_files(folder, {});
  EXPECT_FALSE(fs::exists(path));
}

class BlockListTaskTest : public ::testing::Test {
protected:
  void start(BlockListWish wish) {
    wish_->set(std::move(wish));
    BlockListTaskInputs inputs{
        temp_.path(),
        &set_,
        wish_,
        [this](
            std::string host) -> asio::awaitable<base::Result<std::vector<base::SocketAddress>>> {
          hosts_asked_.push_back(host);
          co_return std::unexpected(base::Error("its web server was not found"));
        },
        &pool_,
        &clock_};
    asio::co_spawn(io_, run_block_list_task(std::move(inputs)), asio::detached);
    settle();
  }
  void settle() {
    for (int i = 0; i < 200; ++i) {
      io_.restart();
      io_.run_for(5ms);
    }
  }
  void save(std::string_view address, std::string_view text, fs::file_time_type written) {
    const fs::path folder = temp_.path() / "block-lists";
    const fs::path path = block_list_file_path(folder, address);
    ASSERT_TRUE(save_block_list_file(folder, path, text));
    fs::last_write_time(path, written);
  }

  base::testing::TempFolder temp_;
  base::ManualClock clock_;
  asio::thread_pool pool_{1};
  asio::io_context io_;
  BlockListSet set_;
  std::shared_ptr<base::WatchValue<BlockListWish>> wish_ =
      std::make_shared<base::WatchValue<BlockListWish>>();
  std::vector<std::string> hosts_asked_;
};

TEST_F(BlockListTaskTest, UsesAFreshSavedListWithoutDownloadingIt) {
  save(ADS, "ads.example\n", fs::file_time_type::clock::now() - 23h);
  start({{std::string(ADS)}, true});
  EXPECT_TRUE(set_.name_is_blocked("www.ads.example"));
  EXPECT_TRUE(hosts_asked_.empty());
  wish_->close();
  settle();
}

TEST_F(BlockListTaskTest, UsesAnOldSavedListAndDownloadsOnlyWhileTheServersAnswer) {
  save(ADS, "ads.example\n", fs::file_time_type::clock::now() - 25h);
  save("https://lists.example/dropped.txt", "dropped.example\n", fs::file_time_type::clock::now());
  start({{std::string(ADS)}, false});
  EXPECT_TRUE(set_.name_is_blocked("ads.example"));
  EXPECT_TRUE(hosts_asked_.empty());
  EXPECT_FALSE(fs::exists(
      block_list_file_path(temp_.path() / "block-lists", "https://lists.example/dropped.txt")));
  // The servers answer: the download starts at once; its failure keeps the names and is noted.
  wish_->set({{std::string(ADS)}, true});
  settle();
  EXPECT_EQ(hosts_asked_, std::vector<std::string>{"lists.example"});
  EXPECT_TRUE(set_.name_is_blocked("ads.example"));
  const BlockListStatus status = set_.status();
  ASSERT_EQ(status.problems.size(), 1u);
  EXPECT_EQ(status.problems[0],
            "The block list https://lists.example/ads.txt could not be fetched: "
            "its web server was not found.");
  wish_->close();
  settle();
}

} // namespace
} // namespace quorvel::network
