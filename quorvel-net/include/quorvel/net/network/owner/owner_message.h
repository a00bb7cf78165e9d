#pragma once
// The owner of the system's settings learns of everything through its inbox: an unbounded
// queue whose senders never wait and never learn what became of a message. The owner answers
// callers only through their outboxes.

#include "quorvel/base/permits.h"
#include "quorvel/net/network/callers/caller_outbox.h"
#include "quorvel/net/network/session/caller_wishes.h"

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/clock.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace quorvel::net {

// Raised by one for each adapter the owner creates; the first is 1.
using AdapterGeneration = std::uint64_t;

struct OwnerMessage {
  // After the caller's introduction was answered.
  struct Connected {
    OutboxSender outbox;
    CallerNumber caller;
    ip::NetCallerRole part;
    // Root or the network service's account, whose name server may answer every name here.
    bool may_serve_every_name;
  };
  // After every accepted `Adapter` request: the caller's whole wishes.
  struct Wishes {
    CallerWishes wishes;
    base::Permit permit;
    CallerNumber caller;
  };
  // The caller's answer to `Ping`.
  struct Alive {
    base::Permit permit;
    CallerNumber caller;
  };
  // The connection ended; its permit is the connection's place at the listener.
  struct Gone {
    base::Permit permit;
    CallerNumber caller;
  };
  // The packet pump of this adapter stopped working.
  struct AdapterStopped {
    AdapterGeneration generation;
  };
  struct Stop {};

  std::variant<Connected, Wishes, Alive, Gone, AdapterStopped, Stop> value;
};

class OwnerInbox {
public:
  // False, dropping the message, once the owner has closed its inbox.
  bool send(OwnerMessage message);

  // The next message, waiting at most until `deadline` of the system's steady clock.
  std::optional<OwnerMessage> receive_until(base::Clock::time_point deadline);
  // The next message already queued.
  std::optional<OwnerMessage> try_receive();

  // Later sends fail; what is queued is dropped.
  void close();

private:
  std::mutex mu_;
  std::condition_variable arrived_;
  // Guarded by mu_.
  std::deque<OwnerMessage> queue_;
  bool closed_ = false;
};

} // namespace quorvel::net
