/*
 * Moves a node from its own relays to fallback relays when the own ones stop serving it, and back
 * once they answer again. A task wakes at a fixed interval, gathers what it needs to know, lets
 * `FallbackState` decide, and applies the move to the relay map. The post-quantum-only switch is
 * one value for the whole process: while it is on, the task stays on or returns to the own relays.
 * The remaining functions set and save that switch and read relay URLs out of custom addresses.
 */
#include "quorvel/mesh/node/relay_fallback.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_upkeep.h"
#include "quorvel/mesh/relays/host_names.h"

#include "quorvel/transport/relay/relay_client.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// 0 not set, 1 off, 2 on.
constexpr std::uint8_t SWITCH_OFF = 1;
constexpr std::uint8_t SWITCH_ON = 2;
// 0 before the first warning call, 2 when the last found no relay at all, 1 otherwise.
constexpr std::uint8_t CHOICE_HAD_RELAY = 1;
constexpr std::uint8_t CHOICE_NO_RELAY = 2;

// A function-local static, so every node in the process shares it. It is atomic because setting
// and reading may happen on different threads.
std::atomic<std::uint8_t>& pq_only_switch() {
  static std::atomic<std::uint8_t> value{0};
  return value;
}

// Remembers the last relay choice, so that turning the switch on later can repeat the warning.
std::atomic<std::uint8_t>& no_relay_warned() {
  static std::atomic<std::uint8_t> value{0};
  return value;
}

const base::log::Logger& logger() {
  static const base::log::Logger log{std::string(RELAY_FALLBACK_LOG_TARGET)};
  return log;
}

void log_no_relay() {
  logger().error("{}", PQ_ONLY_WITHOUT_RELAY_TEXT);
}

std::string urls_of(const std::vector<transport::RelayConfig>& configs) {
  std::string joined;
  for (const transport::RelayConfig& config : configs) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += config.url.text();
  }
  return joined;
}

// Compares the endpoint's current relay URLs with the own ones. An address on a fallback relay
// does not count, nor does a direct address.
bool serves_endpoint(const transport::TransportAddresses& addresses,
                     const std::vector<transport::RelayConfig>& own) {
  return std::ranges::any_of(addresses, [&](const transport::TransportAddress& address) {
    const auto* url = std::get_if<transport::RelayUrl>(&address);
    return url != nullptr && std::ranges::any_of(own, [&](const transport::RelayConfig& config) {
             return config.url == *url;
           });
  });
}

// Asks one relay after another and stops at the first answer, so the time spent grows with each
// silent relay. An empty list gives false.
boost::asio::awaitable<bool> any_answers(const std::vector<transport::RelayConfig>& own,
                                         const NodeRuntime& runtime) {
  for (const transport::RelayConfig& relay : own) {
    // Made before the co_await: g++ 12 destroys twice an argument copied into a coroutine
    // within a co_await expression.
    auto asking = relay_answers(relay, runtime);
    if (co_await std::move(asking)) {
      co_return true;
    }
  }
  co_return false;
}

} // namespace

void warn_pq_only_without_own_relay(RelayChoice choice) {
  if (choice == RelayChoice::None) {
    no_relay_warned().store(CHOICE_NO_RELAY);
    log_no_relay();
  } else {
    no_relay_warned().store(CHOICE_HAD_RELAY);
  }
}

// Gives nullopt while nothing has been set or after a clear, which callers can tell apart from a
// plain false.
std::optional<bool> pq_only_routing() {
  switch (pq_only_switch().load()) {
  case SWITCH_OFF:
    return false;
  case SWITCH_ON:
    return true;
  default:
    return std::nullopt;
  }
}

void set_pq_only_routing(bool on) {
  const std::uint8_t value = on ? SWITCH_ON : SWITCH_OFF;
  // `exchange` stores the value and returns the old one in a single step, so of several equal
  // calls only the first logs. Going from unset to off counts as a change.
  if (pq_only_switch().exchange(value) == value) {
    return;
  }
  logger().with("on", on).info("{}", PQ_ONLY_ROUTING_TEXT);
  // The earlier warning came at the relay choice; it is logged again because the node now routes
  // under the setting that makes the lack of a relay matter.
  if (on && no_relay_warned().load() == CHOICE_NO_RELAY) {
    log_no_relay();
  }
}

void clear_pq_only_routing() {
  pq_only_switch().store(0);
}

// The switch takes effect first. A failure to load or save the file is only logged and leaves the
// running setting as it was just set.
void save_own_relays_only_setting(bool on,
                                  const std::optional<std::filesystem::path>& state_folder) {
  set_pq_only_routing(on);
  if (!state_folder) {
    return;
  }
  auto loaded = load_control_toml(*state_folder);
  if (!loaded) {
    logger().warn("{}{}", SAVING_OWN_RELAYS_ONLY_FAILED_TEXT, loaded.error().chain_text());
    return;
  }
  std::optional<Membership>& membership = *loaded;
  // Without a membership there is no file to change, and an equal value needs no write.
  if (!membership.has_value() || membership->own_routes == on) {
    return;
  }
  membership->own_routes = on;
  auto saved = save_control_toml(*membership, *state_folder);
  if (!saved) {
    logger().warn("{}{}", SAVING_OWN_RELAYS_ONLY_FAILED_TEXT, saved.error().chain_text());
  }
}

