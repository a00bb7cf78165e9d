#include "quorvel/agent/updates/fetch_update.h"

#include "quorvel/mesh/update/update_service.h"

#include "quorvel/base/blocking_call.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace quorvel::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint8_t download_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) {
    return 100;
  }
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = received > MAX / 100 ? MAX : received * 100;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / total, 100));
}

asio::awaitable<base::Result<std::optional<FetchedRelease>>>
fetch_offered_update(FetchSetup setup) {
  auto checking = mesh::check_offered_update(setup.node, setup.control, setup.target, setup.key,
                                             UPDATE_SERVICE_LIMIT);
  base::Result<std::optional<proto::SignedRelease>> offered = co_await std::move(checking);
  if (!offered) {
    co_return std::move(offered.error());
  }
  if (!*offered || (*offered)->release.build <= setup.build) {
    co_return std::nullopt;
  }
  proto::SignedRelease release = std::move(**offered);
  set_agent_update_status(*setup.status, {UpdateStatus::Downloading{0}});

  auto make_dir = [dir = setup.dir]() -> base::Result<void> {
    std::error_code code;
    fs::create_directories(dir, code);
    if (code) {
      return base::error_from_code(code).context("creating {}", dir.string());
    }
    return base::ok();
  };
  if (auto made =
          co_await base::run_blocking_step(setup.node.runtime.blocking, std::move(make_dir));
      !made) {
    co_return std::move(made.error());
  }
  fs::path destination = setup.dir / setup.file_name;
  mesh::DownloadProgress progress = [status = setup.status](std::uint64_t received,
                                                            std::uint64_t total) {
    set_agent_update_status(*status,
                            {UpdateStatus::Downloading{download_percent(received, total)}});
  };
  auto downloading =
      mesh::download_release(std::move(setup.node), std::move(setup.control), release, destination,
                             UPDATE_SERVICE_LIMIT, std::move(progress));
  if (auto downloaded = co_await std::move(downloading); !downloaded) {
    co_return std::move(downloaded.error());
  }
  co_return FetchedRelease{std::move(release), std::move(destination)};
}

} // namespace quorvel::agent
