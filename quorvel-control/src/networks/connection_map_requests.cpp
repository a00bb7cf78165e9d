/*
 * Answers two requests from admin devices: one for the connection map of a network, and one that
 * asks devices to report their connections now. Both first check the caller and then work in the
 * network of the caller's own device, not in one taken from the request. The map is read from the
 * store in one piece of work and completed with live state. A request to report becomes one or two
 * targets, which are asked over their open watch streams; the answer says who was asked and does
 * not wait for the reports.
 */
#include "quorvel/control/networks/connection_map_requests.h"

#include "program/map_log.h"
#include "server/admin_support.h"

#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/reports_setting.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/control_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// What the map reads from the store in one piece of work.
struct MapRead {
  std::uint32_t map_size = 0;
  proto::Reports reports;
  std::vector<proto::Device> devices;
  std::vector<proto::MapConnection> connections;
  std::vector<proto::MapChange> changes;
};

// Ends at the first step that fails, so a half-filled MapRead is never returned. Devices and
// connections are read with the same `now_ms` and thus judged at the same moment.
base::Result<MapRead> read_map(Store& store, const std::string& network, std::uint64_t now_ms) {
  // Comes ahead of the reads, so that they see the store as this step leaves it.
  if (base::Result<void> applied = apply_reports_setting(store, network); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  MapRead read;
  base::Result<NetworkSettings> settings = get_network_settings(store, network);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  read.map_size = settings->map_size;
  base::Result<proto::Reports> reports = get_reports_setting(store, network);
  if (!reports) {
    return std::unexpected(std::move(reports.error()));
  }
  read.reports = *reports;
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::unexpected(std::move(devices.error()));
  }
  read.devices = std::move(*devices);
  base::Result<std::vector<proto::MapConnection>> connections =
      list_connection_halves(store, network, now_ms);
  if (!connections) {
    return std::unexpected(std::move(connections.error()));
  }
  read.connections = std::move(*connections);
  base::Result<std::vector<proto::MapChange>> changes = list_connection_log(store, network);
  if (!changes) {
    return std::unexpected(std::move(changes.error()));
  }
  read.changes = std::move(*changes);
  return read;
}

// For failures of the store, which are no fault of the request; those of the request itself are
// answered with refusal().
base::Error internal(const base::Error& error) {
  return to_internal_control_error(error).to_error();
}

std::string_view result_name(proto::ReportNowResult result) {
  switch (result) {
  case proto::ReportNowResult::Sent:
    return "sent";
  case proto::ReportNowResult::Offline:
    return "offline";
  case proto::ReportNowResult::TooOld:
    return "too old";
  }
  // Reached only by a value outside the named ones. The switch has no default, so that a compiler
  // can warn when a result is added.
  return "?";
}

// Makes one text for the log, such as "A: sent, B: offline"; without answers it is empty.
std::string answers_text(const std::vector<proto::ReportNowAnswer>& answers) {
  std::string text;
  for (const proto::ReportNowAnswer& answer : answers) {
    text +=
        fmt::format("{}{}: {}", text.empty() ? "" : ", ", answer.device, result_name(answer.asked));
  }
  return text;
}

// One device to ask, and about which other end.
struct Target {
  crypto::EndpointId device;
  // Empty when the request named no other end, and passed on to the streams like that.
  std::optional<proto::MapDeviceKind> other;
};

proto::MapDeviceKind device_end(const crypto::EndpointId& id) {
  return proto::MapDeviceKind{proto::MapDeviceKind::Device{id}};
}

// Replies are made outside the coroutines: g++ 12 destroys the temporaries of a braced
// initialiser in a coroutine twice.
proto::ControlReply map_reply(proto::ConnectionMap map) {
  return proto::ControlReply{proto::ControlReply::ConnectionMap{std::move(map)}};
}
proto::ControlReply report_now_reply(std::vector<proto::ReportNowAnswer> answers) {
  return proto::ControlReply{proto::ControlReply::ReportNow{std::move(answers)}};
}

} // namespace

// The live state is filled in before any field is read, so the entry shows the device after that
// step. Of the direct addresses, the map carries only whether one of them is public.
proto::MapDevice map_device_entry(const LiveNetwork& live, proto::Device device) {
  fill_device_live_state(live, device);
  const bool public_address = !proto::collect_public_addresses(device.addrs.direct).empty();
  return proto::MapDevice{device.id,     std::move(device.name),         device.kind,
                          device.online, std::move(device.addrs.relays), public_address};
}

asio::awaitable<base::Result<proto::ConnectionMap>> build_connection_map(ConnectionMapParts parts,
                                                                         std::string network) {
  // Taken once and used both for the read and for map.now_ms, so the receiver gets the very moment
  // at which the stored data was judged.
  const std::uint64_t now = now_ms(parts.clock);
  auto read = [network, now](Store& store) {
    return read_map(store, network, now);
  };
  base::Result<MapRead> read_done = co_await on_store(parts.store, std::move(read));
  if (!read_done) {
    co_return internal(read_done.error());
  }
  proto::ConnectionMap map;
  map.reports = read_done->reports;
  map.map_size = read_done->map_size;
  map.now_ms = now;
  // From here on the read result is taken apart by moves, and each part of it is used only once.
  for (proto::Device& device : read_done->devices) {
    map.devices.push_back(map_device_entry(*parts.live, std::move(device)));
  }
  // Stable, so devices of the same name keep the order in which the store listed them: b, a1 and
  // a2, with the last two both named "a", become a1, a2, b.
  std::ranges::stable_sort(map.devices, {}, &proto::MapDevice::name);
  map.connections = std::move(read_done->connections);
  map.changes = std::move(read_done->changes);
  co_return map;
}

