/*
 * Runs the update helper inside the test process and talks to it over a Unix socket, as a separate
 * program would. The fixture starts it on an io_context in its own thread, with a shell script as
 * the installer and a newly generated signing key. An update then goes in a fixed order: signed
 * release, go-ahead, raw package bytes, notice that the installer started, result. Files in the
 * scratch folder link test and script: a test creates "fail" or "slow", and the script leaves
 * "installed". At the end the helper is asked to stop and must finish without an error.
 */
#include "quorvel/net/install/helper/update_helper.h"

#include "quorvel/net/install/installing/release_check.h"
#include "quorvel/net/install/installing/update_install.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/helper_messages.h"
#include "quorvel/proto/release_signature.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Answer = proto::HelperAnswer;
using Request = proto::HelperRequest;

// A caller of the helper's socket, blocking, as the app or the agent would be.
class Caller {
public:
  explicit Caller(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct is zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Limits each read to 20 seconds, so a silent helper fails the test instead of hanging it.
    const timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Caller() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const Request& request) {
    auto body = proto::encode(request);
    ASSERT_TRUE(body);
    // The length goes ahead of the body as four bytes, highest first: a body of 300 bytes is sent
    // as 0, 0, 1, 44.
    const std::uint32_t length = static_cast<std::uint32_t>(body->size());
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    write_bytes(base::ByteView(header, 4));
    write_bytes(*body);
  }
  // The socket blocks, so a package larger than its buffer goes out only as fast as the helper
  // reads. A partial write fails the test.
  void write_bytes(base::ByteView bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closes the sending half only: the helper sees the end of the data, and its answer can still be
  // read.
  void close_sending() { ::shutdown(fd_, SHUT_WR); }

  // The next answer; none when the helper closed the connection or said nothing in time.
  std::optional<Answer> next() {
    std::uint8_t header[4];
    if (!read_exactly(header, 4)) {
      return std::nullopt;
    }
    const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                               std::size_t{header[2]} << 8 | header[3];
    base::Bytes body(length);
    if (!read_exactly(body.data(), length)) {
      return std::nullopt;
    }
    auto answer = proto::decode<Answer>(body);
    if (!answer) {
      return std::nullopt;
    }
    return *answer;
  }

private:
  bool read_exactly(std::uint8_t* into, std::size_t count) {
    while (count > 0) {
      const ssize_t got = ::read(fd_, into, count);
      // A signal taken by another thread of this process (seen under load with the
      // sanitizers) interrupts the wait; the answer is still to come.
      if (got < 0 && errno == EINTR) {
        continue;
      }
      // Zero means the helper closed the connection; a negative count here includes the time limit
      // running out. Bytes already read are given up in both cases.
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

// Gives every outcome a text, so a comparison that fails shows which answer came instead.
std::string failed_text(const std::optional<Answer>& answer) {
  if (!answer) {
    return "(no answer)";
  }
  if (const auto* failed = std::get_if<Answer::Failed>(&answer->value)) {
    return failed->text;
  }
  return fmt::format("(answer {})", answer->value.index());
}

// The index is the position in the answer's variant: the tests use 0 for the go-ahead to send the
// file, 1 for the installer having started and 2 for success.
bool is(const std::optional<Answer>& answer, std::size_t index) {
  return answer && answer->value.index() == index;
}

// Bytes that do not repeat: pieces of a package that came out of order or twice show.
base::Bytes package_bytes(std::size_t size) {
  base::Bytes bytes(size);
  std::uint64_t state = 3;
  for (std::size_t i = 0; i < size; ++i) {
    // The multiplication wraps modulo 2^64, as this kind of generator needs. The top byte is used
    // because the low bits repeat after short cycles. The fixed start makes each call return the
    // same bytes for a size.
    state = state * 6364136223846793005u + 1442695040888963407u;
    bytes[i] = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

class UpdateHelper : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(folder_);
    // The installer stands in for dpkg: it keeps the package it got, says why it fails when
    // told to, and takes its time when told to.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "cp \"$1\" \""
                           << (scratch_.path() / "installed").string()
                           << "\"\n"
                              "if [ -f \""
                           << (scratch_.path() / "fail").string()
                           << "\" ]; then\n"
                              "  echo 'dpkg: error processing archive'; echo; exit 1\n"
                              "fi\n"
                              "if [ -f \""
                           << (scratch_.path() / "slow").string()
                           << "\" ]; then\n"
                              "  sleep 3\n"
                              "fi\n";
    // The temporary stream closed at the end of its statement, so the script is complete on disk;
    // it still needs the execute bit to be run as a program.
    fs::permissions(script_, fs::perms(0755));
    // Build 314 is one below the default in release(), so a release counts as newer unless a test
    // passes another build.
    HelperConfig config{.socket = socket_,
                        .folder = folder_,
                        .release_key = key_.public_key(),
                        .build = 314,
                        .installer_command =
                            [this](const fs::path& package) {
                              return sys::LoggedProgramSpec{.program = script_,
                                                            .arguments = {package.string()},
                                                            .cwd = package.parent_path(),
                                                            .log_file = package.parent_path() /
                                                                        INSTALLER_LOG_FILE};
                            },
                        .set_up = [this](std::string_view account) -> base::Result<void> {
                          set_up_for_.push_back(std::string(account));
                          if (!set_up_answer_.empty()) {
                            return base::Error(set_up_answer_);
                          }
                          return {};
                        },
                        .installer_permit_limit = installer_permit_limit_};
    // Waits on a timer that never expires by itself; TearDown cancels it. as_tuple turns the
    // cancellation into a returned error code, so the coroutine ends normally instead of throwing.
    auto stop = [this]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(asio::steady_timer::time_point::max());
      stop_timer_ = &timer;
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    asio::co_spawn(io_,
                   run_update_helper(std::move(config), stop, pool_.get_executor(),
                                     base::SystemClock::instance()),
                   [this](std::exception_ptr, base::Result<void> ran) { ended_.set_value(ran); });
    runner_ = std::thread([this] { io_.run(); });
    // Waits up to 100 times 20 ms, about two seconds, for the socket file, because a test that
    // connects earlier would be turned away.
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  void TearDown() override {
    // Posted to the thread that runs the io_context, since the timer belongs to the coroutine
    // there and must not be used from two threads at once.
    asio::post(io_, [this] {
      if (stop_timer_ != nullptr) {
        stop_timer_->cancel();
      }
    });
    // Blocks until the helper's coroutine has finished. Stopping the io_context before that would
    // leave the coroutine suspended and this wait without an end.
    auto ran = ended_.get_future().get();
    EXPECT_TRUE(ran) << ran.error().chain_text();
    io_.stop();
    runner_.join();
    pool_.join();
  }

  // Size and hash are taken from the package itself, so with the defaults the record matches the
  // bytes and each test spoils just the part it is about.
  proto::SignedRelease release(base::ByteView package, std::uint64_t build = 315,
                               std::string target = "linux-x86_64") {
    proto::Release record{.target = target,
                          .version = "0.5.1",
                          .build = build,
                          .size = package.size(),
                          .sha256 = crypto::sha256(package)};
    auto signed_release = proto::sign_release(key_, record);
    EXPECT_TRUE(signed_release);
    return *signed_release;
  }

  bool no_update_folder_left() {
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().starts_with("update-")) {
        return false;
      }
    }
    return true;
  }

  // Long enough for an installer that ends to be waited out on a loaded machine.
  std::chrono::milliseconds installer_permit_limit_ = 60s;
  // Declared before the paths below, which are built from it: members are initialised in the order
  // of declaration.
  base::testing::TempFolder scratch_;
  fs::path socket_ = scratch_.path() / "helper.sock";
  fs::path folder_ = scratch_.path() / "helper";
  fs::path script_ = scratch_.path() / "install.sh";
  crypto::Ed25519SecretKey key_ = *crypto::Ed25519SecretKey::generate();
  std::vector<std::string> set_up_for_;
  std::string set_up_answer_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::thread runner_;
  // Points into the waiting coroutine's frame, and stays null if the helper never began to wait
  // for its stop.
  asio::steady_timer* stop_timer_ = nullptr;
  std::promise<base::Result<void>> ended_;
};

// Sizes of packages: one that arrives in a few reads, one the helper writes in several
// pieces while it reads the next, ending inside a piece, and one long enough that the file is
// synced twice behind the receiving while it arrives, ending between two syncs.
constexpr std::size_t PACKAGE_SIZES[] = {200'000, (std::size_t{9} << 20) + 12'345,
                                         (std::size_t{40} << 20) + 12'345};

TEST_F(UpdateHelper, InstallsASignedPackageThatArrivesWhole) {
  for (const std::size_t size : PACKAGE_SIZES) {
    const base::Bytes package = package_bytes(size);
    Caller caller(socket_);
    ASSERT_TRUE(caller.connected());
    caller.send(Request{release(package)});
    // The package may follow only after this go-ahead; a refusal would arrive in its place.
    ASSERT_TRUE(is(caller.next(), 0)) << "SendFile";
    caller.write_bytes(package);
    auto started = caller.next();
    ASSERT_TRUE(is(started, 1)) << failed_text(started);
    EXPECT_GT(std::get<Answer::InstallerStarted>(started->value).process, 0u);
    auto done = caller.next();
    EXPECT_TRUE(is(done, 2)) << failed_text(done);
    std::ifstream installed(scratch_.path() / "installed", std::ios::binary);
    const base::Bytes got{std::istreambuf_iterator<char>(installed), {}};
    EXPECT_TRUE(got == package) << size << " bytes sent, " << got.size() << " installed";
    // Checked straight after the last answer, so the helper must remove its folder before it sends
    // that answer. The next round also needs the helper to be free again.
    EXPECT_TRUE(no_update_folder_left());
  }
}

TEST_F(UpdateHelper, RefusesWhatIsNotASignedNewerPackageForThisSystem) {
  const base::Bytes package = package_bytes(1000);
  // An Ed25519 signature has 64 bytes; these are one short and one long.
  auto with_sig = [&](std::size_t size) {
    auto r = release(package);
    r.sig.resize(size);
    return r;
  };
  // Signs again after changing the size, so the signature is valid and the size alone is the
  // reason to refuse. 419430401 is one byte more than 400 MiB.
  auto sized = [&](std::uint64_t size) {
    proto::Release record = release(package).release;
    record.size = size;
    return *proto::sign_release(key_, record);
  };
  struct Case {
    std::string_view name;
    proto::SignedRelease release;
    std::string_view text;
  };
  const Case cases[] = {
      {"63-byte signature", with_sig(63), "the update is not signed by Quorvel"},
      {"65-byte signature", with_sig(65), "the update is not signed by Quorvel"},
      {"size 0", sized(0), "the update is not signed by Quorvel"},
      {"size 419430401", sized(419'430'401), "the update is not signed by Quorvel"},
      {"build 314", release(package, 314), "this computer already has this version or a newer one"},
      {"macos", release(package, 315, "macos"), "the update is for another system"},
  };
  for (const Case& c : cases) {
    Caller caller(socket_);
    caller.send(Request{c.release});
    EXPECT_EQ(failed_text(caller.next()), c.text) << c.name;
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "installed"));
}

TEST_F(UpdateHelper, APackageThatIsShortOrChangedIsNotInstalled) {
  for (const std::size_t size : PACKAGE_SIZES) {
    const base::Bytes package = package_bytes(size);
    {
      Caller caller(socket_);
      caller.send(Request{release(package)});
      ASSERT_TRUE(is(caller.next(), 0));
      // One byte is held back, and closing the sending side tells the helper that it will not
      // come.
      caller.write_bytes(base::ByteView(package.data(), package.size() - 1));
      caller.close_sending();
      EXPECT_EQ(failed_text(caller.next()), "the file ended early") << size;
    }
    {
      base::Bytes changed = package;
      // The size still matches, so only the hash can tell. Changing the last byte shows that the
      // final piece is hashed too.
      changed.back() ^= 1;
      Caller caller(socket_);
      caller.send(Request{release(package)});
      ASSERT_TRUE(is(caller.next(), 0));
      caller.write_bytes(changed);
      EXPECT_EQ(failed_text(caller.next()), "the file is not the one that was signed") << size;
    }
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "installed"));
  EXPECT_TRUE(no_update_folder_left());
}

TEST_F(UpdateHelper, OneJobAtATimeAndAFailingInstallerSaysWhy) {
  const base::Bytes package = package_bytes(1000);
  Caller first(socket_);
  first.send(Request{release(package)});
  ASSERT_TRUE(is(first.next(), 0));
  // While the first waits for its file, nothing else starts.
  {
    Caller second(socket_);
    second.send(Request{release(package)});
    EXPECT_EQ(failed_text(second.next()), "another update is being installed");
    Caller set_up(socket_);
    // For a user other than root, "0" is not the caller's own account, yet the answer is about the
    // running update: being busy is reported first.
    set_up.send(Request{Request::SetUpNetwork{"0"}});
    EXPECT_EQ(failed_text(set_up.next()), "an update is being installed");
  }
  // Opening the stream creates the file, and the script checks only that it exists. It must be
  // there before the package is sent, as the installer may start as soon as the last byte arrives.
  std::ofstream(scratch_.path() / "fail") << "";
  first.write_bytes(package);
  ASSERT_TRUE(is(first.next(), 1));
  // The script prints an empty line after its message, so this text also shows that blank lines at
  // the end of the log are passed over.
  EXPECT_EQ(failed_text(first.next()),
            "the installer failed (exit code: 1): dpkg: error processing archive");
  EXPECT_TRUE(no_update_folder_left());
}

// A permit held a second, well short of the slow installer's run.
class UpdateHelperWithAShortPermit : public UpdateHelper {
protected:
  // Set in the constructor because SetUp copies the limit into the helper's configuration; a
  // change made in the test body would come too late.
  UpdateHelperWithAShortPermit() { installer_permit_limit_ = 1s; }
};

TEST_F(UpdateHelperWithAShortPermit, AnInstallerThatHangsGivesThePermitBack) {
  const base::Bytes package = package_bytes(1000);
  // Makes the script sleep 3 seconds against a permit of 1, so the limit runs out about two
  // seconds before the installer ends.
  std::ofstream(scratch_.path() / "slow") << "";
  Caller first(socket_);
  first.send(Request{release(package)});
  ASSERT_TRUE(is(first.next(), 0));
  first.write_bytes(package);
  ASSERT_TRUE(is(first.next(), 1));
  EXPECT_EQ(failed_text(first.next()),
            "the installer still runs; it goes on in its own scope and other updates may start");
  Caller second(socket_);
  second.send(Request{release(package)});
  // The go-ahead is enough to show that the permit is free; the second caller leaves without
  // sending its file.
  EXPECT_TRUE(is(second.next(), 0)) << "the second install is not refused as busy";
}

TEST_F(UpdateHelper, SetsUpOnlyForTheCallerItself) {
  {
    Caller caller(socket_);
    caller.send(Request{Request::SetUpNetwork{"1000"}});
    EXPECT_EQ(failed_text(caller.next()), "the caller does not say who they are");
  }
  // The refusal came before the set-up callback was reached, so no account was noted.
  EXPECT_TRUE(set_up_for_.empty());
  {
    Caller caller(socket_);
    // The account is the numeric user id as text. Caller and test are one process, so getuid()
    // names the caller.
    caller.send(Request{Request::SetUpNetwork{std::to_string(::getuid())}});
    EXPECT_TRUE(is(caller.next(), 2));
  }
  // The callback reads this text at each call, so the next request fails without the helper being
  // restarted.
  set_up_answer_ = "only an administrator of this computer can set up the network service";
  {
    Caller caller(socket_);
    caller.send(Request{Request::SetUpNetwork{std::to_string(::getuid())}});
    EXPECT_EQ(failed_text(caller.next()), set_up_answer_);
  }
  // The accepted request and the one the callback refused both got there; the one for another
  // account did not.
  EXPECT_EQ(set_up_for_.size(), 2u);
  {
    Caller caller(socket_);
    caller.send(Request{Request::MacOnly{}});
    EXPECT_EQ(failed_text(caller.next()), "only a Mac needs this");
  }
}

TEST(LastNonemptyLine, SkipsBlankLinesAtTheEnd) {
  struct Case {
    std::string_view text;
    std::optional<std::string> line;
  };
  // In the first case the last two lines are blank and are skipped, then the spaces and the
  // carriage return around "two" are trimmed. Text that is empty or all blank gives no line, not
  // an empty one.
  for (const Case& c : {Case{"one\n  two  \r\n\n \n", "two"}, Case{"only", "only"},
                        Case{"", std::nullopt}, Case{"\n \n", std::nullopt}}) {
    EXPECT_EQ(last_nonempty_line(c.text), c.line) << c.text;
  }
}

} // namespace
} // namespace quorvel::net
