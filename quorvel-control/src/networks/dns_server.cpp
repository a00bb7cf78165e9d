/*
 * Answers the requests that devices make about their network's DNS settings over a stream.
 * handle_dns_stream decodes the body, hands a Watch to the long-lived watch loop and answers a Get
 * or a Set with a single reply. A Get needs an approved client device, a Set an admin device. A
 * Set is judged and written in one piece of store work, which also notes one activity record per
 * change text, and the settings are then read again for the reply. Failures travel upwards as
 * base::Result until reply_of turns them into a Refused answer.
 */
#include "quorvel/control/networks/dns_server.h"

#include "refusals/refusal.h"
#include "server/admin_support.h"

#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/draft/dns_draft_check.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_label.h"

#include "quorvel/base/overloaded.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// A failed state still gives a reply to send: the error is mapped to a control error and wrapped
// as Refused.
proto::DnsReply reply_of(base::Result<proto::DnsState> state) {
  if (!state) {
    return proto::DnsReply{proto::DnsReply::Refused{store_error_to_control_error(state.error())}};
  }
  return proto::DnsReply{proto::DnsReply::State{std::move(*state)}};
}

proto::DnsState state_of(StoredDnsSettings stored) {
  return proto::DnsState{stored.revision, std::move(stored.settings)};
}

// What a Set did to the store.
struct DnsSetOutcome {
  // The state as read before the write, so with changes present it is already out of date and
  // answer_set reads it again.
  proto::DnsState state;
  // The change texts; empty when nothing was stored.
  std::vector<std::string> changes;
};

// Reads, judges and stores a Set of `device` in one piece of store work.
base::Result<DnsSetOutcome> store_dns_set(Store& store, const DeviceRow& device,
                                          proto::DnsRequest::Set set, std::uint64_t now_ms) {
  base::Result<StoredDnsSettings> stored = get_dns_settings(store, device.network);
  if (!stored) {
    return to_internal_control_error(stored.error()).to_error();
  }
  // Kept whole to the end: the request is checked against it, the change texts are worked out from
  // it, and it is the answer when nothing changes.
  proto::DnsState current = state_of(std::move(*stored));
  // A refusal from this check goes back as it is, while a failed store read is turned into an
  // internal control error.
  base::Result<proto::DnsSettings> checked = proto::check_dns_set(current, std::move(set));
  if (!checked) {
    return std::move(checked.error());
  }
  base::Result<mesh::Ranges> ranges = get_address_ranges(store, device.network);
  if (!ranges) {
    return to_internal_control_error(ranges.error()).to_error();
  }
  // The names are judged against the network's address ranges and the label made from its name, so
  // both must come from the same network as the settings. A failure here is answered as Invalid,
  // with the message of the check.
  if (base::Result<void> names = mesh::check_dns_names_for_draft(
          *checked, *ranges, proto::dns_label_of_name(device.network_name));
      !names) {
    return refusal(proto::ControlErrorCode::Invalid, names.error().message());
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(store, device.network, now_ms);
  if (!devices) {
    return to_internal_control_error(devices.error()).to_error();
  }
  if (base::Result<void> records = check_added_dns_records(*checked, current.settings, *devices);
      !records) {
    return refusal(proto::ControlErrorCode::Invalid, records.error().message());
  }
  // The texts decide whether anything is written. A settings field that
  // describe_dns_settings_change leaves out would make a Set of that field alone look like no
  // change, and it would be dropped.
  std::vector<std::string> changes = describe_dns_settings_change(current.settings, *checked);
  if (changes.empty()) {
    return DnsSetOutcome{std::move(current), {}};
  }
  if (base::Result<void> written = set_dns_settings(store, device.network, *checked); !written) {
    return std::move(written.error());
  }
  return DnsSetOutcome{std::move(current), std::move(changes)};
}

// The network name is taken by value: a coroutine keeps its own copy of a value parameter, while a
// reference could dangle once it is suspended.
asio::awaitable<base::Result<proto::DnsState>> read_dns_state(DnsServiceParts parts,
                                                              std::string network) {
  auto read = [network = std::move(network)](Store& store) -> base::Result<proto::DnsState> {
    base::Result<StoredDnsSettings> stored = get_dns_settings(store, network);
    if (!stored) {
      return to_internal_control_error(stored.error()).to_error();
    }
    return state_of(std::move(*stored));
  };
  co_return co_await on_store(parts.store, std::move(read));
}

// Checks the admin first, then commits the settings with their records, and reads the new state
// last. The device is copied into the store work because its name and network are still needed
// after the commit.
asio::awaitable<base::Result<proto::DnsState>>
answer_set(DnsServiceParts parts, crypto::EndpointId id, proto::DnsRequest::Set set) {
  base::Result<DeviceRow> device =
      co_await require_admin_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return std::move(device.error());
  }
  // Each change is a record of its own, stored with the settings.
  auto store_set = [device = *device, set = std::move(set), now_ms = parts.clock.unix_time_ms()](
                       Store& store, ControlActivities& noted) mutable {
    // The request is moved out here, so this work can run once; a second run would see a
    // moved-from Set.
    base::Result<DnsSetOutcome> outcome = store_dns_set(store, device, std::move(set), now_ms);
    if (outcome) {
      // A Set with two change texts notes two records, both for the same network and device. With
      // no texts the loop adds none.
      for (const std::string& text : outcome->changes) {
        noted.push_back({device.network, device.device, text});
      }
    }
    return outcome;
  };
  base::Result<DnsSetOutcome> outcome = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(store_set));
  if (!outcome) {
    co_return std::move(outcome.error());
  }
  // Nothing was written, so the state read inside the store work is still the right answer, and
  // there is nothing to log.
  if (outcome->changes.empty()) {
    co_return std::move(outcome->state);
  }
  dns_logger()
      .with("by", device->device.name)
      .with("changes", outcome->changes.size())
      .info(DNS_SETTINGS_CHANGED_LOG);
  // The outcome holds the old settings and revision, so the reply needs a fresh read. It is
  // separate store work, so it can also show a Set stored in between.
  co_return co_await read_dns_state(parts, device->network);
}

