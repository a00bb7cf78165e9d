#pragma once
// Keeping a device's copy of its network's signed rules in step with the control plane's: one
// exchange of a few questions on `quorvel/trust/1`, each its own connection (rules_questions.h),
// run from start to end on every call.
//
//     claim       this device's ticket, shown until the rules count the device
//     fetch       After n, page by page (at most MAX_VERSION_QUESTIONS questions), n being the
//                 newest kept version (or the one before the ticket's)
//       State     store the gathered pages; then fetch the people directory again when this
//                 admin's device lacks it, and say which post-quantum key is this device's
//                 when the rules do not record it yet and the control plane seals
//       Unsigned  the control plane lost the rules: an admin's device gives them back
//       Behind x  the control plane lacks versions: this device gives them
//       Refused   `ControlRefused`
//
// The keeper is the only state: it decides what is newer, so several exchanges may run at once.
// Only a store that got versions runs the directory fetch and the binding statement.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_VERSION_QUESTIONS = 1000;
inline constexpr std::size_t MAX_GIVEN_VERSIONS = 5000;
inline constexpr std::size_t MAX_RESTORE_BYTES = std::size_t{4} * 1024 * 1024;
// A device says which post-quantum key is its own at most once in this long, each time within
// BINDING_LIMIT.
inline constexpr std::chrono::seconds BINDING_INTERVAL{600};
inline constexpr std::chrono::seconds BINDING_LIMIT{30};

inline constexpr std::string_view TOO_MANY_VERSIONS = "there are too many versions of the rules";
inline constexpr std::string_view NOT_SIGNED_ANY_MORE =
    "the control plane says that the rules of this network are not signed any more, which "
    "cannot be. This device keeps the ones it knows";
inline constexpr std::string_view CONTROL_ONLY_HAS_OLDER =
    "the control plane only has older rules than this device's ticket";
// The first "{}" is the control plane's newest version, the second this device's.
inline constexpr std::string_view CONTROL_ONLY_HAS_VERSION =
    "the control plane only has version {} of the rules, and this device knows version {}";
inline constexpr std::string_view CONTROL_GOT_VERSION =
    "the control plane only had version {} of the rules and got version {}";
inline constexpr std::string_view CONTROL_GOT_RULES_BACK =
    "the control plane did not know that the rules are signed, and got them from this device";
// Debug logs; "{}" is the error with its causes.
inline constexpr std::string_view TICKET_DOES_NOT_COUNT = "this device's ticket does not count: {}";
inline constexpr std::string_view CONTROL_DOES_NOT_TAKE =
    "the control plane does not take what it lacks: {}";
inline constexpr std::string_view SAYING_OWN_PQ_KEY =
    "saying which post-quantum key is this device's: {}";

// The log target of the signed-rules client.
inline constexpr std::string_view TRUST_CLIENT_LOG_TARGET = "quorvel_mesh::trust::client";

// The reason of a failure to store versions that the control plane gave: they cannot be kept
// here, so a join that brought them undoes itself. The text is the store's failure with its
// causes.
struct WrongRules {
  std::string text;

  base::Error to_error() const;
  friend bool operator==(const WrongRules&, const WrongRules&) = default;
};

// Whether `error` is a `WrongRules` failure.
bool is_wrong_rules(const base::Error& error);

// This device as it asks its control plane about the rules: its node (whose endpoint id is the
// device's), its device key for its statements (none: it makes none), the control plane, and
// the network's keeper (never null).
struct RulesAsker {
  MeshNode node;
  std::shared_ptr<const DeviceKey> key;
  ControlPlaneAddress control;
  std::shared_ptr<RulesKeeper> keeper;
};

// What one fetch ended with: all pages gathered into one state, `Unsigned`, or `Behind`.
using FetchedRules =
    std::variant<proto::TrustState, proto::TrustReply::Unsigned, proto::TrustReply::Behind>;

