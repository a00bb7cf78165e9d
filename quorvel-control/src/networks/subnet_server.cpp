/*
 * Answers devices' requests about the subnets and exits that machines offer to their network, and
 * lets admin devices watch those offers. A stream's body is decoded into one request: the two
 * watch kinds go to a watch loop along with a callable that builds the state, and the others are
 * dispatched to a coroutine that gives a single reply. Those coroutines establish who is asking,
 * then hand over a callable that changes the store and notes the activity records for that change,
 * and write their log line after the commit has succeeded. Errors travel as `base::Result` values
 * until the coroutine turns them into a Refused reply. Coroutines take their arguments by value,
 * because their frames outlive the call that creates them.
 */
#include "quorvel/control/networks/subnet_server.h"

#include "server/admin_support.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/offers.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/codec.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// The two overloads below end here, so a refusal has one shape however it arose.
proto::SubnetReply subnet_refused(proto::ControlError error) {
  return proto::SubnetReply{proto::SubnetReply::Refused{std::move(error)}};
}

// Used for failed device checks as well as failed changes; the shared conversion decides what the
// asking device is told.
proto::SubnetReply subnet_refused(const base::Error& error) {
  return subnet_refused(store_error_to_control_error(error));
}

proto::SubnetReply subnet_refused(proto::ControlErrorCode code, std::string text) {
  return subnet_refused(proto::ControlError{code, std::move(text)});
}

// The answer to both refuse requests. It is also given when the refusal changed nothing, so an
// admin who repeats one gets the same answer.
proto::SubnetReply done() {
  return proto::SubnetReply{proto::SubnetReply::Done{}};
}

// A network overlaps a range of `range_bits` bits when the shorter of the two prefixes is
// common to both.
template <std::size_t N>
bool overlaps(const std::array<std::uint8_t, N>& address, unsigned length,
              const std::array<std::uint8_t, N>& range, unsigned range_bits) {
  // Both arrays have the same `N`, so an IPv4 address cannot be compared with an IPv6 range by
  // mistake.
  return proto::same_prefix(address, range, std::min(length, range_bits));
}

// The watch path receives a row that was looked up elsewhere and does not go through
// `require_admin_device`, so both the role and the status are tested here.
bool is_active_admin(const proto::Device& device) {
  return is_admin_device(device) && device.status == proto::DeviceStatus::Active;
}

// Subnet offers and exit offers draw on the same `offers` limiter under the same key, so a device
// that sends many of one kind also uses up its allowance for the other.
bool take_offer_token(const SubnetServiceParts& parts, const crypto::EndpointId& id) {
  return take_rate_token(parts.limits.offers, rate_key(id), Caller::Enrolled, parts.clock.now());
}

// The name of `machine` as read on the store's strand; empty when it cannot be read.
std::string machine_name_locked(Store& store, const proto::EndpointId& machine,
                                std::uint64_t now_ms) {
  // There are two layers to test: the read itself can fail, or it can succeed and find no row.
  // Both give an empty name, so a refusal still goes through when the machine's name is not to be
  // had.
  base::Result<std::optional<DeviceRow>> row = get_device(store, machine, now_ms);
  return row && *row ? (*row)->device.name : std::string();
}

