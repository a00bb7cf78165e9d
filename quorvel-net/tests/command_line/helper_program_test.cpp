// `quorvel_net helper run` as a program, in a mount namespace of its own with fresh folders over
// `/run` and `/var/lib`, so that its socket and its folder are its own: it clears an update
// folder an earlier run left, serves its socket to every account, and ends at SIGTERM.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/helper_messages.h"

#include "quorvel/transport/testing/program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends one request and gives the text of the Failed answer, or what went wrong.
std::string ask(const fs::path& socket, const proto::HelperRequest& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "(no connection)";
  }
  base::Bytes frame(4);
  const base::Bytes body = proto::encode(request).value();
  frame[3] = static_cast<std::uint8_t>(body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  (void)::write(fd, frame.data(), frame.size());
  std::uint8_t answer[256];
  std::size_t got = 0;
  for (ssize_t read = 0; (read = ::read(fd, answer + got, sizeof answer - got)) > 0;) {
    got += static_cast<std::size_t>(read);
  }
  ::close(fd);
  if (got < 4) {
    return "(no answer)";
  }
  auto decoded = proto::decode<proto::HelperAnswer>(base::ByteView(answer + 4, got - 4));
  if (!decoded) {
    return "(an answer that does not read)";
  }
  const auto* failed = std::get_if<proto::HelperAnswer::Failed>(&decoded->value);
  return failed ? failed->text : "(another answer)";
}

TEST(HelperProgram, ServesItsSocketToEveryAccountUntilSigterm) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the helper's folders need root";
  }
  transport::testing::Program helper(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs none /run && mount -t tmpfs none /var/lib && "
       "mkdir -m 0700 /var/lib/quorvel-helper /var/lib/quorvel-helper/update-1 && "
       "exec \"$0\" helper run",
       QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net"});
  ASSERT_TRUE(helper.err().wait_for("waiting for updates", 30000ms)) << helper.err().text();
  const fs::path root = fs::path("/proc") / std::to_string(helper.pid()) / "root";
  const fs::path socket = root / "run/quorvel/protected/quorvel-helper";
  struct stat info{};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_FALSE(fs::exists(root / "var/lib/quorvel-helper/update-1"));

  EXPECT_EQ(ask(socket, proto::HelperRequest{proto::HelperRequest::MacOnly{}}),
            "only a Mac needs this");
  EXPECT_EQ(ask(socket, proto::HelperRequest{proto::HelperRequest::SetUpNetwork{"1000"}}),
            "the caller does not say who they are");

  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_at_most(10000ms), std::optional<int>(0));
}

} // namespace
} // namespace quorvel::net
