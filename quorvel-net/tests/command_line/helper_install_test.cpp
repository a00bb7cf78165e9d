// The real update helper installs the package that scripts/package.sh made of this build, in a
// mount namespace of its own: fresh folders over /run, /opt, /var/log and /var/lib, with a copy
// of the machine's dpkg database, so that dpkg installs into the namespace and this machine's
// own folders stay as they were. Skipped without root, dpkg or the four programs.

#include "quorvel/proto/codec.h"
#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/sys/socket_program.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = proto::HelperAnswer;

// The secret half of the release key that test builds carry.
constexpr std::string_view TEST_RELEASE_SECRET =
    "cbce9882e242fa412824766d1ccfc74518a155bb5ba3c261a0c755ef18a5faa3";

// The caller's side of the helper's protocol, with blocking calls. Requests and answers travel as
// a four-byte length, highest byte first, followed by the encoded body; the package itself goes
// through write_all without a length. The object owns its descriptor and closes it at the end.
class Socket {
public:
  // One end of a connected pair, taken over.
  explicit Socket(sys::FileDescriptor connected) : fd_(connected.release()), connected_(true) {
    // A read that gets nothing for 120 seconds fails, so a silent helper ends the test instead of
    // hanging it.
    const timeval limit{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  explicit Socket(const fs::path& path) {
    // A failed connect is only noted in connected_, so a test has to ask connected() before it
    // sends.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and one byte is left out of the copy, so the path ends in a zero
    // whatever its length.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const timeval limit{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool write_all(const std::uint8_t* data, std::size_t size) {
    // A stream socket may take only part of the data at once, which is likely with a whole
    // package, so the rest is offered again until nothing is left.
    while (size > 0) {
      const ssize_t wrote = ::write(fd_, data, size);
      if (wrote <= 0) {
        return false;
      }
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
    return true;
  }
  bool send(const proto::HelperRequest& request) {
    const base::Bytes body = proto::encode(request).value();
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    // A body of 300 bytes, 0x12c, gets the header 0, 0, 1, 44.
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    return write_all(header, 4) && write_all(body.data(), body.size());
  }
  // Gives nothing when the connection ends, the time limit passes or the body does not decode; the
  // tests treat these alike.
  std::optional<Answer> next() {
    std::uint8_t header[4];
    if (!read_exactly(header, 4)) {
      return std::nullopt;
    }
    // The reverse of the header in send(): 0, 0, 1, 44 gives 256 + 44 = 300. The bytes are widened
    // before the shift, so the top one cannot run into a sign bit.
    base::Bytes body(std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                     std::size_t{header[2]} << 8 | header[3]);
    if (!read_exactly(body.data(), body.size())) {
      return std::nullopt;
    }
    auto answer = proto::decode<Answer>(body);
    return answer ? std::optional<Answer>(*answer) : std::nullopt;
  }

private:
  bool read_exactly(std::uint8_t* into, std::size_t count) {
    while (count > 0) {
      const ssize_t got = ::read(fd_, into, count);
      // Zero is the end of the connection and a negative value an error or the time limit; either
      // way the message is incomplete.
      if (got <= 0) {
        return false;
      }
      into += got;
      count -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// Answers other than Failed appear as the position of their alternative in the variant, so
// reordering HelperAnswer's alternatives would change the "answer 2" a test below expects.
std::string shown(const std::optional<Answer>& answer) {
  if (!answer) {
    return "(no answer)";
  }
  if (const auto* failed = std::get_if<Answer::Failed>(&answer->value)) {
    return "Failed: " + failed->text;
  }
  return "answer " + std::to_string(answer->value.index());
}

// The package of this build as scripts/package.sh makes it, and its release signed with the
// test key.
struct SignedPackage {
  // The release names the size and hash of exactly these bytes, so the two belong together.
  base::Bytes bytes;
  proto::SignedRelease release;
};

// Made once for the suite: none without root, dpkg or the four programs (the reason in `why`).
const std::optional<SignedPackage>& package_of_this_build(std::string& why) {
  // Kept apart from `why` because the lambda runs only in the first call: later callers get the
  // same reason copied out, and a failure to build the package is remembered just like a success.
  static std::string reason;
  static const std::optional<SignedPackage> made = []() -> std::optional<SignedPackage> {
    const fs::path build = QUORVEL_BINARY_DIR;
    if (::geteuid() != 0 || !fs::exists("/usr/bin/dpkg") || !fs::exists("/var/lib/dpkg/status")) {
      reason = "needs root and dpkg";
      return std::nullopt;
    }
    for (const fs::path& program :
         {build / "quorvel-desktop/quorvel", build / "quorveld/quorveld",
          build / "quorvel-network/quorvel_network", build / "quorvel-net/quorvel_net"}) {
      if (!fs::exists(program)) {
        reason = program.string() + " is not built";
        return std::nullopt;
      }
    }
    static base::testing::TempFolder folder;
    const fs::path package = folder.path() / "quorvel.deb";
    // Without compression the package is larger but quicker to make and to unpack.
    transport::testing::Program packaging({QUORVEL_SOURCE_DIR "/scripts/package.sh", build.string(),
                                           package.string(), "0.5.1", "315"},
                                          {"DPKG_DEB_COMPRESSOR_TYPE=none"});
    if (packaging.wait() != 0) {
      reason = "scripts/package.sh failed";
      return std::nullopt;
    }
    std::ifstream in(package, std::ios::binary);
    SignedPackage signed_package;
    signed_package.bytes = base::Bytes{std::istreambuf_iterator<char>(in), {}};
    const auto key =
        crypto::Ed25519SecretKey::from_bytes(base::from_hex(TEST_RELEASE_SECRET).value()).value();
    // Version and build number repeat what scripts/package.sh was given above; dpkg later shows
    // them as 0.5.1+build315, so the three places change together.
    signed_package.release =
        proto::sign_release(key, {"linux-x86_64", "0.5.1", 315, signed_package.bytes.size(),
                                  crypto::sha256(signed_package.bytes)})
            .value();
    return signed_package;
  }();
  why = reason;
  return made;
}

// A file that is missing reads as an empty string, the same as an empty one.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

TEST(HelperInstall, InstallsThePackageOfThisBuildIntoItsNamespace) {
  std::string why;
  const std::optional<SignedPackage>& made = package_of_this_build(why);
  if (!made) {
    GTEST_SKIP() << why;
  }
  const base::Bytes& bytes = made->bytes;
  const proto::SignedRelease& release = made->release;
  base::testing::TempFolder folder;

  // The database is copied here first because the tmpfs over /var/lib hides the original; the
  // script then copies it back into the fresh folder.
  const fs::path dpkg_copy = folder.path() / "dpkg";
  // With sh -c the word after the script becomes $0, here the program, and the next one $1, the
  // copy's path. The final exec puts the helper in place of the shell, so helper.pid() is the
  // helper's own and SIGTERM reaches it directly.
  const std::string script =
      "cp -a /var/lib/dpkg \"$1\" && mount -t tmpfs none /run && mount -t tmpfs none /opt && "
      "mount -t tmpfs none /var/log && mount -t tmpfs none /var/lib && "
      "cp -a \"$1\" /var/lib/dpkg && mkdir -m 0700 /var/lib/quorvel-helper && "
      "exec \"$0\" helper run";
  transport::testing::Program helper(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
       QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net", dpkg_copy.string()});
  // The helper says this once it is serving, so connecting any earlier could find no socket.
  ASSERT_TRUE(helper.err().wait_for("waiting for updates", 60000ms)) << helper.err().text();
  // /proc/<pid>/root leads into the mount namespace of that process, which lets the test reach the
  // socket and the installed files from outside.
  const fs::path root = fs::path("/proc") / std::to_string(helper.pid()) / "root";

  Socket caller(root / "run/quorvel/protected/quorvel-helper");
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.send(proto::HelperRequest{release}));
  // The order is fixed: the helper asks for the file after the signed request, and only then do
  // the bytes go out. InstallerStarted and Done follow on the same connection.
  auto send_file = caller.next();
  ASSERT_TRUE(send_file && std::holds_alternative<Answer::SendFile>(send_file->value))
      << shown(send_file);
  ASSERT_TRUE(caller.write_all(bytes.data(), bytes.size()));
  auto started = caller.next();
  EXPECT_TRUE(started && std::holds_alternative<Answer::InstallerStarted>(started->value))
      << shown(started);
  auto done = caller.next();
  EXPECT_TRUE(done && std::holds_alternative<Answer::Done>(done->value)) << shown(done) << "\n"
                                                                         << helper.err().text();

  // Each program must be in the namespace and absent from the real /opt/quorvel, so the test needs
  // a machine where the package is not installed.
  for (std::string_view program : {"quorvel", "quorveld", "quorvel_network", "quorvel_net"}) {
    EXPECT_TRUE(fs::is_regular_file(root / "opt/quorvel" / program)) << program;
    EXPECT_FALSE(fs::exists(fs::path("/opt/quorvel") / program)) << "this machine's " << program;
  }
  // The folder made for an update has to be gone once the installation is done.
  for (const auto& entry : fs::directory_iterator(root / "var/lib/quorvel-helper")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("update-")) << entry.path();
  }
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.wait_at_most(10000ms), std::optional<int>(0));
}

// The app's direct road: the copy that pkexec would start, given its caller on standard input,
// installs the bytes it received and hashed itself, and only when they are the signed ones.
// Its namespace ends with it, so the script writes down what dpkg's database and /opt hold.
TEST(HelperInstall, TheCopyStartedForOneUpdateInstallsOnlyTheSignedBytesItWasHanded) {
  std::string why;
  const std::optional<SignedPackage>& made = package_of_this_build(why);
  if (!made) {
    GTEST_SKIP() << why;
  }
  // status is the exit status of the helper alone and version what dpkg-query reports, empty when
  // the package is not in the copied database.
  struct Case {
    const char* name;
    bool changed;
    std::string last_answer;
    std::string version;
    int status;
  };
  const Case cases[] = {
      {"the signed bytes", false, "answer 2", "0.5.1+build315", 0},
      {"one byte changed on the way", true, "Failed: the file is not the one that was signed", "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder folder;
    // There is no exec here: the shell has to outlive the helper to write down the results. They
    // go to $1, which lies outside the fresh mounts and so remains readable afterwards. The echo
    // of $? must come straight after the helper, before another command replaces the status.
    const std::string script =
        "cp -a /var/lib/dpkg \"$1/dpkg\" && mount -t tmpfs none /run && "
        "mount -t tmpfs none /opt && mount -t tmpfs none /var/log && "
        "mount -t tmpfs none /var/lib && cp -a \"$1/dpkg\" /var/lib/dpkg && "
        "mkdir -m 0700 /var/lib/quorvel-helper && { \"$0\" helper install-update; "
        "echo $? > \"$1/status\"; "
        "dpkg-query -W -f='${Version}' quorvel > \"$1/version\" 2>/dev/null; "
        "LC_ALL=C ls /opt/quorvel > \"$1/programs\" 2>/dev/null; "
        "ls /var/lib/quorvel-helper > \"$1/leftovers\"; }";
    auto started = sys::SocketProgram::start(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
         QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net", folder.path().string()});
    ASSERT_TRUE(started) << started.error().chain_text();
    {
      Socket caller(*started->take_socket());
      ASSERT_TRUE(caller.send(proto::HelperRequest{made->release}));
      auto send_file = caller.next();
      ASSERT_TRUE(send_file && std::holds_alternative<Answer::SendFile>(send_file->value))
          << shown(send_file);
      base::Bytes sent = made->bytes;
      if (c.changed) {
        // Flipping one bit keeps the size as signed, so only the hash can give the change away.
        sent[sent.size() / 2] ^= 1;
      }
      ASSERT_TRUE(caller.write_all(sent.data(), sent.size()));
      std::optional<Answer> last = caller.next();
      // InstallerStarted comes only when an installation begins; the changed file is refused
      // before that, and its Failed is already the last answer.
      if (last && std::holds_alternative<Answer::InstallerStarted>(last->value)) {
        last = caller.next();
      }
      EXPECT_EQ(shown(last), c.last_answer);
    }
    auto ended = started->wait();
    ASSERT_TRUE(ended);
    // The shell's own exit status is that of its last ls, so the helper's is read from the file.
    EXPECT_EQ(file_text(folder.path() / "status"), std::to_string(c.status) + "\n");
    EXPECT_EQ(file_text(folder.path() / "version"), c.version);
    // In the C locale names sort by byte value and '_' (0x5f) comes before 'd' (0x64), which puts
    // quorveld last. For the refused file ls finds no folder and leaves the list empty.
    EXPECT_EQ(file_text(folder.path() / "programs"),
              c.changed ? "" : "quorvel\nquorvel_net\nquorvel_network\nquorveld\n");
    EXPECT_EQ(file_text(folder.path() / "leftovers"), "");
    for (std::string_view program : {"quorvel", "quorveld", "quorvel_network", "quorvel_net"}) {
      EXPECT_FALSE(fs::exists(fs::path("/opt/quorvel") / program)) << "this machine's " << program;
    }
  }
}

TEST(HelperInstall, TheCopyForOneUpdateRefusesAStandardInputThatIsNoSocket) {
  // This needs neither root nor a namespace, since the program stops at its standard input, before
  // it has a request to act on.
  transport::testing::Program once(
      {QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net", "helper", "install-update"});
  EXPECT_EQ(once.wait(), 1);
  // The reader thread may not have taken all the program wrote yet when it ends.
  once.err().wait_for_end();
  EXPECT_EQ(once.err().text(), "quorvel-net: standard input is not a local socket\n");
}

} // namespace
} // namespace quorvel::net