// The networks of an Offer, sorted and without repeats, checked against the reserved blocks
// and the network's own ranges.
base::Result<std::vector<proto::Subnet>> checked_offer(Store& store, std::string_view network,
                                                       std::vector<proto::Subnet> subnets) {
  // `std::unique` drops only neighbouring repeats, so the sort has to come first. The limit is
  // tested afterwards, which means that a list naming one subnet three times counts as one.
  std::sort(subnets.begin(), subnets.end());
  subnets.erase(std::unique(subnets.begin(), subnets.end()), subnets.end());
  if (subnets.size() > MAX_OFFERED_SUBNETS) {
    return proto::ControlError{proto::ControlErrorCode::Invalid,
                               fmt::format(fmt::runtime(TOO_MANY_OFFERED), MAX_OFFERED_SUBNETS)}
        .to_error();
  }
  // Read in the same store callable that later writes the offers, so the check uses the ranges as
  // they stand when the offer is handled rather than when it arrived.
  base::Result<mesh::Ranges> ranges = get_address_ranges(store, network);
  if (!ranges) {
    return to_internal_control_error(ranges.error()).to_error();
  }
  // One bad subnet refuses the whole offer and nothing is stored. The list is sorted by now, so
  // the subnet named in the refusal is the first bad one in sorted order, not in the order sent.
  for (const proto::Subnet& subnet : subnets) {
    // The record carries any length byte; a length past the address's bits would be stored
    // and then never read back.
    if (const unsigned bits = subnet.address.bit_length(); subnet.length > bits) {
      return proto::ControlError{proto::ControlErrorCode::Invalid,
                                 fmt::format(fmt::runtime(OFFER_LONGER_THAN_ADDRESS),
                                             proto::to_string(subnet),
                                             subnet.address.is_v4() ? "IPv4" : "IPv6", bits)}
          .to_error();
    }
    // The check's own message goes to the device as the text of an `Invalid` refusal.
    if (base::Result<proto::Subnet> allowed = proto::explain_reserved_network(subnet); !allowed) {
      return proto::ControlError{proto::ControlErrorCode::Invalid, allowed.error().message()}
          .to_error();
    }
    if (overlaps_own_ranges(subnet, *ranges)) {
      return proto::ControlError{
          proto::ControlErrorCode::Invalid,
          fmt::format(fmt::runtime(OWN_RANGE_OFFERED), proto::to_string(subnet))}
          .to_error();
    }
  }
  return subnets;
}

// What the store work hands back: `change` feeds the activity records and the log, while `refused`
// goes to the machine in the reply.
struct OfferOutcome {
  SubnetOfferChange change;
  std::vector<proto::Subnet> refused;
};

// The approval and kind checks come before the rate token, so a request turned away by either
// spends none. The store work is then built as two nested callables: `offer` checks and writes,
// and `recorded` runs it and notes what changed.
asio::awaitable<proto::SubnetReply> answer_offer(SubnetServiceParts parts, crypto::EndpointId id,
                                                 std::vector<proto::Subnet> subnets) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return subnet_refused(device.error());
  }
  if (device->device.kind == proto::DeviceKind::Client) {
    co_return subnet_refused(proto::ControlErrorCode::Forbidden,
                             std::string(ONLY_MACHINES_OFFER_NETWORKS));
  }
  if (!take_offer_token(parts, id)) {
    co_return subnet_refused(too_many_requests_error());
  }
  // The callable is `mutable` because it moves `subnets` out of its own capture, so it is good for
  // one run. The network comes from the device's stored row, not from the request, and the time is
  // taken before the work is handed to the store.
  auto offer =
      [network = device->network, id, subnets = std::move(subnets),
       now_ms = parts.clock.unix_time_ms()](Store& store) mutable -> base::Result<OfferOutcome> {
    base::Result<std::vector<proto::Subnet>> checked =
        checked_offer(store, network, std::move(subnets));
    if (!checked) {
      return std::move(checked.error());
    }
    // The change reports what was added and what was withdrawn compared with the machine's earlier
    // offers, and the records depend on that difference.
    base::Result<SubnetOfferChange> change =
        set_subnet_offers(store, network, id, *checked, now_ms);
    if (!change) {
      return std::move(change.error());
    }
    // Read after the write, so the result reflects the offers just stored. The list covers the
    // network, which is why the loop below keeps this machine's entries alone. If the machine
    // offers A and B and B stands refused, `refused` holds just B.
    base::Result<std::vector<proto::SubnetOffer>> offers = list_subnet_offers(store, network);
    if (!offers) {
      return std::move(offers.error());
    }
    OfferOutcome outcome{std::move(*change), {}};
    for (const proto::SubnetOffer& offered : *offers) {
      if (offered.machine == id && offered.refused) {
        outcome.refused.push_back(offered.subnet);
      }
    }
    return outcome;
  };
  // The offers and their records are stored together; the network is announced once they are.
  auto recorded = [network = device->network, acting = device->device,
                   offer = std::move(offer)](Store& store, ControlActivities& noted) mutable {
    // A failed offer returns before anything is noted, so no activity describes a change that did
    // not happen.
    base::Result<OfferOutcome> outcome = offer(store);
    if (!outcome) {
      return outcome;
    }
    const SubnetOfferChange& change = outcome->change;
    if (!change.added.empty()) {
      noted.push_back(
          {network, acting,
           fmt::format(fmt::runtime(OFFERS_NETWORKS), join_subnet_items_text(change.added))});
    }
    if (!change.withdrawn.empty()) {
      noted.push_back({network, acting,
                       fmt::format(fmt::runtime(NO_LONGER_OFFERS_NETWORKS),
                                   join_subnet_items_text(change.withdrawn))});
    }
    return outcome;
  };
  base::Result<OfferOutcome> outcome = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!outcome) {
    co_return subnet_refused(outcome.error());
  }
  const SubnetOfferChange& change = outcome->change;
  // Sending the same list again leaves both parts empty and writes no log line.
  if (!change.added.empty() || !change.withdrawn.empty()) {
    subnet_logger()
        .with("machine", device->device.name)
        .with("new", join_subnet_items_text(change.added))
        .with("gone", join_subnet_items_text(change.withdrawn))
        .info(OFFERS_CHANGED_LOG);
  }
  // Subnets that stand refused do not make the request fail: the offer is stored, and the reply
  // lists them so the machine can tell which ones they are.
  co_return proto::SubnetReply{proto::SubnetReply::Offered{std::move(outcome->refused)}};
}

