#include "quorvel/net/install/helper/update_helper.h"

#include "quorvel/net/install/installing/release_check.h"
#include "quorvel/net/install/installing/update_install.h"

#include "quorvel/sys/install_folders.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quorvel::net {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using base::Result;
using Answer = proto::HelperAnswer;

base::log::Logger helper_log() {
  return base::log::Logger(std::string(HELPER_LOG_TARGET));
}

// Answers are named before they are awaited: g++ 12 destroys a temporary with a text inside a
// co_await expression twice.
asio::awaitable<Result<void>> answer(sys::LocalStream& stream, const Answer& message) {
  co_return co_await proto::send_typed_message(stream, message);
}

Answer failed_answer(const base::Error& error) {
  return Answer{Answer::Failed{error.chain_text()}};
}

std::string read_log_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How the installer's wait ended.
struct InstallerEnd {
  std::optional<sys::ExitStatus> status;
};

// Runs the installer for the package in `update` and waits for it while it holds the permit.
asio::awaitable<Result<void>> run_installer(sys::LocalStream& stream, HelperState& state,
                                            const fs::path& package, bool& still_runs) {
  const fs::path log = package.parent_path() / INSTALLER_LOG_FILE;
  {
    std::ofstream emptied(log, std::ios::binary | std::ios::trunc);
    if (!emptied) {
      co_return base::Error(fmt::format("creating {}", log.string()));
    }
  }
  auto started = sys::LoggedProgram::start(state.config.installer_command(package));
  if (!started) {
    co_return std::move(started).context("{}", STARTING_INSTALLER).error();
  }
  // Shared with the pool's last wait when the installer outlives the permit.
  auto program = std::make_shared<sys::LoggedProgram>(std::move(*started));
  sys::LoggedProgram* waited = program.get();
  // The caller may have gone; the installer is waited for all the same.
  const Answer started_answer{
      Answer::InstallerStarted{static_cast<std::uint32_t>(std::max(program->pid(), 0))}};
  (void)co_await answer(stream, started_answer);
  const auto limit = state.config.installer_permit_limit;
  auto ended = co_await base::run_blocking_step(
      state.blocking, [waited, limit] { return waited->wait_for(limit); });
  if (!ended) {
    co_return ended.error();
  }
  if (!*ended) {
    still_runs = true;
    helper_log().warn("{}", INSTALLER_STILL_RUNS);
    // Reaped whenever it ends, so that it leaves no zombie behind.
    asio::post(state.blocking,
               [program] { (void)program->wait_for(std::chrono::milliseconds(-1)); });
    co_return base::Error(std::string(INSTALLER_STILL_RUNS), base::ErrorKind::TimedOut);
  }
  const sys::ExitStatus& status = **ended;
  if (status.code == 0) {
    co_return base::ok();
  }
  const std::string reason =
      last_nonempty_line(read_log_text(log)).value_or(std::string(INSTALLER_GAVE_NO_REASON));
  co_return base::Error(fmt::format(INSTALLER_FAILED, exit_text(status), reason));
}

asio::awaitable<Result<void>> receive_and_install(sys::LocalStream& stream, HelperState& state,
                                                  const proto::SignedRelease& release,
                                                  const fs::path& package, bool& still_runs) {
  const Answer send_file{Answer::SendFile{}};
  if (auto sent = co_await answer(stream, send_file); !sent) {
    co_return sent;
  }
  auto received = co_await (receive_installer_file(stream, package, release.release.size,
                                                   release.release.sha256, state.blocking) ||
                            state.clock.wait_for(INSTALLER_ARRIVAL_LIMIT));
  if (received.index() == 1) {
    co_return base::Error(std::string(FILE_LATE), base::ErrorKind::TimedOut);
  }
  if (auto& got = std::get<0>(received); !got) {
    co_return got;
  }
  helper_log().info("installing build {}", release.release.build);
  co_return co_await run_installer(stream, state, package, still_runs);
}

// The install once the release passed and the permit is held.
asio::awaitable<Result<void>> install_with_permit(sys::LocalStream& stream, HelperState& state,
                                                  const proto::SignedRelease& release) {
  remove_update_leftovers(state.config.folder);
  auto update = make_update_folder(state.config.folder);
  if (!update) {
    co_return update.error();
  }
  const fs::path package = *update / sys::INSTALLER_FILE_NAME;
  bool still_runs = false;
  Result<void> installed =
      co_await receive_and_install(stream, state, release, package, still_runs);
  // A running installer still reads its package.
  if (!still_runs) {
    std::error_code ignored;
    fs::remove_all(*update, ignored);
  }
  if (installed) {
    helper_log().info("build {} is installed", release.release.build);
  }
  co_return installed;
}

asio::awaitable<Result<void>> install_checked(sys::LocalStream& stream, HelperState& state,
                                              const proto::SignedRelease& release) {
  if (auto checked = check_release(release, state.config.release_key, state.config.build);
      !checked) {
    co_return checked;
  }
  std::optional<base::Permit> permit = state.job->try_take();
  if (!permit) {
    co_return base::Error(std::string(proto::HELPER_BUSY), base::ErrorKind::Busy);
  }
  co_return co_await install_with_permit(stream, state, release);
}

asio::awaitable<Result<void>> serve_install(sys::LocalStream& stream, HelperState& state,
                                            const proto::SignedRelease& release) {
  Result<void> installed = co_await install_checked(stream, state, release);
  if (!installed) {
    const Answer failed = failed_answer(installed.error());
    (void)co_await answer(stream, failed);
    co_return std::move(installed).context(BUILD_NOT_INSTALLED, release.release.build);
  }
  const Answer done{Answer::Done{}};
  (void)co_await answer(stream, done);
  co_return base::ok();
}

