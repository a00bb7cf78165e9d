/*
 * Exercises local pipes over Unix sockets: the path for each scope, binding a listener with the
 * right folder and file modes, connecting to it, and the refusals on both sides. Tests that
 * connect hand a coroutine to base::spawn, whose callback stores the outcome in an optional, then
 * run the io_context on the test's own thread and look at the outcome afterwards. Binding needs no
 * such run and reports its result directly. The parts that give folders to other accounts need
 * root and are skipped without it.
 */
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
  // The folders stand in the order user, system, administrators, as the expected paths below show.
  PipeFolders folders{"/run/user/1000/quorvel", "/run/quorvel", "/run/quorvel/protected"};
  EXPECT_EQ(pipe_path({PipeScope::User, "quorvel-app-1"}, folders),
            "/run/user/1000/quorvel/quorvel-app-1");
  EXPECT_EQ(pipe_path({PipeScope::System, "quorvel-network"}, folders),
            "/run/quorvel/quorvel-network");
  EXPECT_EQ(pipe_path({PipeScope::Administrators, "quorvel-net"}, folders),
            "/run/quorvel/protected/quorvel-net");
}

// A protected folder that is a link, or another account's, would hand the pipe or root's rights
// to whoever made it: both are refused and left as they were.
TEST(LocalPipe, AProtectedFolderThatIsALinkOrAnotherAccountsIsRefused) {
  base::testing::TempFolder folder;
  asio::io_context io;
  const std::filesystem::path target = folder.path() / "elsewhere";
  std::filesystem::create_directories(target);
  ::chmod(target.c_str(), 0755);
  std::filesystem::create_directories(folder.path() / "link");
  std::filesystem::create_symlink(target, folder.path() / "link" / "protected");
  // The link is the folder right above the socket, so a bind that merely opened the path would
  // pass through it into `target`.
  auto linked = PipeListener::bind(
      io.get_executor(), folder.path() / "link" / "protected" / "quorvel-net", PipeAccess::Owner);
  EXPECT_FALSE(linked);
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(target / "quorvel-net"));

  // The skip comes after the link case, so that part is checked for ordinary accounts too.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another account needs root";
  }
  const std::filesystem::path theirs = folder.path() / "theirs" / "protected";
  std::filesystem::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto refused = PipeListener::bind(io.get_executor(), theirs / "quorvel-net", PipeAccess::Owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), theirs.string() + " belongs to the account 65534");
  ASSERT_EQ(::stat(theirs.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

TEST(LocalPipe, ClientAndServerTalkAndTheServerKnowsTheCaller) {
  base::testing::TempFolder folder;
  asio::io_context io;
  // The `protected` folder does not exist yet: the bind has to make it, with the mode and owner
  // checked next.
  auto listener = PipeListener::bind(io.get_executor(), folder.path() / "protected" / "quorvel-net",
                                     PipeAccess::Owner);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  struct stat info{};
  ASSERT_EQ(::stat((folder.path() / "protected").c_str(), &info), 0);
  // 0711 lets other accounts pass through the folder to a name they know, but not list what it
  // holds.
  EXPECT_EQ(info.st_mode & 0777, 0711u);
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
  }

  // The optional tells whether the coroutine finished at all, the Result inside it how it ended.
  std::optional<Result<std::string>> served;
  std::optional<Result<std::string>> answered;
  // Both closures stay named locals because a lambda's coroutine reaches its captures through the
  // closure object, which therefore has to live until io.run() returns.
  auto server = [&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await listener->accept();
    if (!stream) {
      co_return stream.error();
    }
    auto peer = peer_credentials(*stream);
    if (!peer) {
      co_return peer.error();
    }
    // Client and server share this process, so the credentials reported for the peer must be the
    // test's own.
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->pid, ::getpid());
    // async_read completes only when its buffer is full, so the buffer has exactly the four bytes
    // of "ping"; the client does the same for "pong".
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
  // Returns once both coroutines have ended and no work is left, so both optionals can be examined
  // after it.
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
  // The folder exists but has no such entry, so this is the missing name, not a socket file that
  // nobody serves.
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
  // Only a server that may take the name over replaces it.
  auto kept = PipeListener::bind(io.get_executor(), path, PipeAccess::Everyone, StalePipe::Keep);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), base::ErrorKind::AlreadyExists);
  // A live server gives the same AlreadyExists kind; only the root cause tells the two cases
  // apart.
  EXPECT_EQ(kept.error().root_cause(), "a pipe that nobody serves has this name");
  // With the last argument left out, the same call takes the stale name over.
  auto listener = PipeListener::bind(io.get_executor(), path, PipeAccess::Everyone);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Connecting to a Unix socket on Linux needs write permission on its file, hence 0666 for a pipe
  // open to everyone.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST(LocalPipe, ASocketThatStillAnswersKeepsItsServer) {
  base::testing::TempFolder folder;
  asio::io_context io;
  std::filesystem::path path = folder.path() / "protected" / "quorvel-net";
  auto first = PipeListener::bind(io.get_executor(), path, PipeAccess::Everyone);
  ASSERT_TRUE(first) << first.error().chain_text();
  // This call would be allowed to replace a stale socket, as the test above shows, so what stops
  // it is that `first` is still listening.
  auto second = PipeListener::bind(io.get_executor(), path, PipeAccess::Everyone);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), base::ErrorKind::AlreadyExists);
  EXPECT_EQ(second.error().root_cause(), "another program serves this pipe");
  // The first server still serves its name.
  std::optional<Result<LocalStream>> connected;
  // Nobody calls accept here: the kernel completes the connection from the listening socket's
  // backlog.
  base::spawn(io.get_executor(), "client", connect_pipe(path),
              [&](auto r) { connected = std::move(r); });
  io.run();
  ASSERT_TRUE(connected && *connected) << connected->error().chain_text();
}