// Needs an admin device and takes no token from the offers limiter. The network passed to the
// store is the admin's own, so the request can choose the machine and subnet but not the network.
asio::awaitable<proto::SubnetReply> answer_refuse(SubnetServiceParts parts, crypto::EndpointId id,
                                                  proto::SubnetRequest::Refuse refuse) {
  base::Result<DeviceRow> device =
      co_await require_admin_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return subnet_refused(device.error());
  }
  // The refusal and its record are stored together; the network is announced once they are.
  auto store_refusal = [network = device->network, acting = device->device, refuse,
                        now_ms = parts.clock.unix_time_ms()](
                           Store& store,
                           ControlActivities& noted) -> base::Result<std::optional<std::string>> {
    // The callable has three results: an error, `nullopt` when nothing changed, and the machine's
    // name when the refusal was newly stored. `nullopt` leads to neither a record nor a log line.
    base::Result<bool> changed = refuse_subnet_offer(store, network, refuse.machine, refuse.subnet);
    if (!changed) {
      return std::move(changed.error());
    }
    if (!*changed) {
      return std::nullopt;
    }
    // Read within the same store work, so the activity and the later log line carry the same name.
    std::string name = machine_name_locked(store, refuse.machine, now_ms);
    noted.push_back(
        {network, acting,
         fmt::format(fmt::runtime(REFUSED_NETWORK), proto::to_string(refuse.subnet), name)});
    return name;
  };
  base::Result<std::optional<std::string>> refused = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(store_refusal));
  if (!refused) {
    co_return subnet_refused(refused.error());
  }
  // This tests the inner optional, since the outer result was tested above. A name that could not
  // be read is an empty string but still present, so the refusal is logged all the same.
  if (*refused) {
    subnet_logger()
        .with("by", device->device.name)
        .with("machine", **refused)
        .with("subnet", proto::to_string(refuse.subnet))
        .info(OFFER_REFUSED_LOG);
  }
  co_return done();
}

