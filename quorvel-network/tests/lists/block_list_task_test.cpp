// The block-list task with a state folder: saved files named by the address's hash, used at
// start, a fresh one without asking for a download, nothing downloaded while the servers do not
// answer, files of dropped lists deleted; and downloads from an HTTPS server on loopback: what
// a response must be to be used, and the pauses between passes on the manual clock.

#include "quorvel/network/lists/block_list_task.h"

#include "../https_test_server.h"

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
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the block-list task from the test's own thread: a wish names the lists and says whether
// the servers answer, and the tests then look at the set of blocked names, the recorded problems,
// the hosts looked up, the requests served and the saved files. The pauses between passes run on a
// manual clock, while sockets and the event loop use real time. Each fixture test ends by closing
// the wish and running the loop again, so that the task can finish while the objects it points to
// still exist.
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
  // A stray partial file beside the kept list: the clean-up has to remove it even though the list
  // next to it stays wanted.
  std::ofstream(folder / "left-over.part") << "x";
  remove_stale_block_list_files(folder, {std::string(ADS)});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(folder / "left-over.part"));
  remove_stale_block_list_files(folder, {});
  EXPECT_FALSE(fs::exists(path));
}

// Member order matters here. set_, wish_ and hosts_asked_ are destroyed before io_, so a task
// still suspended in the context would outlast the set it points to; hence the close and settle at
// the end of each test.
class BlockListTaskTest : public ::testing::Test {
protected:
  // Runs the task; with `hosts_found`, "lists.example" is the server of the test, otherwise
  // no host is found.
  void start(BlockListWish wish, std::optional<fs::path> folder, bool hosts_found = false) {
    // Set before the task is spawned, so its first look finds this wish and not the default one.
    wish_->set(std::move(wish));
    BlockListTaskInputs inputs{
        std::move(folder),
        &set_,
        wish_,
        [this, hosts_found](
            std::string host) -> asio::awaitable<base::Result<std::vector<base::SocketAddress>>> {
          // Noted before the outcome is chosen, so failed lookups count too and an empty
          // hosts_asked_ means that no lookup was tried.
          hosts_asked_.push_back(host);
          if (!hosts_found) {
            co_return std::unexpected(base::Error("its web server was not found"));
          }
          co_return std::vector<base::SocketAddress>{server_.address()};
        },
        authority_.client_settings(),
        &pool_,
        &clock_};
    // Detached, so nothing reports the task's end, not even an exception; tests see it only
    // through its effects.
    asio::co_spawn(io_, run_block_list_task(std::move(inputs)), asio::detached);
    settle();
  }
  void settle() {
    // Up to 200 slices of 5 ms, about one second of real time. The full wait gives an unwanted
    // download the chance to show itself; clock_ does not move meanwhile.
    for (int i = 0; i < 200; ++i) {
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this.
      io_.restart();
      io_.run_for(5ms);
    }
  }
  // Runs the loop until `done` holds, for 30 s at most.
  void settle_until(const std::function<bool()>& done) {
    // Real time, because clock_ stands still unless a test advances it.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io_.restart();
      io_.run_for(5ms);
    }
    // A fatal failure leaves only this helper; the calling test goes on to its next line.
    ASSERT_TRUE(done());
  }
  void save(std::string_view address, std::string_view text, fs::file_time_type written) {
    const fs::path folder = temp_.path() / "block-lists";
    const fs::path path = block_list_file_path(folder, address);
    ASSERT_TRUE(save_block_list_file(folder, path, text));
    // Writing the file sets its time to now, so the wanted age has to be put on afterwards.
    fs::last_write_time(path, written);
  }
  // The list's address on the server of the test.
  std::string served(std::string_view path) const {
    return "https://lists.example:" + std::to_string(server_.address().port) + std::string(path);
  }
  std::optional<std::string> respond(const testing::HttpsTestRequest& request) const {
    // Takes the path out of the request line, counting on the four characters "GET ". For "GET
    // /ads.txt HTTP/1.1" the next space is at 12, so 8 characters from index 4 give "/ads.txt".
    const std::string path = request.head.substr(4, request.head.find(' ', 4) - 4);
    auto found = responses_.find(path);
    // A path without an entry gets a 404, so clearing responses_ is enough to make later downloads
    // fail.
    return found == responses_.end() ? testing::http_response("404 Not Found", "text/plain", "")
                                     : found->second;
  }

  base::testing::TempFolder temp_;
  base::ManualClock clock_;
  asio::thread_pool pool_{1};
  asio::io_context io_;
  testing::HttpsTestAuthority authority_;
  // The response to each path.
  std::map<std::string, std::string> responses_;
  // Declared after io_, authority_ and responses_, since its construction uses the first two and
  // its handler reads the third.
  testing::HttpsTestServer server_{io_, authority_.server_context(), [this](const auto& request) {
                                     return respond(request);
                                   }};
  BlockListSet set_;
  std::shared_ptr<base::WatchValue<BlockListWish>> wish_ =
      std::make_shared<base::WatchValue<BlockListWish>>();
  std::vector<std::string> hosts_asked_;
};

