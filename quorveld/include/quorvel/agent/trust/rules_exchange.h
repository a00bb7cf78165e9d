#pragma once
// The rules exchange that the agent serves to other devices on `quorvel/trust/1`, from its
// keeper of the network's signed rules. It answers two questions and refuses the rest, which
// are for the control plane:
//
//     Versions after n?   Behind m        when n is newer than this machine's newest m (asked
//                                         before anything else, of members and strangers)
//                         Refused 2       the asker is no current member of the rules
//                         State           the versions after n (the newest alone without n),
//                                         at most MAX_ANSWER_VERSIONS and ANSWER_BUDGET bytes of
//                                         headers and seals but at least one header, the
//                                         document when they reach the newest; `more` when
//                                         newer ones stay behind
//                         Refused 4       the versions after n are no longer kept
//     Offer versions      Done            stored (or nothing new); only correctly signed
//                                         versions can be, so strangers may offer too
//                         Refused 5       the store's refusal, which for a member becomes the
//                                         keeper's problem (OTHER_DEVICE_HAS_OTHER_RULES)
//                                         unless only the control plane may bring that version
//     anything else       Refused 5       ONLY_CONTROL_ANSWERS
//     (no rules kept)     Unsigned        to every request; an offer is not stored
//
// One request and one answer per stream. The limits of one connection are chosen when it
// starts, by whether the asker is a current member then:
//
//     peer       request frame   requests   time for the whole exchange
//     member     12 MiB          no limit   none of its own (the handler's)
//     other      64 KiB          2          5 s, then "timed out"
//
// Every request frame is read only while it holds its frame limit out of the agent's one
// `RulesExchangeMemory`, shared by all exchanges; a request that finds the budget spent is
// answered Refused 9 (busy) without being read.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t MEMBER_REQUEST_BYTES = std::size_t{12} * 1024 * 1024;
inline constexpr std::size_t STRANGER_REQUEST_BYTES = std::size_t{64} * 1024;
inline constexpr std::size_t STRANGER_REQUESTS = 2;
inline constexpr std::chrono::seconds STRANGER_EXCHANGE_LIMIT{5};
// How long an exchange that reached its request limit waits for the peer to read the last
// answer and close.
inline constexpr std::chrono::seconds LAST_ANSWER_GRACE{5};
inline constexpr std::size_t MAX_ANSWER_VERSIONS = mesh::MAX_TAIL_VERSIONS;
inline constexpr std::size_t ANSWER_BUDGET = mesh::MAX_TAIL_BYTES;
// What all rules exchanges of the agent may hold of request frames at once: room for 21
// members' largest requests beside every stranger's.
inline constexpr std::size_t RULES_EXCHANGE_MEMORY = std::size_t{256} * 1024 * 1024;

inline constexpr std::string_view NOT_IN_THE_NETWORK = "this device is not in the network";
inline constexpr std::string_view VERSIONS_TOO_OLD =
    "this device does not have versions that old any more";
inline constexpr std::string_view ONLY_CONTROL_ANSWERS = "only the control plane answers this";
inline constexpr std::string_view BUSY_WITH_OTHER_DEVICES =
    "this machine is busy comparing rules with other devices; try again later";
inline constexpr std::string_view EXCHANGE_TIMED_OUT = "timed out";
// Information line (the rules clients' target) when an offer added versions.
inline constexpr std::string_view NEWER_RULES_FROM_DEVICE =
    "another device had newer rules than the control plane sent";

// The bytes of request frames that all rules exchanges may hold at once. Taken without
// waiting; any thread may take and give back.
class RulesExchangeMemory : public std::enable_shared_from_this<RulesExchangeMemory> {
public:
  // Bytes taken out; they go back when it is dropped.
  class Lease {
  public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

  private:
    friend class RulesExchangeMemory;
    Lease(std::shared_ptr<RulesExchangeMemory> memory, std::size_t bytes)
        : memory_(std::move(memory)), bytes_(bytes) {}
    std::shared_ptr<RulesExchangeMemory> memory_;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<RulesExchangeMemory> create(std::size_t budget) {
    return std::shared_ptr<RulesExchangeMemory>(new RulesExchangeMemory(budget));
  }

  // `bytes` when that much is free now, else nothing.
  std::optional<Lease> try_take(std::size_t bytes);
  std::size_t in_use() const;

private:
  explicit RulesExchangeMemory(std::size_t budget) : budget_(budget) {}
  void give_back(std::size_t bytes);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::size_t used_ = 0;
};

// Whether `peer` is a member of `rules` at `now_ms` whose device entry has not expired under
// the network's age limit.
bool is_current_member(const mesh::Known& rules, const crypto::EndpointId& peer,
                       std::uint64_t now_ms);

// The versions an answer carries, oldest first, with their seals (in the rules' order) and the
// document and people directory when the selection reaches a newest version that the asker
// lacks (else both empty).
struct VersionSelection {
  std::vector<proto::SignedHeader> headers;
  std::vector<proto::Seal> seals;
  base::Bytes document;
  base::Bytes directory;
};

// The versions after `after` (see the table above) within `budget` bytes of encoded headers
// and seals; none when `after` is newer than the newest or older than the oldest kept minus
// one.
std::optional<VersionSelection> select_versions_after(const mesh::Known& rules,
                                                      std::optional<std::uint64_t> after,
                                                      std::size_t budget);

// The answer to one request of `peer` (see the table above), from the keeper's rules at
// `now_ms`. The keeper must outlive the call.
boost::asio::awaitable<proto::TrustReply> answer_rules_request(mesh::RulesKeeper& keeper,
                                                               crypto::EndpointId peer,
                                                               proto::TrustRequest request,
                                                               std::uint64_t now_ms);

// Serves the requests of one admitted connection until its limits, its time, a failure or its
// end. Fails with the stream's or the frame's failure (a request frame over the limit, one that
// does not decode, a reply that does not fit a frame) and, for a stranger, EXCHANGE_TIMED_OUT
// (kind TimedOut); a connection that the peer closed normally (code 0) ends it successfully,
// and so does the request limit, once the peer closed or LAST_ANSWER_GRACE passed.
// `clock` must outlive the call.
boost::asio::awaitable<base::Result<void>>
serve_rules_exchange(std::shared_ptr<mesh::RulesKeeper> keeper, transport::Connection connection,
                     std::shared_ptr<RulesExchangeMemory> memory, base::Clock& clock);

} // namespace quorvel::agent
