/*
 * Tests the server side of the app's pipe, first as plain functions on request text and then over
 * a real socket. A request is a run of lines closed by an empty line; its known lines go to an
 * optional check, then to the handler, and the answers return as one reply line. The socket tests
 * share a fixture whose server runs on a background io context and takes its deadlines from a
 * manual clock, so time moves only when a test advances it. They cover the reply, the size and
 * time limits, the cap on simultaneous exchanges and the refusal of other accounts.
 */
#include "quorvel/desktop/instance/app_pipe_server.h"

#include "pipe_test_support.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using pipe_testing::Client;
using pipe_testing::connect_client;
using pipe_testing::eventually;
using pipe_testing::read_reply;
using pipe_testing::read_to_end;

// Records the lines it is handed and answers "wait" to "command-line", as a first poll is.
struct RecordingHandler {
  // Needed because the server calls the handler from the io context's thread while the test reads
  // the lines from its own.
  std::mutex mutex;
  std::vector<AppPipeLine> lines;

  std::vector<AppPipeLine> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // The function made here keeps a pointer to this handler, so the handler must outlive every use
  // of the context.
  std::shared_ptr<const AppPipeContext> context() {
    auto made = std::make_shared<AppPipeContext>();
    made->handle_line = [this](const AppPipeLine& line) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      if (std::holds_alternative<app_event::CommandLine>(line)) {
        return "wait";
      }
      return std::nullopt;
    };
    return made;
  }
};

TEST(AnswerPipeLines, HandsKnownLinesOverInOrderAndKeepsTheirAnswers) {
  struct Case {
    const char* name;
    std::string_view request;
    std::vector<AppPipeLine> lines;
    std::string reply;
  };
  // Unknown lines neither reach the handler nor add to the reply. Answers are joined by a space,
  // so two polls give "wait wait", and a request without answers still gets a lone line feed.
  const Case cases[] = {
      {"show", "show\n\n", {app_event::Show{}}, "\n"},
      {"empty request", "\n", {}, "\n"},
      {"two lines in order", "show\nquit\n\n", {app_event::Show{}, app_event::Quit{}}, "\n"},
      {"two answers on one line",
       "command-line\ncommand-line\n\n",
       {app_event::CommandLine{}, app_event::CommandLine{}},
       "wait wait\n"},
      {"unknown lines skipped", "page Settings\nshow \nhello\n\n", {}, "\n"},
      {"carriage returns dropped",
       "show\r\nquit\r\n\n",
       {app_event::Show{}, app_event::Quit{}},
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler;
    EXPECT_EQ(pipe_reply(answer_pipe_lines(c.request, *handler.context())), c.reply);
    EXPECT_EQ(handler.seen(), c.lines);
  }
}

TEST(AnswerPipeLines, ARefusedRequestHandsNoLineOverAndItsReasonStaysOneLine) {
  RecordingHandler handler;
  // A copy is made because the handler's context is const and the check has to be set on it.
  auto context = std::make_shared<AppPipeContext>(*handler.context());
  std::vector<AppPipeLine> checked;
  context->refuse =
      [&checked](const std::vector<AppPipeLine>& lines) -> std::optional<std::string> {
    // Keeps what the check was given, so the test can see that "hello" was left out before the
    // check ran.
    checked = lines;
    for (const AppPipeLine& line : lines) {
      if (const auto* open = std::get_if<app_event::Open>(&line)) {
        // For "open abc" this gives "no abc", a line feed and "here". The line feed must turn into
        // a space, or the reply would end early for a client that reads one line.
        return "no " + open->text + "\nhere";
      }
    }
    return std::nullopt;
  };
  // The whole request is refused, the lines before the one that is refused included.
  EXPECT_EQ(pipe_reply(answer_pipe_lines("show\nhello\nopen abc\npage files\n\n", *context)),
            "refused no abc here\n");
  EXPECT_EQ(checked, (std::vector<AppPipeLine>{app_event::Show{}, app_event::Open{"abc"},
                                               app_event::ShowPage{Page::Files}}))
      << "the check sees the known lines only";
  EXPECT_TRUE(handler.seen().empty());
  // A request the check lets pass is handled as ever.
  EXPECT_EQ(pipe_reply(answer_pipe_lines("show\ncommand-line\n\n", *context)), "wait\n");
  EXPECT_EQ(handler.seen(),
            (std::vector<AppPipeLine>{app_event::Show{}, app_event::CommandLine{}}));
}

TEST(PipeRequest, IsCompleteAtALoneLineFeedOrAnEmptyLine) {
  EXPECT_TRUE(is_complete_pipe_request("\n"));
  EXPECT_TRUE(is_complete_pipe_request("show\n\n"));
  EXPECT_FALSE(is_complete_pipe_request("show\n"));
  // The carriage return stands between the two line feeds, so they are never adjacent and the
  // request stays open.
  EXPECT_FALSE(is_complete_pipe_request("show\r\n\r\n"));
  EXPECT_FALSE(is_complete_pipe_request(""));
}

// Starts a server on a fresh socket before each test. Tests act as blocking clients while the
// server works on the io context.
class AppPipeServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto listener = bind_app_pipe(io_.io().get_executor(), path_, sys::StalePipe::Replace);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    start_app_pipe_server(io_.io().get_executor(), std::move(*listener), handler_.context(),
                          clock_);
  }

  // Connects and waits until the server runs the connection's exchange (its deadline is set).
  Client connect_and_wait_for_exchange(std::size_t exchanges_running) {
    // Each running exchange holds one wait on the manual clock, so the number of pending waits
    // tells how many exchanges have begun. Connecting alone does not show this, since the system
    // accepts a connection before the server takes it up.
    Client client = connect_client(io_.io(), path_);
    EXPECT_TRUE(eventually([&] { return clock_.pending_waits() >= exchanges_running; }));
    return client;
  }

  base::testing::TempFolder folder_;
  const std::filesystem::path path_ = folder_.path() / "app";
  base::ManualClock clock_;
  RecordingHandler handler_;
  // Declared last and therefore destroyed first, before the handler and the clock that the
  // server's work refers to.
  pipe_testing::RunningIo io_;
};