asio::awaitable<base::Result<void>> handle_dns_stream(DnsServiceParts parts,
                                                      crypto::EndpointId peer, base::Bytes body,
                                                      RequestStream stream) {
  base::Result<proto::DnsRequest> request = proto::decode<proto::DnsRequest>(body);
  if (!request) {
    // The DNS requests share one answer type, so a body that cannot be decoded can be refused
    // without knowing its kind.
    proto::ControlError refusal =
        refuse_unreadable_body(parts.clock, dns_service(), stream, body, request.error());
    proto::DnsReply reply{proto::DnsReply::Refused{std::move(refusal)}};
    co_return co_await send_answer_message(parts.clock, stream, reply);
  }
  // A Watch is taken out before handle_dns_request, which gives a single state and refuses a
  // Watch.
  if (std::holds_alternative<proto::DnsRequest::Watch>(request->value)) {
    // Holds its own copy of the parts, as the watch loop calls it after this block has moved on.
    auto state = [parts](base::Result<DeviceRow> lookup) {
      return load_dns_state_for_device(parts, std::move(lookup));
    };
    WatchState watching = encoded_watch_state(std::move(state));
    co_return co_await run_watch_loop(parts.store, parts.clock, parts.live, stream, peer,
                                      std::move(watching));
  }
  base::Result<proto::DnsState> state =
      co_await handle_dns_request(parts, peer, std::move(*request));
  const proto::DnsReply reply = reply_of(std::move(state));
  co_return co_await send_answer_message(parts.clock, stream, reply);
}

} // namespace

const base::log::Logger& dns_logger() {
  // Made on the first call and kept until the program ends, so dns_service can hold its address.
  static const base::log::Logger logger{std::string(DNS_LOG_TARGET)};
  return logger;
}

const RequestService& dns_service() {
  static constexpr std::array<std::string_view, 3> KINDS = {"Get", "Set", "Watch"};
  // Stops the build when a request kind is added without its name here. It compares counts alone,
  // so a misspelt or swapped name still builds.
  static_assert(KINDS.size() == std::variant_size_v<decltype(proto::DnsRequest::value)>);
  static const RequestService service{DNS_PROTOCOL_WORD, DNS_FRAME_LIMIT, KINDS, DNS_STREAM_ENDED,
                                      &dns_logger()};
  return service;
}

DnsServiceParts dns_service_parts(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}

DnsServer::DnsServer(ControlServer server)
    : RequestServer(std::move(server), dns_service(),
                    &handle_with_parts<&dns_service_parts, &handle_dns_stream>) {}

namespace {

asio::awaitable<base::Result<proto::DnsState>> answer_dns_get(DnsServiceParts parts,
                                                              crypto::EndpointId id) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return std::move(device.error());
  }
  // A Get from a machine is refused as Forbidden, while a machine's Watch gets an empty state from
  // load_dns_state_for_device.
  if (device->device.kind != proto::DeviceKind::Client) {
    co_return proto::ControlError{proto::ControlErrorCode::Forbidden,
                                  std::string(proto::MACHINES_CANNOT_READ_DNS)}
        .to_error();
  }
  co_return co_await read_dns_state(std::move(parts), device->network);
}

// A coroutine although it awaits nothing, so that the branches of the visit in handle_dns_request
// give the same type.
asio::awaitable<base::Result<proto::DnsState>> refuse_dns_watch_as_question() {
  co_return refusal(proto::ControlErrorCode::Invalid, proto::WATCH_IS_NOT_A_QUESTION);
}

} // namespace

// The visit picks the coroutine and the last line runs it. The coroutines take their arguments by
// value, so they do not depend on the lambdas that made them.
asio::awaitable<base::Result<proto::DnsState>>
handle_dns_request(DnsServiceParts parts, crypto::EndpointId id, proto::DnsRequest request) {
  using R = proto::DnsRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<base::Result<proto::DnsState>> answering =
      std::visit(base::Overloaded{
                     [&](const R::Get&) { return answer_dns_get(std::move(parts), id); },
                     [&](R::Set& set) { return answer_set(std::move(parts), id, std::move(set)); },
                     [&](const R::Watch&) { return refuse_dns_watch_as_question(); },
                 },
                 request.value);
  co_return co_await std::move(answering);
}

asio::awaitable<proto::DnsReply> load_dns_state_for_device(DnsServiceParts parts,
                                                           base::Result<DeviceRow> lookup) {
  if (!lookup) {
    co_return reply_of(std::move(lookup.error()));
  }
  // A device that is not active, or not a client, gets a default state and no refusal, and the
  // store is not read for it.
  if (lookup->device.status != proto::DeviceStatus::Active ||
      lookup->device.kind != proto::DeviceKind::Client) {
    co_return proto::DnsReply{proto::DnsReply::State{proto::DnsState{}}};
  }
  base::Result<proto::DnsState> state = co_await read_dns_state(std::move(parts), lookup->network);
  co_return reply_of(std::move(state));
}

} // namespace quorvel::control
