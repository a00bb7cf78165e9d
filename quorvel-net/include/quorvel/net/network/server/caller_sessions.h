#pragma once
// What becomes of a caller the listener let in: the connection set-up and the caller session
// run behind this seam, one call per connection, on the connection's own task.

#include "quorvel/net/network/callers/connection/caller_connection.h"
#include "quorvel/net/network/server/caller_slots.h"

#include "quorvel/ip/program/account_places.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace quorvel::net {

// One accepted connection with what the listener learnt of it.
struct AcceptedCaller {
  // From 1 upwards; names the caller in every log line (field `caller`).
  std::uint64_t number = 0;
  sys::LocalStream stream;
  // Whether the account at the other end may take the client part (root or the network
  // service's account).
  bool may_be_client = false;
  // Held until the caller is done with; its slot comes back when it goes.
  CallerPermit permit;
  // The account's place, held by the listener's task of the connection until it ends.
  ip::AccountPlace place;
};

class CallerSessions {
public:
  virtual ~CallerSessions() = default;
  // Serves `caller` until its connection ends. An error ends the connection and is logged at
  // INFO with the caller's number; an orderly end is not logged.
  virtual boost::asio::awaitable<base::Result<void>> serve(AcceptedCaller caller) = 0;
};

// Each caller's connection set-up and session, whose wishes go to the owner of the system's
// settings. The connection's own task logs how it ended and tells the owner `Gone` with the
// caller's slot, so `serve` itself never fails.
class OwnerCallerSessions final : public CallerSessions {
public:
  explicit OwnerCallerSessions(CallerServices services) : services_(services) {}
  boost::asio::awaitable<base::Result<void>> serve(AcceptedCaller caller) override;

private:
  CallerServices services_;
};

} // namespace quorvel::net
