#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::sys {
namespace {
namespace asio = boost::asio;
using base::Result;

TEST(PipePath, EachScopeHasItsFolder) {
  PipeFolders folders{"/run/user/1000/quorvel", "/run/quorvel", "/run/quorvel/protected"};
  EXPECT_EQ(pipe_path({PipeScope::User, "quorvel-app-1"}, folders),
            "/run/user/1000/quorvel/quorvel-app-1");
  EXPECT_EQ(pipe_path({PipeScope::System, "quorvel-network"}, folders),
            "/run/quorvel/quorvel-network");
  EXPECT_EQ(pipe_path({PipeScope::Administrators, "quorvel-net"}, folders),
            "/run/quorvel/protected/quorvel-net");
}

TEST(LocalPipe, ClientAndServerTalkAndTheServerKnowsTheCaller) {
  base::testing::TempFolder folder;
  asio::io_context io;
  auto listener = PipeListener::bind(io.get_executor(), folder.path() / "protected" / "quorvel-net",
                                     PipeAccess::Owner);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  struct stat info{};
  ASSERT_EQ(::stat((folder.path() / "protected").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::optional<Result<std::string>> served;
  std::optional<Result<std::string>> answered;
  auto server = [&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await listener->accept();
    if (!stream) {
      co_return stream.error();
    }
    auto peer = peer_credentials(*stream);
    if (!peer) {
      co_return peer.error();
    }
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->pid, ::getpid());
    std::string request(4, '\0');
    co_await asio::async_read(*stream, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_write(*stream, asio::buffer(std::string_view("pong")),
                               asio::use_awaitable);
    co_return request;
  };
  auto client = [&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await connect_pipe(listener->path());
    if (!stream) {
      co_return stream.error();
    }
    co_await asio::async_write(*stream, asio::buffer(std::string_view("ping")),
                               asio::use_awaitable);
    std::string reply(4, '\0');
    co_await asio::async_read(*stream, asio::buffer(reply), asio::use_awaitable);
    co_return reply;
  };
  base::spawn(io.get_executor(), "server", server(), [&](auto r) { served = std::move(r); });
  base::spawn(io.get_executor(), "client", client(), [&](auto r) { answered = std::move(r); });
  io.run();
  ASSERT_TRUE(served && *served) << served->error().chain_text();
  ASSERT_TRUE(answered && *answered) << answered->error().chain_text();
  EXPECT_EQ(**served, "ping");
  EXPECT_EQ(**answered, "pong");
}

TEST(LocalPipe, ConnectingWithoutAServerFailsAtOnce) {
  base::testing::TempFolder folder;
  asio::io_context io;
  std::optional<Result<LocalStream>> connected;
  base::spawn(io.get_executor(), "client", connect_pipe(folder.path() / "quorvel-network"),
              [&](auto r) { connected = std::move(r); });
  io.run();
  ASSERT_TRUE(connected);
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().kind(), base::ErrorKind::NotFound);
}

TEST(LocalPipe, AStaleSocketOfACrashedServerIsReplaced) {
  base::testing::TempFolder folder;
  asio::io_context io;
  std::filesystem::path path = folder.path() / "quorvel-network";
  {
    // Closing the acceptor without the listener's cleanup leaves the file, as a crash does.
    asio::local::stream_protocol::acceptor stale(io, path.string());
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto listener = PipeListener::bind(io.get_executor(), path, PipeAccess::Everyone);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

} // namespace
} // namespace quorvel::sys