// Follows the same order of checks as `answer_offer`. One flag covers both directions: true offers
// the exit, false withdraws it.
asio::awaitable<proto::SubnetReply> answer_offer_exit(SubnetServiceParts parts,
                                                      crypto::EndpointId id, bool offer) {
  base::Result<DeviceRow> device =
      co_await require_approved_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return subnet_refused(device.error());
  }
  if (device->device.kind == proto::DeviceKind::Client) {
    co_return subnet_refused(proto::ControlErrorCode::Forbidden,
                             std::string(ONLY_MACHINES_OFFER_EXITS));
  }
  if (!take_offer_token(parts, id)) {
    co_return subnet_refused(too_many_requests_error());
  }
  auto store_offer = [id, offer, now_ms = parts.clock.unix_time_ms()](Store& store) {
    return set_exit_offer(store, id, offer ? ExitOffering::Offer : ExitOffering::Withdraw, now_ms);
  };
  // Gives the text of the activity, or `nullopt` when the exit was already in the wanted state and
  // there is nothing to record.
  auto words = [offer](const ExitOfferChange& change) -> std::optional<std::string> {
    if (!change.changed) {
      return std::nullopt;
    }
    return std::string(offer ? OFFERS_EXIT : NO_LONGER_OFFERS_EXIT);
  };
  auto recorded =
      with_one_record(device->network, device->device, std::move(store_offer), std::move(words));
  base::Result<ExitOfferChange> change = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!change) {
    co_return subnet_refused(change.error());
  }
  if (change->changed) {
    subnet_logger()
        .with("machine", device->device.name)
        .with("offered", offer)
        .info(EXIT_OFFER_CHANGED_LOG);
  }
  // `refused` is sent whether or not this request changed anything, so a machine can repeat its
  // offer and still learn how its exit stands.
  co_return proto::SubnetReply{proto::SubnetReply::ExitOffered{change->refused}};
}

// Works like `answer_refuse`, but the machine alone identifies the offer, as no subnet is
// involved.
asio::awaitable<proto::SubnetReply>
answer_refuse_exit(SubnetServiceParts parts, crypto::EndpointId id, proto::EndpointId machine) {
  base::Result<DeviceRow> device =
      co_await require_admin_device(parts.store, parts.clock, parts.live, id);
  if (!device) {
    co_return subnet_refused(device.error());
  }
  // The refusal and its record are stored together; the network is announced once they are.
  auto store_refusal = [network = device->network, acting = device->device, machine,
                        now_ms = parts.clock.unix_time_ms()](
                           Store& store,
                           ControlActivities& noted) -> base::Result<std::optional<std::string>> {
    base::Result<bool> changed = refuse_exit_offer(store, network, machine);
    if (!changed) {
      return std::move(changed.error());
    }
    // An unchanged exit gives no activity and no log line, but the admin still gets Done.
    if (!*changed) {
      return std::nullopt;
    }
    std::string name = machine_name_locked(store, machine, now_ms);
    noted.push_back({network, acting, fmt::format(fmt::runtime(REFUSED_EXIT), name)});
    return name;
  };
  base::Result<std::optional<std::string>> refused = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(store_refusal));
  if (!refused) {
    co_return subnet_refused(refused.error());
  }
  if (*refused) {
    subnet_logger()
        .with("by", device->device.name)
        .with("machine", **refused)
        .info(EXIT_REFUSED_LOG);
  }
  co_return done();
}

// Shared by both watches, which differ in `list`. That callable must return a result whose value a
// `SubnetReply` can be built from. The lookup comes in as a result, so a failed lookup, or a
// device that is no longer an active admin, becomes a Refused state instead of a list.
template <class List>
asio::awaitable<proto::SubnetReply> admin_watch_state(SubnetServiceParts parts,
                                                      base::Result<DeviceRow> lookup, List list) {
  if (!lookup) {
    co_return subnet_refused(lookup.error());
  }
  if (!is_active_admin(lookup->device)) {
    co_return subnet_refused(proto::ControlErrorCode::Forbidden,
                             std::string(proto::ONLY_ADMIN_DEVICES));
  }
  // The callable owns its copy of the network and the list function, so it does not depend on
  // `lookup` while it is with the store.
  auto read = [network = lookup->network, list = std::move(list)](Store& store) {
    return list(store, network);
  };
  auto offers = co_await on_store(parts.store, std::move(read));
  if (!offers) {
    co_return subnet_refused(to_internal_control_error(offers.error()));
  }
  co_return proto::SubnetReply{std::move(*offers)};
}