// Brings the keeper in step (see above) with every question bounded by `limit`, and gives the
// kept rules afterwards. Fails with `NO_SIGNED_RULES_YET` when the keeper ends without rules,
// `TOO_MANY_VERSIONS`, `ControlRefused` for a refusal while fetching, `UNEXPECTED_ANSWER` for
// `Done` or `Ticket` while fetching, the gathering's refusals, `NOT_SIGNED_ANY_MORE` when the
// control plane keeps no signed rules and this device cannot give them back,
// `CONTROL_ONLY_HAS_OLDER`, `WrongRules` when the versions cannot be stored, and the failures
// of the questions.
boost::asio::awaitable<base::Result<std::shared_ptr<const Known>>>
sync_rules_with_control(RulesAsker asker, base::Clock::duration limit);

// The steps, for the rules sync task, which runs them on the answers of its own watch.
//
// Shows this device's ticket when it has one that the rules do not count yet; failures are
// only logged.
boost::asio::awaitable<void> claim_step(RulesAsker asker, base::Clock::duration limit);
// Asks for the versions after `after` page by page until the last page, `Unsigned` or
// `Behind`.
boost::asio::awaitable<base::Result<FetchedRules>>
fetch_rules_versions(RulesAsker asker, std::optional<std::uint64_t> after,
                     base::Clock::duration limit);
// The question of one page of such a fetch: the versions after a number.
using VersionsQuestion = std::function<proto::TrustRequest(std::optional<std::uint64_t> after)>;
// `fetch_rules_versions` with pages asked for by `question` in place of `Versions`.
boost::asio::awaitable<base::Result<FetchedRules>>
fetch_rules_pages(RulesAsker asker, std::optional<std::uint64_t> after, base::Clock::duration limit,
                  VersionsQuestion question);
// One question and its answer, from whoever answers questions about the rules.
using TrustQuestion =
    std::function<boost::asio::awaitable<base::Result<proto::TrustReply>>(proto::TrustRequest)>;
// `fetch_rules_pages` with each question put to `answerer`, the control plane or another
// device, the pages gathered into `keeper`'s answer. Fails as the fetch does, with the failures
// of `answerer`.
boost::asio::awaitable<base::Result<FetchedRules>>
gather_rules_pages(const RulesKeeper& keeper, std::optional<std::uint64_t> after,
                   VersionsQuestion question, TrustQuestion answerer);
// The control plane keeps no signed rules: an admin's device with the people directory gives
// them back. Fails with `NOT_SIGNED_ANY_MORE` (around the question's failure when there is
// one).
boost::asio::awaitable<base::Result<void>> restore_step(RulesAsker asker,
                                                        base::Clock::duration limit);
// The control plane keeps version `behind` only: gives it the newer kept versions, or sets
// the keeper's problem when it does not take them. Fails only with `CONTROL_ONLY_HAS_OLDER`
// when the keeper has no rules.
boost::asio::awaitable<base::Result<void>> give_step(RulesAsker asker, std::uint64_t behind,
                                                     base::Clock::duration limit);
// Stores `state`, then fetches the directory again and makes the binding statement when
// they are due, and clears the keeper's problem. Fails with `WrongRules`, and as the fetch.
boost::asio::awaitable<base::Result<void>> store_step(RulesAsker asker, proto::TrustState state,
                                                      base::Clock::duration limit);

// The claim this device shows: none without the proof it joined with, or when the rules count
// it as a member at `now_ms`.
std::optional<proto::TrustRequest::Claim>
ticket_statement(const KeeperState& state, const proto::EndpointId& device, std::uint64_t now_ms);

// The kept versions after `after`, for a side that holds `after`: none when the newest kept
// version is older; else the versions above it (the newest alone when `after` is the
// newest), at most MAX_GIVEN_VERSIONS, each with its seal, cut to the leading ones within
// `budget` bytes when one is given (at least one). The document and directory go along only
// when the versions reach the newest.
std::optional<proto::RulesVersions> versions_after(const Known& known, std::uint64_t after,
                                                   std::optional<std::size_t> budget);

// What a control plane that lost the rules gets back: the newest versions within
// MAX_RESTORE_BYTES (at least the newest one), with the document and directory.
proto::RulesVersions rules_for_control(const Known& known);

} // namespace quorvel::mesh
