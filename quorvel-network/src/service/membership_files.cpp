/*
 * Deletes what the state directory holds about the network's membership and, separately, what an
 * unfinished join left there. forget_membership clears the HTTPS trust marker first and stops if
 * that fails, then drops the membership in memory, then deletes the files on the blocking pool. In
 * that last part the membership file and the device key must go, while errors from removing the
 * DNS file and the block lists are ignored.
 */
#include "quorvel/network/service/membership_files.h"

#include "quorvel/network/settings/marker_files.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/network_map_file.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <system_error>

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;

// A missing file is gone already.
base::Result<void> delete_file(const fs::path& path) {
  std::error_code failed;
  fs::remove(path, failed);
  if (failed && failed != std::errc::no_such_file_or_directory) {
    return base::error_from_code(failed);
  }
  return {};
}

// The files after the marker, off the event loop: forgetting the rules blocks.
base::Result<void> forget_membership_files(const fs::path& dir) {
  mesh::forget_saved_rules(dir);
  mesh::clear_pq_only_routing();
  const fs::path membership = dir / mesh::MEMBERSHIP_FILE;
  // The membership goes before the key: if it cannot be deleted, the return here leaves the key in
  // place beside it.
  if (auto deleted = delete_file(membership); !deleted) {
    return std::move(deleted).context("deleting {}", membership.string());
  }
  std::error_code ignored;
  mesh::remove_network_map_file(dir);
  fs::remove(dir / NETWORK_DNS_FILE, ignored);
  fs::remove_all(dir / BLOCK_LISTS_FOLDER, ignored);
  if (auto deleted = delete_file(dir / mesh::DEVICE_KEY_FILE); !deleted) {
    return std::move(deleted).context("{}", DELETING_THE_KEY);
  }
  return {};
}

} // namespace

boost::asio::awaitable<base::Result<void>> forget_membership(ServiceState& state) {
  const fs::path dir = state.options.state_dir;
  if (auto marked = set_marker_file(dir, TRUST_HTTPS_MARKER, false); !marked) {
    co_return marked;
  }
  state.trust_https->set(false);
  // From here private_network_on treats the network as off, even if deleting the files then fails.
  state.membership.reset();
  // The path is captured by value because the work runs on the pool, away from this coroutine.
  auto forget = [dir] {
    return forget_membership_files(dir);
  };
  co_return co_await base::run_blocking(*state.runtime.blocking, std::move(forget));
}

base::Result<void> remove_unfinished_join(const fs::path& state_dir) {
  std::error_code failed;
  fs::remove_all(state_dir / JOINING_FOLDER, failed);
  if (failed && failed != std::errc::no_such_file_or_directory) {
    return base::error_from_code(failed).context("{}", DELETING_UNFINISHED_JOIN);
  }
  return {};
}

} // namespace quorvel::network
