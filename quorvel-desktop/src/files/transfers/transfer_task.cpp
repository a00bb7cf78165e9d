/*
 * Carries one file transfer from its first attempt to an end state. run_transfer loops: it reads
 * the user's decision from the shared state, derives the destination, lets attempt claim it and
 * move the file, and hands the result to settle, which writes the status and says whether to go
 * round again. The shared state is touched under its mutex, and a run whose number no longer
 * matches the state's generation leaves it alone. An aborted run ends without writing a result.
 */
#include "quorvel/desktop/files/transfers/transfer_task.h"

#include "quorvel/desktop/files/paths/file_error_text.h"
#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/files/transfers/transfer_names.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/files/download.h"
#include "quorvel/mesh/agent_client/files/file_requests.h"
#include "quorvel/mesh/agent_client/files/upload.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/code_points.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
// Named apart from other files' helpers, which a unity build may put beside these.
namespace run_parts {

// How one attempt ended.
struct AttemptResult {
  // `resumed_at` is the offset the move reported, 0 when nothing was resumed; `size` ends up as
  // both total and done in the state.
  struct Done {
    std::uint64_t size = 0;
    std::uint64_t resumed_at = 0;
  };
  // The destination is taken.
  struct Exists {};
  struct Error {
    base::Error error;
  };
  std::variant<Done, Exists, Error> value;
};

// Ties progress events to one run. The sink captures its own copies of the state pointer, run
// number, repaint and clock, because move_file drops the reporter at the end of the statement that
// makes it.
class RunReporter {
public:
  RunReporter(const TransferRun& run) : run_(run) {}
  mesh::TransferEventSink sink() const {
    return [state = run_.state, number = run_.run, repaint = run_.runtime.repaint,
            clock = run_.runtime.node.runtime.clock](const TransferProgress& progress) {
      report(*state, number, progress, clock->now(), repaint);
    };
  }

private:
  const TransferRun& run_;
};

// The destination's names as one attempt sees them.
struct Destination {
  std::string name;
  bool overwrite = false;
  // A local path for a download, the machine's path for an upload.
  fs::path local;
  std::string remote;
  // What attempt claims, so that two transfers do not write to one destination at once. For an
  // upload it is built from the machine as well as the path.
  std::string claim_key;
};

// Computed afresh for each attempt, since `number` and `overwrite` follow the decision that settle
// may have stored after the last one. Of `local` and `remote`, the one that does not fit the
// direction stays empty.
Destination destination_of(const TransferRun& run, std::uint32_t number, bool overwrite) {
  Destination destination;
  destination.name = numbered_file_name(run.name, number);
  destination.overwrite = overwrite;
  std::visit(base::Overloaded{
                 [&](const TransferDirection::Download& download) {
                   destination.local = download.local_folder / destination.name;
                   destination.claim_key = local_claim_key(destination.local);
                 },
                 [&](const TransferDirection::Upload& upload) {
                   destination.remote =
                       files::join_remote_path(upload.remote_folder, destination.name);
                   destination.claim_key = remote_claim_key(run.machine, destination.remote);
                 },
             },
             run.direction.value);
  return destination;
}

// Whether the destination is taken: a local entry of any kind (links not followed), or a name
// of the remote folder (letter case ignored in a Windows folder). A failed check counts as
// free.
asio::awaitable<bool> destination_taken(const TransferRun& run, const Destination& destination) {
  // An upload has no local path to test, so the remote folder is listed and searched by name.
  if (const auto* upload = std::get_if<TransferDirection::Upload>(&run.direction.value)) {
    const mesh::AgentTarget target{UPLOAD_LISTING_LIMIT, run.runtime.node, run.runtime.key,
                                   run.machine};
    auto listing = co_await mesh::list_agent_directory(target, upload->remote_folder, run.admin);
    if (!listing) {
      co_return false;
    }
    const bool windows = files::is_windows_path(upload->remote_folder);
    // In a Windows folder both sides are lowered, so an entry "Report.txt" takes the name
    // "report.TXT"; elsewhere the two are different files.
    const std::string wanted = windows ? base::lower_case(destination.name) : destination.name;
    for (const auto& entry : listing->entries) {
      if ((windows ? base::lower_case(entry.name) : entry.name) == wanted) {
        co_return true;
      }
    }
    co_return false;
  }
  // The path is captured by value, so the blocking call does not lean on the caller's
  // `destination`. Because symlink_status looks at the link itself, a link whose target is gone
  // still counts as taken.
  auto there = [path = destination.local] {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
  };
  co_return co_await base::run_blocking(run.runtime.node.runtime.blocking, std::move(there));
}

// The download's refusal of an existing destination, which a check before it can miss when
// the file appears in between.
bool is_destination_exists(const base::Error& error) {
  return error.kind() == base::ErrorKind::AlreadyExists &&
         error.reason<proto::ErrorBody>() == nullptr;
}

// Does the actual copy, once attempt holds the claim and a slot. Download and upload take the same
// password and limits, and both report through `sink`, which must live until the awaited call is
// over.
asio::awaitable<AttemptResult> move_file(const TransferRun& run, const Destination& destination) {
  const mesh::MeshNode& node = run.runtime.node;
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  const mesh::TransferEventSink sink = RunReporter(run).sink();
  if (const auto* download = std::get_if<TransferDirection::Download>(&run.direction.value)) {
    // A folder that is already there is no error for create_directories, so this step can run on
    // every attempt. The message travels back as text and becomes an Io error below.
    auto create = [folder = download->local_folder]() -> std::optional<std::string> {
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) {
        return error.message();
      }
      return std::nullopt;
    };
    if (auto failed = co_await base::run_blocking(node.runtime.blocking, std::move(create))) {
      co_return AttemptResult{
          AttemptResult::Error{base::Error(fmt::format(fmt::runtime(CREATING_FOLDER_FORMAT),
                                                       download->local_folder.string(), *failed),
                                           base::ErrorKind::Io)}};
    }
    mesh::DownloadOptions options;
    options.password = run.admin;
    options.connect_limit = TRANSFER_CONNECT_LIMIT;
    options.no_progress_limit = TRANSFER_NO_PROGRESS_LIMIT;
    options.force = destination.overwrite;
    auto done =
        co_await mesh::download_agent_file(node, run.runtime.key, run.machine,
                                           download->remote_path, destination.local, options, sink);
    if (!done) {
      // Without `overwrite` the refusal turns into the question for the user. With it the error
      // has to stay an Error: Exists would make settle order another Replace attempt, which could
      // meet the same refusal again without end.
      if (!destination.overwrite && is_destination_exists(done.error())) {
        co_return AttemptResult{AttemptResult::Exists{}};
      }
      co_return AttemptResult{AttemptResult::Error{std::move(done.error())}};
    }
    co_return AttemptResult{AttemptResult::Done{done->size, done->offset}};
  }
  const auto& upload = std::get<TransferDirection::Upload>(run.direction.value);
  mesh::UploadOptions options;
  options.password = run.admin;
  options.connect_limit = TRANSFER_CONNECT_LIMIT;
  options.no_progress_limit = TRANSFER_NO_PROGRESS_LIMIT;
  options.overwrite = destination.overwrite;
  auto done = co_await mesh::upload_agent_file(
      node, run.runtime.key, run.machine, upload.local_file, destination.remote, options, sink);
  // Unlike the download, a refused upload is reported as an Error whatever its kind; for uploads
  // Exists comes from the checks in attempt.
  if (!done) {
    co_return AttemptResult{AttemptResult::Error{std::move(done.error())}};
  }
  co_return AttemptResult{AttemptResult::Done{done->size, done->offset}};
}

