#pragma once
// What the agent's file requests share: the executor of their blocking work, the clock, the
// agent's own folders that peers never reach, the home folder that relative paths start from,
// the transfer slots and the memory of partial uploads. The agent holds one `FileService` for
// as long as it serves; every request borrows it.
//
// A request also gets the peer's right as a `PeerRight`: a long transfer or deletion stops
// when the signed rules withdraw it.

#include "quorvel/agent/files/partial_files.h"
#include "quorvel/agent/files/path_checks.h"
#include "quorvel/agent/files/transfer_slots.h"
#include "quorvel/agent/trust/lost_permission.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/permissions.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::agent {

// How long a transfer's data may stop moving before the transfer ends.
inline constexpr std::chrono::seconds TRANSFER_IDLE_LIMIT{60};
// "{}" is the failure of the blocking work itself.
inline constexpr std::string_view FILE_TASK_FAILED = "file task failed: {}";

class FileService {
public:
  // `clock` must outlive the service; `home` is the agent account's home folder, none when the
  // system names none; `idle_limit` how long a transfer may go without its data moving.
  FileService(boost::asio::any_io_executor blocking, base::Clock& clock,
              ProtectedFolders protected_folders, std::optional<std::filesystem::path> home,
              base::Clock::duration idle_limit = TRANSFER_IDLE_LIMIT)
      : blocking_(std::move(blocking)), clock_(&clock),
        protected_folders_(std::move(protected_folders)), home_(std::move(home)),
        idle_limit_(idle_limit) {}
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  const boost::asio::any_io_executor& blocking() const { return blocking_; }
  base::Clock& clock() const { return *clock_; }
  const ProtectedFolders& protected_folders() const { return protected_folders_; }
  const std::optional<std::filesystem::path>& home() const { return home_; }
  base::Clock::duration idle_limit() const { return idle_limit_; }
  TransferSlots& slots() { return slots_; }
  PartialFiles& partial_files() { return partial_files_; }

private:
  // Set once.
  boost::asio::any_io_executor blocking_;
  base::Clock* clock_;
  ProtectedFolders protected_folders_;
  std::optional<std::filesystem::path> home_;
  base::Clock::duration idle_limit_;
  // Each safe from any thread.
  TransferSlots slots_;
  PartialFiles partial_files_;
};

// The peer's hold of the permission a request needs, as the signed rules say while it runs.
struct PeerRight {
  // Whose right it is; the peer's share of the transfer slots is counted by it.
  crypto::EndpointId peer;
  proto::Permission permission = proto::Permission::Read;
  // Whether the peer holds it now; called from blocking work too.
  std::function<bool()> held;
  // Completes once the peer no longer holds it, never while it does.
  std::function<boost::asio::awaitable<void>()> lost;
};

// A right of `peer` that is never withdrawn (its `lost` ends only when stopped), for peers that
// no signed rules govern. `clock` must outlive it.
PeerRight lasting_right(const crypto::EndpointId& peer, proto::Permission permission,
                        base::Clock& clock);

// The failure of a transfer that stopped because the peer lost `permission` (code Forbidden),
// as answered to the peer.
base::Error lost_permission_error(proto::Permission permission);

// The same failure once the transfer is under way: its stream is reset and nothing answered, so
// it carries no code of an answer.
base::Error transfer_stopped_error(proto::Permission permission);

// The `Error` answer of a file failure: its code (place_error.h) and its outermost text.
proto::ErrorBody file_error_body(const base::Error& error);

// Internal FILE_TASK_FAILED with `what`.
base::Error file_task_failed(std::string_view what);

// Runs `work` (which gives a `base::Result`) on the service's blocking executor; an exception
// that escapes it becomes Internal FILE_TASK_FAILED.
template <class Work>
auto run_file_task(const FileService& service, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  auto guarded = [work = std::move(work)]() mutable -> Value {
    try {
      return work();
    } catch (const std::exception& failure) {
      return file_task_failed(failure.what());
    } catch (...) {
      return file_task_failed("unknown exception");
    }
  };
  boost::asio::any_io_executor blocking = service.blocking();
  co_return co_await base::run_blocking(std::move(blocking), std::move(guarded));
}

} // namespace quorvel::agent