// The returned result tells how the sending or the watch loop went. A refused request is not an
// error here: the refusal is sent as an ordinary reply.
asio::awaitable<base::Result<void>> handle_subnet_stream(SubnetServiceParts parts,
                                                         crypto::EndpointId peer, base::Bytes body,
                                                         RequestStream stream) {
  base::Result<proto::SubnetRequest> request = proto::decode<proto::SubnetRequest>(body);
  if (!request) {
    // The request could not be decoded, so there is no variant to dispatch on and the answer has
    // to be sent from here.
    proto::ControlError refusal =
        refuse_unreadable_body(parts.clock, subnet_service(), stream, body, request.error());
    const proto::SubnetReply reply = subnet_refused(std::move(refusal));
    co_return co_await send_answer_message(parts.clock, stream, reply);
  }
  if (std::holds_alternative<proto::SubnetRequest::Watch>(request->value)) {
    // A plain lambda, not a coroutine: it passes `parts` by value to `subnet_watch_state`, whose
    // frame then holds its own copy. The awaitable therefore does not refer to the lambda's
    // captures, and the lambda can be called again.
    auto state = [parts](base::Result<DeviceRow> lookup) {
      return subnet_watch_state(parts, std::move(lookup));
    };
    WatchState watching = encoded_watch_state(std::move(state));
    co_return co_await run_watch_loop(parts.store, parts.clock, parts.live, stream, peer,
                                      std::move(watching));
  }
  // Same arrangement as for `Watch`, with the state built from the exit offers.
  if (std::holds_alternative<proto::SubnetRequest::WatchExits>(request->value)) {
    auto state = [parts](base::Result<DeviceRow> lookup) {
      return exit_watch_state(parts, std::move(lookup));
    };
    WatchState watching = encoded_watch_state(std::move(state));
    co_return co_await run_watch_loop(parts.store, parts.clock, parts.live, stream, peer,
                                      std::move(watching));
  }
  // Both watch kinds have returned by now, so what remains is answered with one message.
  proto::SubnetReply reply = co_await handle_subnet_request(parts, peer, std::move(*request));
  co_return co_await send_answer_message(parts.clock, stream, reply);
}

} // namespace

// Built on first use and kept until the program ends, so the reference stays valid and
// `subnet_service` can hold its address.
const base::log::Logger& subnet_logger() {
  static const base::log::Logger logger{std::string(SUBNET_LOG_TARGET)};
  return logger;
}

// Building the service calls `subnet_logger()`, so the logger is complete before the service is
// and is destroyed after it. The stored pointer stays good for the service's whole life.
const RequestService& subnet_service() {
  static const RequestService service{proto::SUBNET_PROTOCOL_WORD, SUBNET_FRAME_LIMIT,
                                      proto::SUBNET_REQUEST_KINDS, SUBNET_STREAM_ENDED,
                                      &subnet_logger()};
  return service;
}

SubnetServiceParts subnet_service_parts(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .limits = server.limits(),
          .identity = server.identity()};
}

// The function that gathers the parts and the one that handles a stream are fixed as template
// arguments, so they must agree on `SubnetServiceParts`.
SubnetServer::SubnetServer(ControlServer server)
    : RequestServer(std::move(server), subnet_service(),
                    &handle_with_parts<&subnet_service_parts, &handle_subnet_stream>) {}

