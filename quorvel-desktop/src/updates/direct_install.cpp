#include "quorvel/desktop/updates/direct_install.h"

#include "quorvel/mesh/update/helper_install.h"

#include "quorvel/sys/socket_program.h"

#include "quorvel/base/blocking_call.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

std::string ended_text(const sys::ExitStatus& status) {
  if (status.code) {
    return fmt::format("exit code: {}", *status.code);
  }
  return fmt::format("signal {}", status.signal.value_or(0));
}

} // namespace

asio::awaitable<base::Result<void>> install_directly(DirectInstall install) {
  install.status->set(UpdateStatus{UpdateStatus::Asking{}});
  const std::vector<std::string> arguments{install.helper_program.string(), "helper",
                                           "install-update"};
  base::Result<sys::SocketProgram> started = sys::SocketProgram::start(install.elevate, arguments);
  if (!started) {
    co_return std::move(started.error()).context("{}", STARTING_THE_INSTALLER);
  }
  // Shared with the wait on the blocking pool.
  auto program = std::make_shared<sys::SocketProgram>(std::move(*started));
  auto executor = co_await asio::this_coro::executor;
  base::Result<sys::LocalStream> stream =
      sys::local_stream_of(executor, std::move(*program->take_socket()));
  if (!stream) {
    co_return std::move(stream.error()).context("{}", STARTING_THE_INSTALLER);
  }
  mesh::HelperHandOff hand_off{{},
                               std::move(install.release),
                               std::move(install.installer),
                               true,
                               install.clock,
                               install.blocking};
  // Named before the wait: g++ 12 destroys a temporary argument of a coroutine twice there.
  auto handing = mesh::hand_over_once(*stream, std::move(hand_off));
  base::Result<void> handed = co_await std::move(handing);
  boost::system::error_code ignored;
  (void)stream->close(ignored);
  if (handed) {
    // Not waited for: it installs on after the app, which quits now, and no thread is held
    // meanwhile.
    co_return base::ok();
  }
  // With the stream closed, the elevated copy ends by itself.
  auto waiting = [program] {
    return program->wait();
  };
  base::Result<sys::ExitStatus> ended =
      co_await base::run_blocking_step(install.blocking, std::move(waiting));
  const bool unanswered = handed.error().chain_text() == mesh::HELPER_GAVE_NO_ANSWER;
  if (unanswered && ended && ended->code != 0) {
    co_return base::Error(fmt::format(fmt::runtime(INSTALLER_STOPPED), ended_text(*ended)),
                          base::ErrorKind::PermissionDenied);
  }
  co_return std::move(handed.error());
}

} // namespace quorvel::desktop
