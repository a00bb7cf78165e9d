#include "quorvel/agent/updates/helper_hand_off.h"

#include "quorvel/sys/install_folders.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> hand_off(mesh::HelperHandOff setup) {
  auto asking = mesh::ask_helper_to_install(std::move(setup));
  base::Result<mesh::HelperInstall> installed = co_await std::move(asking);
  if (!installed) {
    co_return std::move(installed.error());
  }
  if (*installed == mesh::HelperInstall::NotInstalledByHelper) {
    co_return base::Error(no_right_to_install_text(), base::ErrorKind::PermissionDenied);
  }
  co_return base::ok();
}

} // namespace

std::string no_right_to_install_text() {
  return fmt::format(fmt::runtime(NO_RIGHT_TO_INSTALL), sys::INSTALL_ALLOWER);
}

InstallRoutine helper_hand_off(mesh::HelperConnector connect, base::Clock& clock,
                               asio::any_io_executor blocking) {
  return [connect = std::move(connect), &clock, blocking = std::move(blocking)](
             proto::SignedRelease release, std::filesystem::path installer) {
    return hand_off(mesh::HelperHandOff{connect, std::move(release), std::move(installer),
                                        /*return_when_started=*/true, &clock, blocking});
  };
}

} // namespace quorvel::agent