TEST_F(BlockListTaskTest, UsesAFreshSavedListWithoutDownloadingIt) {
  // 23 hours counts as fresh and the 25 hours of the next test as old.
  save(ADS, "ads.example\n", fs::file_time_type::clock::now() - 23h);
  start({{std::string(ADS)}, true}, temp_.path());
  EXPECT_TRUE(set_.name_is_blocked("www.ads.example"));
  EXPECT_TRUE(hosts_asked_.empty());
  wish_->close();
  settle();
}

TEST_F(BlockListTaskTest, UsesAnOldSavedListAndDownloadsOnlyWhileTheServersAnswer) {
  save(ADS, "ads.example\n", fs::file_time_type::clock::now() - 25h);
  // Written just now, so its deletion below comes from its address missing in the wish, not from
  // its age.
  save("https://lists.example/dropped.txt", "dropped.example\n", fs::file_time_type::clock::now());
  start({{std::string(ADS)}, false}, temp_.path());
  EXPECT_TRUE(set_.name_is_blocked("ads.example"));
  EXPECT_TRUE(hosts_asked_.empty());
  EXPECT_FALSE(fs::exists(
      block_list_file_path(temp_.path() / "block-lists", "https://lists.example/dropped.txt")));
  // The servers answer: the download starts at once; its failure keeps the names and is noted.
  wish_->set({{std::string(ADS)}, true});
  settle();
  // Exactly one lookup: after the failure the next try waits on the manual clock, which stands
  // still.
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

TEST_F(BlockListTaskTest, UsesOnlyASuccessfulResponseOfAtMostSixteenMebibytes) {
  // A comment line fills the body up to `size` bytes.
  auto list_of = [](std::string_view name, std::size_t size) {
    // The name's line and the "#" come first, then filler, then one byte for the last newline: for
    // "limit.example" 15 + 16777200 + 1 = 16777216. A size smaller than the name plus three would
    // wrap the unsigned subtraction.
    std::string text = std::string(name) + "\n#";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  const std::string good = "0.0.0.0 a.example b.example\n||track.example^\n";
  responses_ = {
      {"/good.txt", testing::http_response("200 OK", "text/plain", good)},
      {"/gone.txt", testing::http_response("404 Not Found", "text/plain", "ads.example\n")},
      {"/moved.txt", testing::http_response("301 Moved Permanently", "text/plain", "",
                                            "Location: " + served("/good.txt") + "\r\n")},
      {"/limit.txt",
       testing::http_response("200 OK", "text/plain", list_of("limit.example", 16'777'216))},
      {"/over.txt",
       testing::http_response("200 OK", "text/plain", list_of("over.example", 16'777'217))},
      {"/empty.txt", testing::http_response("200 OK", "text/plain", "# nothing here\n")},
  };
  std::vector<std::string> lists;
  for (const char* path :
       {"/good.txt", "/gone.txt", "/moved.txt", "/limit.txt", "/over.txt", "/empty.txt"}) {
    lists.push_back(served(path));
  }
  start({lists, true}, temp_.path(), true);
  // Gone, moved, over and empty are the four that fail; their problems are expected below in the
  // order of the lists.
  settle_until([&] { return set_.status().problems.size() == 4; });

  EXPECT_TRUE(set_.name_is_blocked("a.example"));
  EXPECT_TRUE(set_.name_is_blocked("sub.track.example"));
  EXPECT_TRUE(set_.name_is_blocked("limit.example"));
  EXPECT_FALSE(set_.name_is_blocked("over.example"));
  // The 404 carried a valid name in its body, so a count of zero shows that the body of an error
  // response is not used.
  EXPECT_EQ(set_.names_of(served("/gone.txt")), 0u);
  const std::string port = std::to_string(server_.address().port);
  EXPECT_EQ(set_.status().problems,
            (std::vector<std::string>{
                "The block list https://lists.example:" + port +
                    "/gone.txt could not be fetched: the server sends 404 Not Found instead.",
                "The block list https://lists.example:" + port +
                    "/moved.txt could not be fetched: the server sends 301 Moved Permanently "
                    "instead.",
                "The block list https://lists.example:" + port +
                    "/over.txt could not be fetched: more than 16777216 bytes.",
                "The block list https://lists.example:" + port +
                    "/empty.txt could not be fetched: there are no names in it.",
            }));
  // The redirect was not followed: each list was asked for once.
  EXPECT_EQ(server_.requests.size(), lists.size());
  // The lists in use are saved as downloaded; the others are not.
  const fs::path folder = temp_.path() / "block-lists";
  // Binary, so that line ends are compared as they were sent.
  std::ifstream saved(block_list_file_path(folder, served("/good.txt")), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), good);
  EXPECT_TRUE(fs::exists(block_list_file_path(folder, served("/limit.txt"))));
  EXPECT_FALSE(fs::exists(block_list_file_path(folder, served("/over.txt"))));
  EXPECT_NE(server_.requests[0].head.find("\r\nUser-Agent: quorvel\r\n"), std::string::npos);
  wish_->close();
  settle();
}

TEST_F(BlockListTaskTest, DownloadsAgainAnHourAfterAGoodPassAndTenMinutesAfterAFailedOne) {
  responses_ = {{"/ads.txt", testing::http_response("200 OK", "text/plain", "ads.example\n")}};
  // Without a state folder every pass downloads.
  start({{served("/ads.txt")}, true}, std::nullopt, true);
  settle_until([&] { return server_.requests.size() == 1; });
  EXPECT_TRUE(set_.name_is_blocked("ads.example"));
  // One second short of the hour: 3599 s must bring no request, and the one second added later
  // completes 3600 s.
  clock_.advance(3599s);
  settle();
  EXPECT_EQ(server_.requests.size(), 1u);
  // Emptied before the clock reaches the hour, so that the second pass meets a 404.
  responses_.clear();
  clock_.advance(1s);
  settle_until([&] { return server_.requests.size() == 2; });
  // A counted request does not yet show that the task has handled the response. Waiting for the
  // problem makes sure the failure is noted before the clock moves on towards the ten minutes.
  settle_until([&] { return set_.status().problems.size() == 1; });
  // The names of the last good download stay in use.
  EXPECT_TRUE(set_.name_is_blocked("ads.example"));
  // The same check for the shorter pause: nothing at 599 s, a third request at 600 s.
  clock_.advance(599s);
  settle();
  EXPECT_EQ(server_.requests.size(), 2u);
  clock_.advance(1s);
  settle_until([&] { return server_.requests.size() == 3; });
  wish_->close();
  settle();
}

} // namespace
} // namespace quorvel::network
