/*
 * Keeps a settings channel at the DNS state in force, worked out from the rules keeper and the
 * last state received from the control plane. A loop opens a watch at the control plane and, when
 * it fails, waits and opens another. Keeper changes and watch replies are pumped into one bounded
 * channel, so a single consumer applies them one after another. With a state folder the published
 * value is also kept in a file, which gives the starting state of the next run. A refusal with
 * `NotEnrolled` ends the loop and clears both the file and the settings.
 */
#include "quorvel/mesh/dns/watch/dns_settings_watch.h"

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/control_retry.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/rules/dns_revision.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;

namespace {

using DnsWatch = DnsSettingsStream;

// The stored form: the control plane's id as 32 raw bytes, then the state.
struct StoredDnsState {
  // Ties the stored state to one control plane: `read_network_dns_bytes` gives nothing when this
  // id differs from the one asked for.
  std::array<std::uint8_t, crypto::EndpointId::SIZE> control;
  proto::DnsState state;
};

base::log::Logger dns_logger() {
  return base::log::Logger(std::string(DNS_LOG_TARGET));
}

// What the watch's consumer hears of: the keeper changed, or the watch gave a reply or failed.
struct KeeperChanged {};
using DnsWatchItem = std::variant<KeeperChanged, base::Result<proto::DnsReply>>;
using DnsWatchItems = asio::experimental::channel<void(boost::system::error_code, DnsWatchItem)>;
// How many items may wait unread. A pump that finds the slots full is suspended in its send until
// the consumer takes one, so items are delayed and not dropped.
constexpr std::size_t DNS_WATCH_ITEM_SLOTS = 4;

// Whether a watch item is the last of its watch: a failure, or a refusal (the control plane
// ends the stream after one).
bool ends_watch(const base::Result<proto::DnsReply>& reply) {
  // The failure test has to come first, since only a successful reply has a `value` to look into.
  return !reply || std::holds_alternative<proto::DnsReply::Refused>(reply->value);
}

// Owned by the frame of `watch_loop` while it runs; the functions below it borrow it by reference
// and finish before that frame does.
struct WatchInputs {
  MeshNode node;
  crypto::EndpointId control;
  std::optional<std::filesystem::path> state_folder;
  std::shared_ptr<RulesKeeper> keeper;
  std::shared_ptr<DnsSettingsChannel> settings;
};

// The caller must have checked that `state_folder` is set. A failure to encode or to write is only
// logged, so a full disk doesn't keep new settings from being published.
void save_dns_state(const WatchInputs& in, const proto::DnsState& state) {
  base::Result<base::Bytes> bytes = network_dns_bytes(in.control, state);
  base::Result<void> saved = bytes ? sys::write_state_file(*in.state_folder / NETWORK_DNS_FILE,
                                                           *bytes, sys::FileSecrecy::Plain)
                                   : base::Result<void>(std::move(bytes.error()));
  if (!saved) {
    dns_logger().warn(COULD_NOT_SAVE_DNS_SETTINGS, saved.error());
  }
}

// Publishes the effective value when it differs from the published one, saving it first.
void apply(const WatchInputs& in, const proto::DnsState& control_state) {
  proto::DnsState effective = effective_dns_state(*in.keeper, control_state);
  // Without this test each keeper change, even one that leaves DNS alone, would rewrite the file
  // and set the channel again.
  if (effective == in.settings->current().value) {
    return;
  }
  if (in.state_folder) {
    // The effective value is stored, which may stem from the keeper's document; at the next start
    // it is read back in the place of the control plane's state.
    save_dns_state(in, effective);
  }
  in.settings->set(std::move(effective));
}

// Hands every change of the keeper to `items`, until the keeper's sender goes or the task is
// stopped.
asio::awaitable<void> pump_keeper_changes(base::BroadcastReceiver<std::uint64_t> changes,
                                          std::shared_ptr<DnsWatchItems> items) {
  for (;;) {
    auto change = co_await changes.next();
    if (!change) {
      if (change.error().is(base::ErrorKind::Cancelled)) {
        co_return;
      }
      // Without notifications the consumer only waits for the watch: park here until the
      // task is stopped, since ending would stop the watch beside this.
      asio::experimental::channel<void(boost::system::error_code)> parked(
          co_await asio::this_coro::executor);
      (void)co_await parked.async_receive(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The number of the change is not passed on. `apply` reads the keeper's present state, so
    // several queued changes simply lead to the same result.
    auto [code] = co_await items->async_send(boost::system::error_code{}, KeeperChanged{},
                                             asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return;
    }
  }
}

// Hands every reply of `watch` to `items`, the last one (a failure or a refusal) included.
asio::awaitable<void> pump_watch(DnsWatch& watch, std::shared_ptr<DnsWatchItems> items) {
  for (;;) {
    base::Result<proto::DnsReply> reply = co_await watch.next();
    // Worked out before the send, because the reply is moved into the channel there and can't be
    // examined afterwards.
    const bool last = ends_watch(reply);
    auto [code] = co_await items->async_send(boost::system::error_code{}, std::move(reply),
                                             asio::as_tuple(asio::use_awaitable));
    // Stopping after the last reply lets the joined wait in `watch_once` finish; another `next`
    // would hold it up.
    if (code || last) {
      co_return;
    }
  }
}

// Takes items until the watch's last one and gives its failure.
asio::awaitable<base::Error> consume(const WatchInputs& in, proto::DnsState& control_state,
                                     std::uint32_t& failures, DnsWatchItems& items) {
  for (;;) {
    auto [code, item] = co_await items.async_receive(asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return base::Error("the DNS settings watch was stopped", base::ErrorKind::Cancelled);
    }
    // A `KeeperChanged` skips this branch and goes straight to `apply` with the control state
    // received last.
    if (auto* reply = std::get_if<base::Result<proto::DnsReply>>(&item)) {
      if (!*reply) {
        co_return std::move(reply->error());
      }
      if (auto* refused = std::get_if<proto::DnsReply::Refused>(&(*reply)->value)) {
        // The refusal becomes an ordinary error here; `watch_loop` gets the code back out of it
        // with `control_refusal_code`.
        co_return ControlRefused{std::move(refused->error)}.to_error();
      }
      control_state = std::move(std::get<proto::DnsReply::State>((*reply)->value).state);
    }
    // Reached for a new state and for a keeper change alike. The next failure then waits as a
    // first one does, with a count of 0.
    failures = 0;
    apply(in, control_state);
  }
}

asio::awaitable<base::Result<DnsWatch>> open_dns_watch(const WatchInputs& in) {
  auto connecting = connect_for_question(in.node, ControlPlaneAddress{in.control, {}},
                                         proto::DNS_SETTINGS_PROTOCOL, DNS_WATCH_CONNECT_LIMIT);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto opening = proto::open_watch<proto::DnsReply>(*connection,
                                                    proto::DnsRequest{proto::DnsRequest::Watch{}});
  auto opened = co_await std::move(opening);
  if (!opened) {
    // No `DnsWatch` has taken over the connection yet, so it is closed here.
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(opened.error());
  }
  // The connection goes into the watch together with the opened stream, so both last as long as
  // the watch does.
  co_return DnsWatch(std::move(*connection), std::move(*opened));
}

// One watch from its opening to its failure; the watch is closed when this returns.
asio::awaitable<base::Error> watch_once(const WatchInputs& in, proto::DnsState& control_state,
                                        std::uint32_t& failures,
                                        std::shared_ptr<DnsWatchItems> items) {
  using namespace asio::experimental::awaitable_operators;
  base::Result<DnsWatch> opened = co_await open_dns_watch(in);
  if (!opened) {
    co_return std::move(opened.error());
  }
  // Both sides must end: the pump stops after passing on the last reply, and the consumer returns
  // its error on taking that same reply. No reply of this watch therefore stays in `items`, which
  // the next watch uses again; only keeper changes may still wait there. `opened` has to stay in
  // this frame, as the pump holds a reference to it.
  co_return co_await (pump_watch(*opened, items) && consume(in, control_state, failures, *items));
}

// The watch loop; ends only after `NotEnrolled`.
asio::awaitable<void> watch_loop(WatchInputs in, proto::DnsState control_state,
                                 std::shared_ptr<DnsWatchItems> items) {
  base::Clock& clock = *in.node.runtime.clock;
  std::uint32_t failures = 0;
  for (;;) {
    // `control_state` and `failures` belong to the loop and are passed by reference, so the state
    // received last outlives a broken watch.
    const base::Error failure = co_await watch_once(in, control_state, failures, items);
    // Other failures, other refusals included, lead to a new attempt. Here the file goes too, or
    // the next start would bring the old settings back; the error of the removal is ignored, so a
    // file that was never written does no harm.
    if (control_refusal_code(failure) == proto::ControlErrorCode::NotEnrolled) {
      if (in.state_folder) {
        std::error_code ignored;
        std::filesystem::remove(*in.state_folder / NETWORK_DNS_FILE, ignored);
      }
      in.settings->set(proto::DnsState{});
      co_return;
    }
    dns_logger().debug(WAITING_FOR_DNS_SETTINGS, failure);
    (void)co_await clock.wait_for(control_watch_backoff(failures));
    // Stays at the maximum, since wrapping to 0 would bring back the wait of a first failure.
    failures = failures == UINT32_MAX ? failures : failures + 1;
  }
}

asio::awaitable<base::Result<void>> run_dns_settings_watch(WatchInputs in,
                                                           proto::DnsState control_state) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto items = std::make_shared<DnsWatchItems>(executor, DNS_WATCH_ITEM_SLOTS);
  // Subscribed before the first attempt: the present state counts as seen, and what changes
  // while no watch is open is seen at the next one.
  base::BroadcastReceiver<std::uint64_t> changes = in.keeper->subscribe(executor);
  // The side that ends first cancels the other, so the end of the watch loop also stops the keeper
  // pump. `in` is moved away here, which is one more reason to subscribe above.
  co_await (pump_keeper_changes(std::move(changes), items) ||
            watch_loop(std::move(in), std::move(control_state), items));
  co_return base::ok();
}

} // namespace

base::Result<base::Bytes> network_dns_bytes(const crypto::EndpointId& control,
                                            const proto::DnsState& state) {
  return proto::encode(StoredDnsState{control.bytes(), state});
}

std::optional<proto::DnsState> read_network_dns_bytes(base::ByteView bytes,
                                                      const crypto::EndpointId& control) {
  proto::Reader reader(bytes);
  StoredDnsState stored{};
  // Bytes left over after the state count as damage, just like a failed decode. In each of these
  // cases the caller starts as if nothing had been stored.
  if (!proto::decode_value(reader, stored) || reader.remaining() != 0 ||
      stored.control != control.bytes()) {
    return std::nullopt;
  }
  return std::move(stored.state);
}

std::optional<proto::DnsState> read_network_dns_file(const std::filesystem::path& state_folder,
                                                     const crypto::EndpointId& control) {
  base::Result<base::Bytes> bytes = sys::read_file(state_folder / NETWORK_DNS_FILE);
  if (!bytes) {
    return std::nullopt;
  }
  return read_network_dns_bytes(*bytes, control);
}

proto::DnsState effective_dns_state(const RulesKeeper& keeper,
                                    const proto::DnsState& control_state) {
  // Holding the shared pointer keeps this one snapshot alive through all the checks, even if the
  // keeper moves on to another state.
  const std::shared_ptr<const KeeperState> state = keeper.state();
  if (state->known) {
    return hash_dns_settings(state->known->document.dns);
  }
  // The keeper holds something but has no known document: the result is an empty state, not the
  // control plane's. The control plane's word counts only while the keeper holds nothing at all.
  if (state->holds_anything()) {
    return proto::DnsState{};
  }
  return control_state;
}

DnsSettingsWatch start_network_dns_watch(MeshNode node, crypto::EndpointId control,
                                         std::optional<std::filesystem::path> state_folder,
                                         std::shared_ptr<RulesKeeper> keeper) {
  // The file has to be read before `state_folder` is moved into the inputs below, and the same
  // goes for the use of `keeper` in the next statement.
  proto::DnsState control_state =
      state_folder ? read_network_dns_file(*state_folder, control).value_or(proto::DnsState{})
                   : proto::DnsState{};
  // The channel starts with a usable value, taken from the keeper or the file, before the control
  // plane has been asked.
  auto settings = std::make_shared<DnsSettingsChannel>(effective_dns_state(*keeper, control_state));
  WatchInputs inputs{std::move(node), control, std::move(state_folder), std::move(keeper),
                     settings};
  // The second member is an awaitable that does nothing until it is awaited or spawned; till then
  // the channel keeps its starting value.
  return DnsSettingsWatch{settings,
                          run_dns_settings_watch(std::move(inputs), std::move(control_state))};
}

} // namespace quorvel::mesh