// The order matters: claim the destination, look whether it is taken, wait for a slot, then mark
// the run as running. Claiming first keeps another transfer of this list from passing the same
// check, and taking the slot last means that waiting for a claim or a listing does not use one up.
// `claim` and `slot` are locals, so they last until move_file has finished.
asio::awaitable<AttemptResult> attempt(const TransferRun& run, const Destination& destination) {
  base::Clock& clock = *run.runtime.node.runtime.clock;
  std::optional<DestinationClaims::Claim> claim = run.claimed->claim(destination.claim_key);
  while (!claim) {
    // Another transfer holds this destination. Without `overwrite` that is as good as an existing
    // file; with it the run pauses and tries again until the claim is free.
    if (!destination.overwrite) {
      co_return AttemptResult{AttemptResult::Exists{}};
    }
    if (auto waited = co_await clock.wait_for(CLAIM_RETRY_PAUSE); !waited) {
      co_return AttemptResult{AttemptResult::Error{std::move(waited.error())}};
    }
    claim = run.claimed->claim(destination.claim_key);
  }
  if (!destination.overwrite && co_await destination_taken(run, destination)) {
    co_return AttemptResult{AttemptResult::Exists{}};
  }
  auto slot = co_await run.slots->take();
  // No slot comes back when the app is closing, so the run ends with that text.
  if (!slot) {
    co_return AttemptResult{AttemptResult::Error{
        base::Error(std::string(APP_CLOSING_TEXT), base::ErrorKind::Cancelled)}};
  }
  mark_running(*run.state, run.run, run.runtime.repaint);
  co_return co_await move_file(run, destination);
}

