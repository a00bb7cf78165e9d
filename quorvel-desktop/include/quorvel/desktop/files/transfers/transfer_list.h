#pragma once
// The app's one list of file transfers between this computer and the network's machines, and
// the records its transfers share with their background runs.
//
//     window thread                     runtime
//     add / start ─ spawns a run ──────> run_transfer (transfer_task.h)
//     cancel / retry / decide            claims the destination, takes 1 of 3 slots,
//       (abort the run, start anew)      mark_running, report(...) per progress message,
//     panel: reads each state            writes the end into the state
//       under its own lock
//
// Every write of a run carries its run number; `start` and `cancel` move the transfer's
// `generation` on, so a late write of a superseded run changes nothing. The list is not kept
// across restarts; a cancelled or failed download's partial file stays for a later run to
// resume, and goes only with `remove` and `clear_finished`.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/dialogs/file_dialogs.h"
#include "quorvel/desktop/files/paths/file_error_text.h"

#include "quorvel/mesh/agent_client/files/transfer_attempts.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// How many transfers move data at once.
inline constexpr std::size_t TRANSFER_SLOTS = 3;
// The least time between two speed samples, and how long samples are kept.
inline constexpr std::chrono::milliseconds SAMPLE_INTERVAL{200};
inline constexpr std::chrono::seconds SAMPLES_KEPT{4};

struct TransferDirection {
  struct Download {
    // The machine's file.
    std::string remote_path;
    std::filesystem::path local_folder;
    // A name the person chose already (a Save-as dialog); such a download replaces what the
    // person chose to replace.
    std::optional<std::string> local_name;
  };
  struct Upload {
    std::filesystem::path local_file;
    // The machine's folder to write into.
    std::string remote_folder;
  };
  std::variant<Download, Upload> value;
};

struct TransferRequest {
  TransferDirection direction;
  std::optional<std::uint64_t> known_size;
};

// The statuses in the order the panel sorts and colours them by.
struct TransferStatus {
  struct Waiting {};
  struct Running {};
  struct Retrying {
    std::string error;
    std::uint32_t attempt = 0;
  };
  struct AlreadyExists {};
  struct Skipped {};
  struct Finished {};
  struct Failed {
    // The failure in words for the download's remote file or the upload's remote folder.
    files::FileErrorText explanation;
    // The failure's message and each of its causes, after ": ".
    std::string error;
  };
  struct Cancelled {};
  std::variant<Waiting, Running, Retrying, AlreadyExists, Skipped, Finished, Failed, Cancelled>
      value;

  // Waiting, running, retrying or waiting for a decision: not yet ended.
  bool active() const { return value.index() <= 3; }
};

struct SpeedSample {
  base::Clock::time_point at;
  std::uint64_t done = 0;
};

struct TransferState {
  std::optional<std::uint64_t> total;
  // Oldest first.
  std::deque<SpeedSample> samples;
  TransferStatus status{TransferStatus::Waiting{}};
  // Bytes of the file at the destination, a resumed download's earlier part included.
  std::uint64_t done = 0;
  // `done` at the first progress of the current run; 0 for a run from the file's start.
  std::uint64_t resumed_at = 0;
  // The number of the current run.
  std::uint64_t generation = 0;
  // 1 for the plain name, then the keep-both number.
  std::uint32_t keep_both_number = 1;
  // The next progress report begins a new run's samples.
  bool restarted = true;
  std::optional<ExistingFile> decision;
};

// One transfer's state behind its own lock.
struct SharedTransferState {
  mutable std::mutex mu;
  TransferState state;
};

// What the transfers of one add share: the answer for the others of that add.
struct TransferBatch {
  mutable std::mutex mu;
  std::optional<ExistingFile> decision_for_others;
};

// The destinations in use by a run or a deletion. A claim is held by its guard.
class DestinationClaims : public std::enable_shared_from_this<DestinationClaims> {
public:
  class Claim {
  public:
    Claim(std::shared_ptr<DestinationClaims> claims, std::string key)
        : claims_(std::move(claims)), key_(std::move(key)) {}
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept = default;
    ~Claim();

  private:
    std::shared_ptr<DestinationClaims> claims_;
    std::string key_;
  };