bool ip_net_list_contains(const proto::Subnet& subnet, std::span<const proto::Subnet> list) {
  return std::find(list.begin(), list.end(), subnet) != list.end();
}

bool overlaps_own_ranges(const proto::Subnet& subnet, const mesh::Ranges& ranges) {
  if (const auto* v4 = subnet.address.v4()) {
    return overlaps(v4->octets, subnet.length, ranges.v4.octets, 20);
  }
  return overlaps(subnet.address.v6()->octets, subnet.length, ranges.v6.octets, 48);
}

std::string join_subnet_items_text(std::span<const proto::Subnet> subnets) {
  std::string text;
  for (const proto::Subnet& subnet : subnets) {
    text += text.empty() ? "" : ", ";
    text += proto::to_string(subnet);
  }
  return text;
}

namespace {

// A coroutine although it awaits nothing, because the branches of the visit below must all return
// the same awaitable type.
asio::awaitable<proto::SubnetReply> refuse_subnet_watch_as_question() {
  co_return subnet_refused(proto::ControlErrorCode::Invalid,
                           std::string(proto::WATCH_IS_NOT_A_QUESTION));
}

} // namespace

// The visit runs one branch, so moving `parts` in several of them is sound. `request` is a
// parameter held in this coroutine's frame, and the handlers copy or move what they need out of
// it, so the references in the lambdas are not kept.
asio::awaitable<proto::SubnetReply> handle_subnet_request(SubnetServiceParts parts,
                                                          crypto::EndpointId id,
                                                          proto::SubnetRequest request) {
  using R = proto::SubnetRequest;
  // Made outside the co_await, whose temporaries g++ 12 destroys twice.
  asio::awaitable<proto::SubnetReply> answering = std::visit(
      base::Overloaded{
          [&](R::Offer& offer) {
            return answer_offer(std::move(parts), id, std::move(offer.subnets));
          },
          [&](const R::Refuse& refuse) { return answer_refuse(std::move(parts), id, refuse); },
          [&](const R::OfferExit& exit) {
            return answer_offer_exit(std::move(parts), id, exit.offer);
          },
          [&](const R::RefuseExit& exit) {
            return answer_refuse_exit(std::move(parts), id, exit.machine);
          },
          [&](const base::OneOf<R::Watch, R::WatchExits> auto&) {
            return refuse_subnet_watch_as_question();
          },
      },
      request.value);
  // An awaitable can be moved but not copied, and it is awaited once, hence the move.
  co_return co_await std::move(answering);
}

// Wraps the plain vector in `Offers`, the type that tells a reply with subnets from one with
// exits. Who may see it is decided in `admin_watch_state`.
asio::awaitable<proto::SubnetReply> subnet_watch_state(SubnetServiceParts parts,
                                                       base::Result<DeviceRow> lookup) {
  auto list = [](Store& store,
                 const std::string& network) -> base::Result<proto::SubnetReply::Offers> {
    base::Result<std::vector<proto::SubnetOffer>> offers = list_subnet_offers(store, network);
    if (!offers) {
      return std::move(offers.error());
    }
    return proto::SubnetReply::Offers{std::move(*offers)};
  };
  co_return co_await admin_watch_state(std::move(parts), std::move(lookup), list);
}

// The exit counterpart of `subnet_watch_state`. The lambda captures nothing and is given the
// network from the looked-up row, so an admin sees the exits of its own network.
asio::awaitable<proto::SubnetReply> exit_watch_state(SubnetServiceParts parts,
                                                     base::Result<DeviceRow> lookup) {
  auto list = [](Store& store,
                 const std::string& network) -> base::Result<proto::SubnetReply::Exits> {
    base::Result<std::vector<proto::ExitOffer>> exits = list_exit_offers(store, network);
    if (!exits) {
      return std::move(exits.error());
    }
    return proto::SubnetReply::Exits{std::move(*exits)};
  };
  co_return co_await admin_watch_state(std::move(parts), std::move(lookup), list);
}

} // namespace quorvel::control