// Looks the device up by its id alone and compares the network afterwards. A device of another
// network therefore gives false just like an unknown one, and the caller of the request gets the
// same refusal for both.
asio::awaitable<base::Result<bool>> device_in_network(ConnectionMapParts parts, std::string network,
                                                      crypto::EndpointId device) {
  auto read = [device, now = now_ms(parts.clock)](Store& store) {
    return get_device(store, device, now);
  };
  base::Result<std::optional<DeviceRow>> row = co_await on_store(parts.store, std::move(read));
  if (!row) {
    co_return internal(row.error());
  }
  const std::optional<DeviceRow>& found = *row;
  co_return found.has_value() && found->network == network;
}

// Without an open stream the result is Offline. Otherwise it starts as TooOld and turns to Sent
// with the first stream that can be asked, so one old and one new stream give Sent. All streams
// that can be asked are asked, and Sent does not mean that a report has arrived.
proto::ReportNowResult ask_device_streams_to_report(WatchStreams& streams,
                                                    const crypto::EndpointId& device,
                                                    std::optional<proto::MapDeviceKind> other) {
  const std::vector<OpenWatchStream> open = streams.of(device);
  if (open.empty()) {
    return proto::ReportNowResult::Offline;
  }
  proto::ReportNowResult result = proto::ReportNowResult::TooOld;
  for (const OpenWatchStream& stream : open) {
    // A stream that never sent a half runs a program that cannot be asked.
    if (stream.reports->load()) {
      stream.asks->ask(other);
      result = proto::ReportNowResult::Sent;
    }
  }
  return result;
}

// Both ends are checked before anyone is asked, so a refused request reaches no device at all.
asio::awaitable<base::Result<std::vector<proto::ReportNowAnswer>>>
ask_ends_to_report_now(ConnectionMapParts parts, DeviceRow asking,
                       proto::ControlRequest::ReportNow request) {
  base::Result<bool> known = co_await device_in_network(parts, asking.network, request.device);
  if (!known) {
    co_return std::unexpected(std::move(known.error()));
  }
  if (!*known) {
    co_return refusal(proto::ControlErrorCode::NotFound, proto::NO_SUCH_DEVICE);
  }
  // The named device is always asked, about its halves with the other end.
  std::vector<Target> targets{{request.device, request.other}};
  if (request.other) {
    if (std::holds_alternative<proto::MapDeviceKind::Unknown>(request.other->value)) {
      co_return refusal(proto::ControlErrorCode::Invalid, proto::UNKNOWN_CONNECTION_END);
    }
    // An end of another kind is not looked up and adds no target; only the named device is then
    // asked about it.
    if (const auto* other = std::get_if<proto::MapDeviceKind::Device>(&request.other->value)) {
      base::Result<bool> other_known = co_await device_in_network(parts, asking.network, other->id);
      if (!other_known) {
        co_return std::unexpected(std::move(other_known.error()));
      }
      if (!*other_known) {
        co_return refusal(proto::ControlErrorCode::NotFound, proto::NO_SUCH_DEVICE);
      }
      // A device named as its own other end stays a single target and is not asked twice. For
      // device A and other end B, the targets are A about B and B about A.
      if (other->id != request.device) {
        targets.push_back({other->id, device_end(request.device)});
      }
    }
  }
  // One answer per target in the same order, so the first is that of the named device. An offline
  // device does not keep the other from being asked.
  std::vector<proto::ReportNowAnswer> answers;
  for (const Target& target : targets) {
    const proto::ReportNowResult asked =
        ask_device_streams_to_report(parts.live->streams, target.device, target.other);
    answers.push_back({target.device, asked});
  }
  map_logger()
      .with("by", asking.device.id)
      .with("answers", answers_text(answers))
      .info("{}", REPORT_NOW_LOG);
  co_return answers;
}

// The request stays unnamed because nothing in it is read: the network comes from the caller's
// device row.
asio::awaitable<Answer> answer_connection_map(ConnectionMapParts parts, crypto::EndpointId peer,
                                              proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  base::Result<proto::ConnectionMap> map = co_await build_connection_map(parts, caller->network);
  if (!map) {
    co_return std::unexpected(std::move(map.error()));
  }
  co_return map_reply(std::move(*map));
}

asio::awaitable<Answer> answer_report_now(ConnectionMapParts parts, crypto::EndpointId peer,
                                          proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // std::get throws when the request holds another alternative, so this function may be called for
  // ReportNow requests only.
  const proto::ControlRequest::ReportNow asked =
      std::get<proto::ControlRequest::ReportNow>(request.value);
  base::Result<std::vector<proto::ReportNowAnswer>> answers =
      co_await ask_ends_to_report_now(parts, std::move(*caller), asked);
  if (!answers) {
    co_return std::unexpected(std::move(answers.error()));
  }
  co_return report_now_reply(std::move(*answers));
}

} // namespace quorvel::control
