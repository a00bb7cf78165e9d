#pragma once
// One run of a transfer on the app's runtime: it claims the destination, checks that it is
// free unless the file is to be replaced, takes one of the list's slots, moves the file with
// the machine's agent (download_agent_file, upload_agent_file) and writes the end into the
// transfer's state, all of it only while its run number is the transfer's current one. An
// existing destination asks the transfer's decision, then its batch's, then the person.
// Aborting the run releases its claim, slot, connection and files where it waits.

#include "quorvel/desktop/files/transfers/transfer_list.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds TRANSFER_CONNECT_LIMIT{30};
inline constexpr std::chrono::seconds TRANSFER_NO_PROGRESS_LIMIT{300};
// The time allowed for the folder listing of an upload's conflict check.
inline constexpr std::chrono::seconds UPLOAD_LISTING_LIMIT{20};
// The pause between two claims of a destination in use, for a run that replaces it.
inline constexpr std::chrono::milliseconds CLAIM_RETRY_PAUSE{200};

inline constexpr std::string_view APP_CLOSING_TEXT = "the app is closing";
// "{}" the folder, "{}" the cause.
inline constexpr std::string_view CREATING_FOLDER_FORMAT = "creating {}: {}";

// What a run is given: copies of the transfer's fields and shares of what it writes and uses.
struct TransferRun {
  TransferRuntime runtime;
  std::string machine_name;
  std::optional<std::string> admin;
  crypto::EndpointId machine;
  std::string name;
  TransferDirection direction;
  std::shared_ptr<SharedTransferState> state;
  std::shared_ptr<TransferBatch> batch;
  std::shared_ptr<base::Permits> slots;
  std::shared_ptr<DestinationClaims> claimed;
  std::uint64_t run = 0;
};

// Runs until the transfer ends, fails, is skipped or waits for a decision. Never fails itself:
// everything goes into the state.
boost::asio::awaitable<base::Result<void>> run_transfer(TransferRun run);

} // namespace quorvel::desktop
