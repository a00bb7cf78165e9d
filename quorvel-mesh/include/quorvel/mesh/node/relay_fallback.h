#pragma once
// The move between a network's own relays and its fallback relays, and post-quantum-only
// routing.
//
// A node bound with its network's own relays and with fallback relays in use runs
// `run_relay_fallback_task`: every FALLBACK_CHECK_EVERY it looks whether the endpoint still
// has an own relay among its addresses. When none has served it for FALLBACK_GIVE_UP_AFTER,
// the relay map moves to the fallback relays; from then on each check probes the own relays,
// and FALLBACK_ANSWERS_TO_MOVE_BACK checks in a row with an answering one move the map back.
//
//     state       event in a check                            next state
//     own         routing post-quantum-only, or served        own (the give-up time starts over)
//     own         not served, give-up time not yet passed     own
//     own         not served for the give-up time             fallback (control plane re-added)
//     fallback    routing post-quantum-only                   own, without probing
//     fallback    an own relay answers, first in a row        fallback
//     fallback    an own relay answers, second in a row       own
//     fallback    no own relay answers                        fallback (the count starts over)
//
// Post-quantum-only routing, a setting of the network's signed rules, keeps devices on the
// network's own relays even when they do not answer; it is one switch per process.

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/node_runtime.h"
#include "quorvel/mesh/relays/relay_probe.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/base/clock.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::chrono::seconds FALLBACK_CHECK_EVERY{30};
inline constexpr std::chrono::milliseconds FALLBACK_GIVE_UP_AFTER{60'000};
inline constexpr int FALLBACK_ANSWERS_TO_MOVE_BACK = 2;

inline constexpr std::string_view RELAY_FALLBACK_LOG_TARGET = "quorvel_mesh::relay_fallback";
inline constexpr std::string_view MOVING_TO_FALLBACK_TEXT =
    "the network's own relays do not answer; moving to Quorvel's relays";
inline constexpr std::string_view PQ_ONLY_MOVING_BACK_TEXT =
    "post-quantum-only routing: moving back to the network's own relays";
inline constexpr std::string_view OWN_RELAYS_ANSWER_AGAIN_TEXT =
    "the network's own relays answer again; moving back to them";
inline constexpr std::string_view PQ_ONLY_WITHOUT_RELAY_TEXT =
    "post-quantum-only routing is on, but the network has no relay of its own (quorvel-relay): "
    "devices connect only directly, which fails behind many firewalls; an admin adds one with "
    "`qv relay set`";
inline constexpr std::string_view PQ_ONLY_ROUTING_TEXT = "post-quantum-only routing";
inline constexpr std::string_view SAVING_OWN_RELAYS_ONLY_FAILED_TEXT =
    "could not save whether the network uses only its own relays: ";

// The kind of a custom address that names a device's relay: two zero bytes and "qvline",
// read as a big-endian number.
inline constexpr std::uint64_t RELAY_LINE_ADDRESS_KIND = 0x0000'7176'6c69'6e65;

// What a bind chose for the node's relays, as the owners of a node report it before they bind.
enum class RelayChoice : int { OwnOnly = 0, OwnWithFallback = 1, Public = 2, None = 4 };

// Logs, at error level, that post-quantum-only routing leaves the network without any relay
// when `choice` is None; remembers the choice for `set_pq_only_routing`.
void warn_pq_only_without_own_relay(RelayChoice choice);

// The process-wide switch: nothing before the first `set_pq_only_routing` (the owners of a
// node then take the membership's setting), else whether routing is post-quantum-only.
std::optional<bool> pq_only_routing();
// Sets the switch; only a call that changes it logs, and turning it on logs the warning of
// `warn_pq_only_without_own_relay` again when the last bind found no relay at all.
void set_pq_only_routing(bool on);
// Returns the switch to undecided, for a device that leaves its network; logs nothing.
void clear_pq_only_routing();
// Sets the switch, and with a state folder records the setting in its membership file (only
// when the file exists and holds another value). A failure to read or write is logged at
// warning level; the switch is set in any case.
void save_own_relays_only_setting(bool on,
                                  const std::optional<std::filesystem::path>& state_folder);

// The relay URL of a custom address of kind RELAY_LINE_ADDRESS_KIND: its data is a valid
// Ed25519 key and then the URL's text. Nothing for any other address.
std::optional<transport::RelayUrl>
relay_url_from_custom_addr(const transport::CustomAddress& address);

// Whether a relay session with `relay` (and its access key) is made within RELAY_PROBE_LIMIT
// on the runtime's clock, under a fresh key of its own. Any failure counts as no answer.
boost::asio::awaitable<bool> relay_answers(transport::RelayConfig relay, NodeRuntime runtime);

// What the bind hands the fallback task.
struct FallbackTask {
  std::vector<transport::RelayUrl> relay_urls;
  transport::Endpoint endpoint;
  std::shared_ptr<transport::MemoryLookup> lookup;
  std::optional<ControlPlaneAddress> control;
  // The node's relay map, holding the own relays when the task starts.
  transport::RelayMap own;
  transport::RelayMap fallback;
};

// What a check decided.
enum class FallbackMove { Stay, ToFallback, BackForPqOnly, BackAnswering };

// The fallback task's decisions, apart from the endpoint they are about.
class FallbackState {
public:
  bool on_fallback() const { return on_fallback_; }
  int good_checks() const { return good_checks_; }

  // A check on the own relays: whether routing is post-quantum-only, whether an own relay
  // serves the endpoint, and the time of the check.
  FallbackMove check_own(bool pq_only, bool served, base::Clock::time_point now);
  // A check on the fallback relays while routing is post-quantum-only: back without a probe.
  FallbackMove check_fallback_pq_only();
  // A check on the fallback relays after probing the own relays.
  FallbackMove check_fallback(bool own_answered);

private:
  void move_back();

  bool on_fallback_ = false;
  std::optional<base::Clock::time_point> since_;
  int good_checks_ = 0;
};

// The fallback task of a node (see the top of this file), on `runtime`'s executor and clock.
// Ends when the endpoint closes.
boost::asio::awaitable<void> run_relay_fallback_task(FallbackTask task, NodeRuntime runtime);

} // namespace quorvel::mesh