TEST_F(AppPipeServerTest, AnswersARequestAndTheSocketIsTheOwnersAlone) {
  struct stat info{};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  // Group and others get no access, so the mode is exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Client client = connect_client(io_.io(), path_);
  asio::write(client, asio::buffer(std::string("show\ncommand-line\n\n")));
  EXPECT_EQ(read_reply(client), "wait\n");
  EXPECT_EQ(handler_.seen(),
            (std::vector<AppPipeLine>{app_event::Show{}, app_event::CommandLine{}}));
}

TEST_F(AppPipeServerTest, DropsWithoutAReplyWhatNeverEnds) {
  {
    SCOPED_TRACE("4096 bytes without an empty line");
    Client client = connect_client(io_.io(), path_);
    // The empty line comes right after the limit is used up, so it arrives too late to complete
    // the request.
    asio::write(client, asio::buffer(std::string(APP_PIPE_REQUEST_LIMIT, 'a') + "\n\n"));
    EXPECT_EQ(read_to_end(client), "");
  }
  {
    SCOPED_TRACE("lines ended by \\r\\n never end the request");
    Client client = connect_client(io_.io(), path_);
    asio::write(client, asio::buffer(std::string("show\r\n\r\n")));
    // Closes just the sending half: the server sees the end of the input, while the client can
    // still read whether a reply comes.
    client.shutdown(asio::socket_base::shutdown_send);
    EXPECT_EQ(read_to_end(client), "");
  }
  {
    SCOPED_TRACE("a silent client, once its 2 seconds are over");
    // The exchange must have set its deadline before the clock moves; otherwise the deadline would
    // be counted from the later time.
    Client client = connect_and_wait_for_exchange(1);
    // One millisecond short of the limit the wait must still be pending, and the next millisecond
    // must end it. The two steps pin the exact length.
    clock_.advance(APP_PIPE_EXCHANGE_LIMIT - std::chrono::milliseconds(1));
    EXPECT_EQ(clock_.pending_waits(), 1u);
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(read_to_end(client), "");
  }
  EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(AppPipeServerTest, ServesANinthClientWhenOneOfEightEnds) {
  std::vector<Client> silent;
  for (std::size_t i = 1; i <= APP_PIPE_EXCHANGES; ++i) {
    // Waiting for i exchanges at step i makes sure that each silent client really holds its permit
    // before the next one connects.
    silent.push_back(connect_and_wait_for_exchange(i));
  }
  // Connecting and writing succeed even now, because the system queues the connection and its
  // bytes until the server accepts it.
  Client ninth = connect_client(io_.io(), path_);
  asio::write(ninth, asio::buffer(std::string("show\n\n")));
  // Eight exchanges hold every permit: the ninth is not taken yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(handler_.seen().empty());

  // Closing one client ends its exchange and frees its permit, which lets the waiting request be
  // read and answered.
  silent.front().close();
  EXPECT_EQ(read_reply(ninth), "\n");
  EXPECT_EQ(handler_.seen(), std::vector<AppPipeLine>{app_event::Show{}});
}

TEST_F(AppPipeServerTest, ClosesUnreadAProcessOfAnotherAccount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another account";
  }
  // Opened up so that the other account reaches the socket at all: the server's own check
  // must refuse it.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  // The child gets a copy of the calling thread alone, so the server goes on running in the parent
  // and the child needs an io context of its own.
  const pid_t child = ::fork();
  if (child == 0) {
    // Each way out has its own status: 3 when the account could not be changed, 4 when connecting
    // failed, 1 when a reply came, and 0 when the write failed or the reply was empty.
    if (::setuid(65534) != 0) {
      ::_exit(3);
    }
    // Nothing may throw here: an exception would run the rest of the tests in this child.
    asio::io_context io;
    Client client(io);
    boost::system::error_code failed;
    (void)client.connect(asio::local::stream_protocol::endpoint(path_.string()), failed);
    if (failed) {
      ::_exit(4);
    }
    // The server may close before the request is written: refused all the same.
    asio::write(client, asio::buffer(std::string("show\n\n")), failed);
    ::_exit(failed || read_reply(client).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An empty reply alone would not prove that the lines were ignored, so the handler is checked as
  // well.
  EXPECT_TRUE(handler_.seen().empty());
}

} // namespace
} // namespace quorvel::desktop