TEST(LocalPipe, APathTooLongForASocketIsRefusedAndOneThatJustFitsIsServed) {
  base::testing::TempFolder folder;
  asio::io_context io;
  // A socket's address holds 107 bytes of path and its closing NUL.
  const auto path_of_size = [&](std::size_t size) {
    // Pads with x up to the whole path's length in bytes, the base included: a base of 20 bytes
    // gets 87 more for a size of 107.
    const std::string base = (folder.path() / "p").string();
    return std::filesystem::path(base + std::string(size - base.size(), 'x'));
  };
  // The padding is an unsigned subtraction that would wrap if the base were longer than the size;
  // the 2 stands for the "/p" added to the folder.
  ASSERT_LT(folder.path().string().size() + 2, std::size_t{107});
  const std::filesystem::path fits = path_of_size(107);
  auto served = PipeListener::bind(io.get_executor(), fits, PipeAccess::Owner);
  ASSERT_TRUE(served) << served.error().chain_text();

  // Both paths agree in their first 107 bytes, so a path silently cut to fit would name the socket
  // served at `fits`. The refusals here and for the client below show that no cutting takes place.
  const std::filesystem::path too_long = path_of_size(108);
  auto refused = PipeListener::bind(io.get_executor(), too_long, PipeAccess::Owner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().root_cause(), PIPE_PATH_TOO_LONG);
  EXPECT_FALSE(std::filesystem::exists(too_long));

  std::optional<Result<LocalStream>> reached;
  std::optional<Result<LocalStream>> unreachable;
  base::spawn(io.get_executor(), "fits", connect_pipe(fits),
              [&](auto r) { reached = std::move(r); });
  base::spawn(io.get_executor(), "too long", connect_pipe(too_long),
              [&](auto r) { unreachable = std::move(r); });
  // The time limit keeps a connection that never completes from hanging the test; the optionals
  // then show which one is missing.
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(reached && *reached) << reached->error().chain_text();
  ASSERT_TRUE(unreachable);
  ASSERT_FALSE(*unreachable);
  EXPECT_EQ(unreachable->error().kind(), base::ErrorKind::InvalidInput);
  EXPECT_EQ(unreachable->error().root_cause(), PIPE_PATH_TOO_LONG);
}

TEST(PipeFolderFor, BelongsToTheServingAccountAndFollowsNoLink) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another account needs root";
  }
  base::testing::TempFolder folder;
  // Neither `quorvel` nor `network` exists yet, so the parent has to be made as well.
  const std::filesystem::path made = folder.path() / "quorvel" / "network";
  ASSERT_TRUE(make_pipe_folder_for(made, 4321));
  struct stat info{};
  // lstat does not follow links, so a link in the folder's place would fail the directory check.
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // Again, over a folder that exists with other rights.
  ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
  // A second call must hand the existing folder to the new owner and bring its mode back from
  // 0777.
  ASSERT_TRUE(make_pipe_folder_for(made, 4322));
  ASSERT_EQ(::lstat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4322u);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  const std::filesystem::path target = folder.path() / "elsewhere";
  std::filesystem::create_directory(target);
  const std::filesystem::path link = folder.path() / "quorvel" / "linked";
  std::filesystem::create_directory_symlink(target, link);
  EXPECT_FALSE(make_pipe_folder_for(link, 4321));
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The target was made by root, so its owner is still 0 unless the call went through the link.
  EXPECT_EQ(info.st_uid, 0u);
}

} // namespace
} // namespace quorvel::sys