asio::awaitable<Result<void>> set_up_checked(sys::LocalStream& stream, HelperState& state,
                                             const std::string& account) {
  // The kernel says who is calling; nobody sets up for another person.
  auto caller = sys::peer_credentials(stream);
  if (!caller || std::to_string(caller->uid) != account) {
    co_return base::Error(std::string(CALLER_NOT_WHO_THEY_SAY), base::ErrorKind::PermissionDenied);
  }
  std::optional<base::Permit> permit = state.job->try_take();
  if (!permit) {
    co_return base::Error(std::string(SET_UP_BUSY), base::ErrorKind::Busy);
  }
  helper_log().info("setting up the private network");
  const auto* work = &state.config.set_up;
  const std::string* who = &account;
  auto done =
      co_await base::run_blocking_step(state.blocking, [work, who] { return (*work)(*who); });
  if (!done) {
    co_return done;
  }
  helper_log().info("the private network is set up");
  co_return base::ok();
}

asio::awaitable<Result<void>> serve_set_up(sys::LocalStream& stream, HelperState& state,
                                           const std::string& account) {
  Result<void> set_up = co_await set_up_checked(stream, state, account);
  if (!set_up) {
    const Answer failed = failed_answer(set_up.error());
    (void)co_await answer(stream, failed);
    co_return std::move(set_up).context("{}", NETWORK_NOT_SET_UP_BY_HELPER);
  }
  const Answer done{Answer::Done{}};
  (void)co_await answer(stream, done);
  co_return base::ok();
}

asio::awaitable<Result<void>> accept_callers(sys::PipeListener& listener,
                                             std::shared_ptr<HelperState> state) {
  auto executor = co_await asio::this_coro::executor;
  auto slots = base::Permits::create(executor, HELPER_CALLERS);
  for (;;) {
    auto slot = co_await slots->take();
    if (!slot) {
      co_return slot.error();
    }
    auto accepted = co_await listener.accept();
    if (!accepted) {
      helper_log().warn("a caller did not get through: {}", accepted.error().chain_text());
      (void)co_await state->clock.wait_for(ACCEPT_FAILURE_PAUSE);
      continue;
    }
    auto held = std::make_shared<base::Permit>(std::move(*slot));
    base::spawn(executor, "helper caller", serve_helper_connection(std::move(*accepted), state),
                [held](Result<void> served) {
                  if (!served) {
                    helper_log().info("{}", served.error().chain_text());
                  }
                });
  }
}

asio::awaitable<Result<void>> run_at_start(std::function<asio::awaitable<void>()> at_start) {
  co_await at_start();
  co_return base::ok();
}

} // namespace

asio::awaitable<Result<void>> serve_helper_connection(sys::LocalStream stream,
                                                      std::shared_ptr<HelperState> state) {
  auto request =
      co_await (proto::receive_typed_message<proto::HelperRequest>(stream, HELPER_REQUEST_LIMIT) ||
                state->clock.wait_for(HELPER_REQUEST_TIME));
  if (request.index() == 1) {
    co_return base::Error(std::string(HELPER_CALLER_SAYS_NOTHING), base::ErrorKind::TimedOut);
  }
  auto& read = std::get<0>(request);
  if (!read) {
    co_return read.error();
  }
  using Request = proto::HelperRequest;
  if (const auto* release = std::get_if<Request::InstallUpdate>(&read->value)) {
    co_return co_await serve_install(stream, *state, *release);
  }
  if (const auto* set_up = std::get_if<Request::SetUpNetwork>(&read->value)) {
    co_return co_await serve_set_up(stream, *state, set_up->account);
  }
  const Answer mac_only{Answer::Failed{std::string(ONLY_A_MAC)}};
  Result<void> answered = co_await answer(stream, mac_only);
  co_return answered;
}

asio::awaitable<Result<void>> run_update_helper(HelperConfig config,
                                                std::function<asio::awaitable<void>()> stop,
                                                asio::any_io_executor blocking,
                                                base::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = sys::PipeListener::bind(executor, config.socket, sys::PipeAccess::Everyone);
  if (!listener) {
    co_return std::move(listener).context("opening {}", config.socket.string()).error();
  }
  remove_update_leftovers(config.folder);
  if (config.at_start) {
    auto at_start = config.at_start;
    base::spawn(executor, "reopening the app", run_at_start(std::move(at_start)),
                [](Result<void>) {});
  }
  auto state = std::make_shared<HelperState>(
      HelperState{std::move(config), base::Permits::create(executor, 1), blocking, clock});
  helper_log().info("{}", WAITING_FOR_UPDATES);
  (void)co_await (accept_callers(*listener, state) || stop());
  listener->close();
  co_return base::ok();
}

asio::awaitable<Result<void>> serve_one_caller(sys::LocalStream stream, HelperConfig config,
                                               std::function<asio::awaitable<void>()> at_end,
                                               asio::any_io_executor blocking, base::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<HelperState>(
      HelperState{std::move(config), base::Permits::create(executor, 1), blocking, clock});
  auto serving = serve_helper_connection(std::move(stream), state);
  Result<void> served = co_await std::move(serving);
  if (at_end) {
    co_await at_end();
  }
  co_return served;
}

} // namespace quorvel::net
