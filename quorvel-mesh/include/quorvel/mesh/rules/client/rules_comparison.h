#pragma once
// Comparing a network's signed rules with another device of the network, so that signed rules
// spread from device to device without the control plane. Every device's agent answers
// `quorvel/trust/1`; this is the asking side.
//
//     this device                              other device
//     connect on quorvel/trust/1     ---->
//     post-quantum proofs            <--->     its proof checked against the key the rules
//                                              record for it (not read when they record none)
//     Versions after n               ---->     one stream per question, n the newest kept
//                                    <----     State pages (at most MAX_VERSION_QUESTIONS),
//                                              Unsigned, or Behind m
//     State: store what it has and this device lacks
//     Behind m: Offer the kept versions after m when they reach the newest within
//               MAX_TAIL_BYTES; its answer is dropped
//     close 0 "done"                 ---->
//
// A comparison is a short task of its own, bounded by COMPARISON_LIMIT. Which device is
// compared when is the keeper's offer (`RulesKeeper::offer_newest_to`); a comparison that
// fails ends that offer, so that the next chance compares again.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds COMPARISON_LIMIT{15};
// The longest answer another device may give to one question.
inline constexpr std::size_t MAX_PEER_ANSWER_LEN = std::size_t{12} * 1024 * 1024;

// The comparison's failure when COMPARISON_LIMIT passed first.
inline constexpr std::string_view NO_ANSWER = "no answer";
// The keeper's problem when another device's versions do not fit; "{}" is the error with its
// causes.
inline constexpr std::string_view OTHER_DEVICE_HAS_OTHER_RULES =
    "another device has other rules: {}";
// The failure when the connection closed before the other device's proof was checked.
inline constexpr std::string_view CLOSED_BEFORE_PROOF =
    "the connection closed before the other device proved its post-quantum key";
// Logs; the first "{}" is the other device's endpoint id.
inline constexpr std::string_view DID_NOT_COMPARE_RULES = "{} did not compare rules: {}";
inline constexpr std::string_view HAD_NEWER_RULES = "{} had newer rules than version {}";

// One question on an open `quorvel/trust/1` connection: opens a stream, writes `request` as one
// frame, finishes the sending side and reads one answer of at most MAX_PEER_ANSWER_LEN. Fails
// with the stream's or the frame's failure. `connection` must outlive the call.
boost::asio::awaitable<base::Result<proto::TrustReply>>
send_trust_request(transport::Connection& connection, proto::TrustRequest request);

// One comparison with `other` (see above), without a time limit. `asker.key` must be set; its
// control plane is not asked. Fails with the connection's failure, the proof's failures
// (`exchange_pq_proof`; the connection is then closed with 4033 "no post-quantum proof"),
// `CLOSED_BEFORE_PROOF`, `TOO_MANY_VERSIONS`, `UNEXPECTED_ANSWER` for `Done` or `Ticket`,
// `ControlRefused` for a refusal, the gathering's refusals, the store's refusals (which,
// except a version only the control plane may bring, become the keeper's problem as
// `OTHER_DEVICE_HAS_OTHER_RULES`), and the failure of offering. The connection is closed with
// 0 "done" after a store or an offer, and let go without a close after a failure of asking.
boost::asio::awaitable<base::Result<void>> ask_device_for_rules(RulesAsker asker,
                                                                proto::EndpointId other);

// The comparison task: `ask_device_for_rules` within COMPARISON_LIMIT on the node's clock. A
// failure is logged at debug level as `DID_NOT_COMPARE_RULES` (`NO_ANSWER` when the limit
// passed) and ends the keeper's offer to `other`.
boost::asio::awaitable<void> run_rules_comparison(RulesAsker asker, proto::EndpointId other);

} // namespace quorvel::mesh
