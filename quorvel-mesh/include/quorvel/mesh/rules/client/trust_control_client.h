#pragma once
// The control plane as the signed-rules model asks it (rules_control_client.h), reached by a
// device of the network: each call is one or a few questions of its own on the control protocol
// or `quorvel/trust/1`.

#include "quorvel/mesh/rules/client/rules_control_client.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quorvel::mesh {

class TrustControlClient final : public RulesControlClient {
public:
  // The versions this device hands in are drafted from the rules that `asker`'s keeper holds.
  explicit TrustControlClient(RulesAsker asker) : asker_(std::move(asker)) {}

  boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
  ensure_rules_current(std::chrono::milliseconds time_limit) override;

  boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
  sync_rules_with_control(std::chrono::milliseconds time_limit) override;

  // The version follows the keeper's newest rules.
  boost::asio::awaitable<base::Result<RulesPush>>
  push_rules_to_control(const SealedVersion& version,
                        std::chrono::milliseconds time_limit) override;

  // Fails with `UNEXPECTED_RESPONSE_FORMAT` for another kind of answer, and with the failure
  // of reading the ticket in the answer; an answer without a ticket gives one of the control
  // plane that this device knows.
  boost::asio::awaitable<base::Result<IssuedTicket>>
  request_join_key(const proto::ControlRequest::CreateJoinKey& request,
                   std::chrono::milliseconds time_limit) override;

  boost::asio::awaitable<base::Result<proto::JoinTicket>>
  request_ticket_parts(std::chrono::milliseconds time_limit) override;

private:
  RulesAsker asker_;
};

} // namespace quorvel::mesh