// The explanation names the remote side in both directions: the file read for a download, the
// folder written to for an upload. The full error chain is kept beside it.
TransferStatus failed_status(const TransferRun& run, const base::Error& error) {
  return std::visit(base::Overloaded{
                        [&](const TransferDirection::Download& download) {
                          return TransferStatus{TransferStatus::Failed{
                              files::explain_file_error(error, files::FileOperation::Read,
                                                        run.machine_name, download.remote_path),
                              error.chain_text()}};
                        },
                        [&](const TransferDirection::Upload& upload) {
                          return TransferStatus{TransferStatus::Failed{
                              files::explain_file_error(error, files::FileOperation::Write,
                                                        run.machine_name, upload.remote_folder),
                              error.chain_text()}};
                        },
                    },
                    run.direction.value);
}

// Writes how the attempt ended; true when the run makes another attempt.
bool settle(const TransferRun& run, AttemptResult result) {
  std::lock_guard lock(run.state->mu);
  TransferState& state = run.state->state;
  // A later run has taken over the state, so this result is dropped and nothing is overwritten.
  if (state.generation != run.run) {
    return false;
  }
  return std::visit(base::Overloaded{
                        [&](const AttemptResult::Done& done) {
                          state.total = done.size;
                          state.done = done.size;
                          state.resumed_at = done.resumed_at;
                          state.status = TransferStatus{TransferStatus::Finished{}};
                          return false;
                        },
                        [&](const AttemptResult::Error& failed) {
                          state.status = failed_status(run, failed.error);
                          return false;
                        },
                        [&](const AttemptResult::Exists&) {
                          state.status = TransferStatus{TransferStatus::Waiting{}};
                          if (!state.decision) {
                            // Taken while the state's mutex is held; code that needs both must
                            // lock them in this order, or the two can deadlock.
                            std::lock_guard batch_lock(run.batch->mu);
                            state.decision = run.batch->decision_for_others;
                          }
                          if (!state.decision) {
                            state.status = TransferStatus{TransferStatus::AlreadyExists{}};
                            return false;
                          }
                          switch (*state.decision) {
                          case ExistingFile::Replace:
                            return true;
                          case ExistingFile::KeepBoth:
                            // The number goes up by one for each name found taken, so if numbers 1
                            // and 2 are in use the third attempt tries 3.
                            ++state.keep_both_number;
                            return true;
                          case ExistingFile::Skip:
                            state.status = TransferStatus{TransferStatus::Skipped{}};
                            return false;
                          }
                          return false;
                        },
                    },
                    result.value);
}

// Whether `thrown` is what a wait throws when its task is aborted: the wait's own stop, or
// those of the branches of a wait on several things at once.
bool is_abort(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& stopped) {
    return stopped.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& several) {
    // Only the first of the collected exceptions decides, and it may itself be a nested group,
    // hence the recursion.
    return is_abort(several.first_exception());
  } catch (...) {
    return false;
  }
}

} // namespace run_parts
} // namespace

// `run` is taken by value so that the coroutine frame owns it; the helpers hold references to it
// and to `destination` across their waits.
asio::awaitable<base::Result<void>> run_transfer(TransferRun run) {
  using namespace run_parts;
  for (;;) {
    std::uint32_t number = 1;
    bool overwrite = false;
    {
      // Read again on each round, since settle may have stored a decision or raised the number.
      // The lock is released before the first co_await, so the mutex is not held while the run is
      // suspended.
      std::lock_guard lock(run.state->mu);
      number = run.state->state.keep_both_number;
      overwrite = run.state->state.decision == ExistingFile::Replace;
    }
    const Destination destination = destination_of(run, number, overwrite);
    std::optional<AttemptResult> result;
    try {
      result = co_await attempt(run, destination);
    } catch (...) {
      // An aborted run is stopped by the wait it is in throwing; it leaves the state to the
      // cancel, retry or decision that aborted it.
      if (!is_abort(std::current_exception())) {
        throw;
      }
    }
    // Still empty means the attempt was aborted. An ordinary failure does not come this way: it is
    // an AttemptResult::Error.
    if (!result) {
      co_return base::ok();
    }
    if (!settle(run, std::move(*result))) {
      break;
    }
  }
  if (run.runtime.repaint) {
    run.runtime.repaint();
  }
  co_return base::ok();
}

} // namespace quorvel::desktop
