#pragma once
// The network pipe's listener: the pipe, mode 0666 in the protected folder, whose callers
// are judged by their account before anything is read from them, and the accept loop that
// hands each caller it lets in, with its caller number and slot, to the caller sessions.

#include "quorvel/net/network/server/caller_accounts.h"
#include "quorvel/net/network/server/caller_sessions.h"
#include "quorvel/net/network/server/caller_slots.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net {

// How long the loop waits after a failed accept, with the slot held.
inline constexpr std::chrono::milliseconds FAILED_ACCEPT_PAUSE{200};

class NetPipeListener {
public:
  // Checks the `allow` entries (each a decimal user number), then listens at `pipe`. Fails
  // with the context OPENING_PIPE (the pipe's path) over: the first entry that is not a user
  // number (kind InvalidInput, the entry quoted and NOT_AN_ACCOUNT), a pipe that another
  // server still answers on (kind AlreadyExists), or the system's error.
  static base::Result<NetPipeListener> open(boost::asio::any_io_executor executor,
                                            const std::filesystem::path& pipe,
                                            const std::vector<std::string>& allow,
                                            std::optional<AccountId> service_user);

  // Accepts callers until cancelled, one at a time, each with the next caller number (from 1)
  // and a caller slot taken before its accept. A caller whose account may not call is closed
  // at once and logged at INFO with its number and account, and so is one whose account holds
  // all the connections it may (AccountPlaces); a failed accept is logged at WARN
  // and followed by FAILED_ACCEPT_PAUSE on `clock`. Each caller let in is served by `sessions`
  // on a task of `connections`. `sessions`, `clock` and `connections` outlive the loop and
  // the tasks it starts. Ends with kind Cancelled.
  boost::asio::awaitable<base::Result<void>>
  accept_callers(CallerSessions& sessions, base::Clock& clock, base::StopSource& connections);

  const std::filesystem::path& path() const { return listener_.path(); }

private:
  NetPipeListener(sys::PipeListener listener, CallerAccounts accounts, CallerSlots slots)
      : listener_(std::move(listener)), accounts_(std::move(accounts)), slots_(std::move(slots)) {}

  sys::PipeListener listener_;
  CallerAccounts accounts_;
  CallerSlots slots_;
  // Root's and the network service's places are kept out of what the others share.
  AccountPlaces places_{CALLER_SLOTS - 2 * ACCOUNT_CONNECTIONS};
};

} // namespace quorvel::net