  // None while the key is claimed.
  std::optional<Claim> claim(std::string key);

private:
  std::mutex mu_;
  // Guarded by mu_.
  std::set<std::string> keys_;
};

// The claim key of a local destination: its path as text (this computer's names keep their
// case), and of a remote one: the machine's id, ":", the remote path.
std::string local_claim_key(const std::filesystem::path& destination);
std::string remote_claim_key(const crypto::EndpointId& machine, std::string_view destination);

struct Transfer {
  std::string machine_name;
  // The administrator password when the Files page works as the administrator: every request
  // of the transfer then travels inside `Admin`. Never written to a log or a debug text.
  std::optional<std::string> admin;
  crypto::EndpointId machine;
  // Shown to people and used for the destination.
  std::string name;
  TransferDirection direction;
  std::shared_ptr<SharedTransferState> state;
  std::shared_ptr<TransferBatch> batch;
  std::uint64_t id = 0;
  std::optional<ActionTask> task;
  // The file-exists question was closed without an answer.
  bool question_dismissed = false;
};

// What the runs of a list use: the node and key they reach machines with, where they run, and
// how they ask the window for a frame.
struct TransferRuntime {
  mesh::MeshNode node;
  mesh::DeviceKey key;
  RepaintRequest repaint;
  // The node of the moment a run starts, for a node that a rebind replaces; none: `node`.
  std::function<mesh::MeshNode()> current_node;
};

using TransferProgress = mesh::TransferEvent;

// The name of a new transfer: the upload's local file name, the download's chosen name, or
// the last name of its remote path as a name inside the local folder.
std::string transfer_name(const TransferDirection& direction);

class TransferList {
public:
  explicit TransferList(TransferRuntime runtime);
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;
  // Aborts every run.
  ~TransferList();

  // One transfer per request, sharing one new batch, each started.
  void add(std::string machine_name, std::optional<std::string> admin,
           const crypto::EndpointId& machine, std::vector<TransferRequest> requests);
  // A waiting, running or retrying transfer is cancelled; other statuses stay.
  void cancel(std::uint64_t id);
  void cancel_all();
  // A new run in a new batch, at the same place in the list.
  void retry(std::uint64_t id);
  // The answer to the file-exists question of transfer `id`; with `for_others` it also
  // answers the transfers of the same batch that wait for one, and those that meet an existing
  // file later.
  void decide(std::uint64_t id, ExistingFile decision, bool for_others);
  // An ended transfer leaves the list; a cancelled or failed download's partial file is
  // deleted unless a run uses that destination.
  void remove(std::uint64_t id);
  void clear_finished();
  // Every transfer of `machine` makes its next requests as the administrator with `password`
  // (empty when the mode needs none), or, with none, not as the administrator; the transfers
  // of other machines keep theirs.
  void set_admin_password_for_machine(const crypto::EndpointId& machine,
                                      const std::optional<std::string>& password);

  const std::vector<Transfer>& transfers() const { return transfers_; }
  Transfer* find(std::uint64_t id);

private:
  void start(Transfer& transfer);
  void delete_unfinished(const Transfer& transfer);

  TransferRuntime runtime_;
  std::vector<Transfer> transfers_;
  std::shared_ptr<base::Permits> slots_;
  std::shared_ptr<DestinationClaims> claimed_;
  std::uint64_t next_id_ = 0;
};

// The person's answer to the file-exists question about transfer `asked`; with `for_all`,
// also the answer of the other transfers of its batch (`TransferList::decide`).
void answer_existing_file(TransferList& list, std::uint64_t asked, ExistingFile choice,
                          bool for_all);

// Called by a run once it holds a slot: the transfer is running, its samples start anew.
void mark_running(SharedTransferState& shared, std::uint64_t run, const RepaintRequest& repaint);
// One progress message of run `run` at `now`, with the speed samples kept as the panel needs
// them: one at most every SAMPLE_INTERVAL, the last SAMPLES_KEPT (at least two).
void report(SharedTransferState& shared, std::uint64_t run, const TransferProgress& progress,
            base::Clock::time_point now, const RepaintRequest& repaint);

} // namespace quorvel::desktop
