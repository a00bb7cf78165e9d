#include "quorvel/control/relays/relay_requests.h"

#include "server/admin_support.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/relays/relay_checks.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

bool too_old_for_own_relays(const proto::Device& device) {
  const std::optional<std::uint64_t> build = build_number_of_version(device.info.version);
  return build && *build <= LAST_BUILD_WITHOUT_OWN_RELAYS;
}

std::vector<std::string> too_old_names(const std::vector<proto::Device>& devices) {
  std::vector<std::string> names;
  for (const proto::Device& device : devices) {
    if (too_old_for_own_relays(device)) {
      names.push_back(device.name);
    }
  }
  return names;
}

std::string relays_activity(const std::vector<std::string>& relays, bool fallback) {
  if (relays.empty()) {
    return std::string(OWN_RELAYS_CLEARED);
  }
  std::vector<std::string> shown;
  for (const std::string& relay : strip_relay_url_keys(relays)) {
    shown.emplace_back(proto::trim_white_space(relay));
  }
  return fmt::format(fmt::runtime(OWN_RELAYS_SET), fmt::join(shown, ", "),
                     fallback ? FALLBACK_TO_OURS : WAIT_FOR_THEM);
}

// The refusal of the new relays, checked before anything is stored; none when they may be set.
base::Result<std::optional<std::string>> refuse_relays(Store& store, std::string_view network,
                                                       const std::vector<std::string>& relays,
                                                       bool anyway, std::uint64_t now_ms) {
  if (std::optional<std::string> refused = check_relay_urls(store, network, relays)) {
    return refused;
  }
  if (relays.empty()) {
    base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
    if (!known) {
      return std::unexpected(std::move(known.error()));
    }
    const auto& pq = *known ? (*known)->document.pq : std::nullopt;
    if (pq && pq->own_routes) {
      return std::string(OWN_ROUTES_NEED_RELAYS);
    }
    return std::nullopt;
  }
  if (anyway) {
    return std::nullopt;
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::unexpected(std::move(devices.error()));
  }
  const std::vector<std::string> old = too_old_names(*devices);
  if (old.empty()) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(DEVICES_TOO_OLD_FOR_RELAYS), fmt::join(old, ", "));
}

} // namespace

asio::awaitable<base::Result<proto::NetworkRelays>> answer_network_relays(RelayRequestParts parts,
                                                                          std::string network) {
  auto read = [network,
               now = now_ms(parts.clock)](Store& store) -> base::Result<proto::NetworkRelays> {
    base::Result<NetworkRelaysRow> row = get_network_relays(store, network);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    proto::NetworkRelays relays{std::move(row->relays), row->fallback, {}};
    if (relays.relays.empty()) {
      return relays;
    }
    base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now);
    if (!devices) {
      return std::unexpected(std::move(devices.error()));
    }
    relays.too_old = too_old_names(*devices);
    return relays;
  };
  co_return co_await on_store(parts.store, std::move(read));
}

asio::awaitable<Answer> answer_relays(RelayRequestParts parts, crypto::EndpointId peer,
                                      proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  base::Result<proto::NetworkRelays> relays =
      co_await answer_network_relays(parts, caller->network);
  if (!relays) {
    co_return std::unexpected(std::move(relays.error()));
  }
  co_return proto::ControlReply{proto::ControlReply::Relays{std::move(*relays)}};
}

asio::awaitable<Answer> answer_set_relays(RelayRequestParts parts, crypto::EndpointId peer,
                                          proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  const auto& asked = std::get<proto::ControlRequest::SetRelays>(request.value);
  std::vector<std::string> relays;
  for (const std::string& text : asked.relays) {
    if (std::string_view trimmed = proto::trim_white_space(text); !trimmed.empty()) {
      relays.emplace_back(trimmed);
    }
  }
  auto set = [network = caller->network, relays, fallback = asked.fallback, anyway = asked.force,
              now = now_ms(parts.clock)](Store& store) -> base::Result<void> {
    base::Result<std::optional<std::string>> refused =
        refuse_relays(store, network, relays, anyway, now);
    if (!refused) {
      return std::unexpected(std::move(refused.error()));
    }
    if (*refused) {
      return std::unexpected(refusal(proto::ControlErrorCode::Invalid, std::move(**refused)));
    }
    return set_network_relays(store, network, relays, fallback);
  };
  auto words = [text = relays_activity(relays, asked.fallback)] {
    return text;
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(set), std::move(words));
  base::Result<void> stored = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  log_change(RELAYS_CHANGED_LOG, *caller,
             fmt::format("{}", fmt::join(strip_relay_url_keys(relays), ", ")));
  base::Result<proto::NetworkRelays> now = co_await answer_network_relays(parts, caller->network);
  if (!now) {
    co_return std::unexpected(std::move(now.error()));
  }
  co_return proto::ControlReply{proto::ControlReply::Relays{std::move(*now)}};
}

} // namespace quorvel::control