std::optional<transport::RelayUrl>
relay_url_from_custom_addr(const transport::CustomAddress& address) {
  // The data is a public key followed directly by the URL text. With 50 bytes, the first 32 are
  // the key and the other 18 the URL. Anything shorter than a key is refused here, which keeps the
  // slicing below within bounds.
  if (address.kind != RELAY_LINE_ADDRESS_KIND ||
      address.data.size() < crypto::ED25519_PUBLIC_KEY_BYTES) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> data(address.data);
  if (!crypto::Ed25519PublicKey::from_bytes(data.first(crypto::ED25519_PUBLIC_KEY_BYTES))) {
    return std::nullopt;
  }
  const auto rest = data.subspan(crypto::ED25519_PUBLIC_KEY_BYTES);
  // The URL reader refuses bytes outside ASCII, so text that is no UTF-8 gives nothing too.
  auto url = transport::RelayUrl::parse(
      std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  if (!url) {
    return std::nullopt;
  }
  return std::move(*url);
}

boost::asio::awaitable<bool> relay_answers(transport::RelayConfig relay, NodeRuntime runtime) {
  boost::asio::awaitable<base::Result<std::unique_ptr<transport::RelayClient>>> opening =
      open_relay_probe(std::move(relay), std::move(runtime));
  base::Result<std::unique_ptr<transport::RelayClient>> client = co_await std::move(opening);
  // A probe that opens is answer enough; the client is closed at once and carries no traffic.
  if (!client) {
    co_return false;
  }
  (*client)->close();
  co_return true;
}

// `since_` marks the first check in an unbroken run without an own relay, and any served check
// clears it. If that run starts at t, a check before t plus `FALLBACK_GIVE_UP_AFTER` stays, and
// one at exactly that time moves.
FallbackMove FallbackState::check_own(bool pq_only, bool served, base::Clock::time_point now) {
  if (pq_only || served) {
    since_.reset();
    return FallbackMove::Stay;
  }
  if (!since_) {
    since_ = now;
  }
  if (now - *since_ < FALLBACK_GIVE_UP_AFTER) {
    return FallbackMove::Stay;
  }
  on_fallback_ = true;
  good_checks_ = 0;
  return FallbackMove::ToFallback;
}

FallbackMove FallbackState::check_fallback_pq_only() {
  move_back();
  return FallbackMove::BackForPqOnly;
}

// Only answers in a row count. Were three needed, two answers followed by a miss would start again
// from zero, which keeps an unsteady relay from moving the node to and fro.
FallbackMove FallbackState::check_fallback(bool own_answered) {
  if (!own_answered) {
    good_checks_ = 0;
    return FallbackMove::Stay;
  }
  if (++good_checks_ < FALLBACK_ANSWERS_TO_MOVE_BACK) {
    return FallbackMove::Stay;
  }
  move_back();
  return FallbackMove::BackAnswering;
}

// Clearing `since_` gives the own relays the full period again before the next move away.
void FallbackState::move_back() {
  on_fallback_ = false;
  since_.reset();
  good_checks_ = 0;
}

boost::asio::awaitable<void> run_relay_fallback_task(FallbackTask task, NodeRuntime runtime) {
  base::Clock& clock = *runtime.clock;
  const std::vector<transport::RelayConfig> own = task.own.configs();
  const std::vector<transport::RelayConfig> fallback = task.fallback.configs();
  const std::string own_urls = urls_of(own);
  FallbackState state;
  for (;;) {
    // The result's index tells which side ended: 0 is the endpoint closing, 1 is the timer, whose
    // own value says whether it ran to its end.
    auto waited = co_await (task.endpoint.closed() || clock.wait_for(FALLBACK_CHECK_EVERY));
    // Ends with the endpoint, and when the task itself is cancelled.
    if (waited.index() == 0 || !std::get<1>(waited) || task.endpoint.is_closed()) {
      co_return;
    }
    // Read anew in each round, so a change of the switch takes effect at the next check. Unset
    // compares unequal to true and counts as off.
    const bool pq_only = pq_only_routing() == true;
    FallbackMove move = FallbackMove::Stay;
    if (!state.on_fallback()) {
      const bool served = serves_endpoint(co_await task.endpoint.addresses(), own);
      move = state.check_own(pq_only, served, clock.now());
    } else if (pq_only) {
      move = state.check_fallback_pq_only();
    } else {
      // The own relays are probed only while on the fallback; on the own relays the endpoint's
      // addresses already show whether they serve.
      move = state.check_fallback(co_await any_answers(own, runtime));
    }
    switch (move) {
    case FallbackMove::Stay:
      break;
    case FallbackMove::ToFallback:
      logger().with("own", own_urls).warn("{}", MOVING_TO_FALLBACK_TEXT);
      // The first list is the one being left and the second the one to use, so the moves back pass
      // them the other way round.
      apply_relay_change(task.own, own, fallback);
      if (task.control) {
        // The control plane may be reachable only through relays the lookup does not know yet.
        transport::TransportAddresses addresses = transport_addresses_of(task.control->addrs);
        if (!addresses.empty() && task.lookup) {
          task.lookup->add(task.control->id, addresses);
        }
      }
      break;
    // Both ways back apply the same change and differ only in the reason that is logged.
    case FallbackMove::BackForPqOnly:
      logger().with("own", own_urls).info("{}", PQ_ONLY_MOVING_BACK_TEXT);
      apply_relay_change(task.own, fallback, own);
      break;
    case FallbackMove::BackAnswering:
      logger().with("own", own_urls).info("{}", OWN_RELAYS_ANSWER_AGAIN_TEXT);
      apply_relay_change(task.own, fallback, own);
      break;
    }
  }
}

} // namespace quorvel::mesh
