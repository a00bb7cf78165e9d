#pragma once
// What the signed-rules model asks of a device's connection to its control plane: join keys,
// and keeping the device's copy of the network's signed rules in step with the control
// plane's. The network session of the program fills it; tests fill it with fakes.
//
// Every call is one request to the control plane, or a few, that fail with kind TimedOut when
// they take longer than `time_limit`. Refusals of the control plane and of the rules checks
// come back as errors with their texts.

#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvel::mesh {

// A join ticket and when what it opens ends, milliseconds since 1970 (none: never).
struct IssuedTicket {
  proto::JoinTicket ticket;
  std::optional<std::uint64_t> until_ms;

  friend bool operator==(const IssuedTicket&, const IssuedTicket&) = default;
};

// What the control plane did with a version handed to it.
enum class RulesPush {
  // It keeps the version.
  Kept,
  // It holds a newer version than the one this version follows.
  Behind,
};

class RulesControlClient {
public:
  virtual ~RulesControlClient() = default;

  // Fetches the versions newer than the keeper's newest, checks and stores them, and gives the
  // keeper's current rules; null when the network's rules are not signed.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
  ensure_rules_current(std::chrono::milliseconds time_limit) = 0;

  // Fetches the versions after the keeper's newest, checks and stores them, and gives the new
  // current rules (never null).
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
  sync_rules_with_control(std::chrono::milliseconds time_limit) = 0;

  // Hands a version this device signed to the control plane.
  virtual boost::asio::awaitable<base::Result<RulesPush>>
  push_rules_to_control(const SealedVersion& version, std::chrono::milliseconds time_limit) = 0;

  // A new join key with the terms of `request`: the ticket made from the answer (the control
  // plane's id, addresses and relays, the key text as `key`, no trust part) and the key's end.
  // Another kind of answer fails with "unexpected response: " and the answer.
  virtual boost::asio::awaitable<base::Result<IssuedTicket>>
  request_join_key(const proto::ControlRequest::CreateJoinKey& request,
                   std::chrono::milliseconds time_limit) = 0;

  // The parts of a ticket that the control plane gives over the signed-rules exchange: its id,
  // addresses and relays. The key and trust part are the asker's to fill in.
  virtual boost::asio::awaitable<base::Result<proto::JoinTicket>>
  request_ticket_parts(std::chrono::milliseconds time_limit) = 0;
};

} // namespace quorvel::mesh
