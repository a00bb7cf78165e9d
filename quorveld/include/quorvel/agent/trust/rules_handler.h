#pragma once
// The handler of `quorvel/trust/1` on a machine in a network: other devices compare their
// signed rules with this machine's keeper (rules_exchange.h). Each connection, in order:
//
//     1. a permit without waiting: one of MEMBER_CONNECTIONS for a member device of the rules,
//        else one of STRANGER_CONNECTIONS; and the peer's mark, taken only while no other
//        exchange with it runs. Without both: close 429 "too many connections"
//     2. the post-quantum admission (pq_admission.h, warnings under quorveld::rules)
//     3. the exchange within RULES_EXCHANGE_TIME, else close 408 "idle"; a failed exchange is
//        logged (COMPARING_RULES_FAILED) and the connection left to end
//
// Permit and mark are held from step 1 to the end and given back on every way out. A peer that
// is no member is still served, from the smaller pool: only the exchange tells them apart.

#include "quorvel/agent/trust/rules_exchange.h"
#include "quorvel/base/permits.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::size_t MEMBER_CONNECTIONS = 256;
inline constexpr std::size_t STRANGER_CONNECTIONS = 32;
inline constexpr std::chrono::seconds RULES_EXCHANGE_TIME{60};
// The log target of the handler.
inline constexpr std::string_view RULES_LOG_TARGET = "quorveld::rules";
// Information line; "{}" is the exchange's failure with its causes.
inline constexpr std::string_view COMPARING_RULES_FAILED = "comparing rules failed: {}";

// The peers whose exchange is under way. Any thread may take and drop marks.
class ComparingPeers : public std::enable_shared_from_this<ComparingPeers> {
public:
  // The mark of one peer; dropping it takes the peer out again.
  class Mark {
  public:
    Mark(Mark&&) noexcept = default;
    Mark& operator=(Mark&&) noexcept = default;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark();

  private:
    friend class ComparingPeers;
    Mark(std::shared_ptr<ComparingPeers> peers, const crypto::EndpointId& peer)
        : peers_(std::move(peers)), peer_(peer) {}
    std::shared_ptr<ComparingPeers> peers_;
    crypto::EndpointId peer_;
  };

  static std::shared_ptr<ComparingPeers> create() {
    return std::shared_ptr<ComparingPeers>(new ComparingPeers());
  }

  // The peer's mark, or none while it has one already (that exchange keeps it).
  std::optional<Mark> begin_comparing(const crypto::EndpointId& peer);

private:
  ComparingPeers() = default;
  void end_comparing(const crypto::EndpointId& peer);

  std::mutex mutex_;
  // Guarded by mutex_.
  std::set<crypto::EndpointId> peers_;
};

// What the handler is built from.
struct RulesSetup {
  std::shared_ptr<mesh::RulesKeeper> keeper;
  // This machine's key, for the post-quantum admission.
  mesh::DeviceKey secret;
  // Shared by every rules exchange of the agent.
  std::shared_ptr<RulesExchangeMemory> memory;
  // Must outlive the handler and its connections.
  base::Clock* clock = nullptr;
};

class Rules final : public transport::ProtocolHandler {
public:
  Rules(RulesSetup setup, const boost::asio::any_io_executor& executor);

  // Serves one connection as above; always succeeds (every outcome is handled here).
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

private:
  std::shared_ptr<mesh::RulesKeeper> keeper_;
  std::shared_ptr<base::Permits> members_;
  std::shared_ptr<base::Permits> strangers_;
  std::shared_ptr<ComparingPeers> comparing_;
  mesh::DeviceKey secret_;
  std::shared_ptr<RulesExchangeMemory> memory_;
  base::Clock* clock_;
};

} // namespace quorvel::agent
