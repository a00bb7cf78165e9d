#include "quorvel/agent/control_link/control_link.h"

#include "control_log.h"

#include "quorvel/agent/control_link/accounts_report.h"
#include "quorvel/agent/control_link/audit_batches.h"
#include "quorvel/agent/control_link/control_changes.h"
#include "quorvel/agent/control_link/link_pacing.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/watch_stream.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/exchange.h"

#include "quorvel/base/log.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Event = proto::ControlWatchEvent;

// What wakes a watching link. Every source puts its wake-ups into one queue, so that the link
// waits on one thing only and no event is lost to a race between sources.
struct LinkWake {
  struct Tick {};
  struct Accounts {
    std::optional<proto::Report> report;
  };
  struct AuditChanged {};
  // The next item of the watch: an event, the failure that ended it, or none once it ended.
  struct Item {
    std::optional<base::Result<Event>> item;
  };
  std::variant<Tick, Accounts, AuditChanged, Item> value;
};
using WakeQueue = asio::experimental::channel<void(boost::system::error_code, LinkWake)>;
inline constexpr std::size_t WAKE_SLOTS = 16;

// How a watch ended.
struct WatchEnd {
  enum class Kind { Lost, Asleep, Removed, RelaysChanged };
  Kind kind = Kind::Lost;
  // Why, for a lost watch.
  std::optional<base::Error> error;
};

WatchEnd lost_watch(base::Error error) {
  return WatchEnd{WatchEnd::Kind::Lost, std::move(error)};
}

WatchEnd stopped_watch() {
  return lost_watch(
      base::Error(std::string(mesh::WATCH_WAIT_STOPPED_TEXT), base::ErrorKind::Cancelled));
}

// An open link whose first event has arrived.
struct OpenedLink {
  transport::Connection connection;
  proto::WatchQueue<Event> events;
  transport::SendStream uploads;
  Event first;
};

// Keeps `announced` at the network's wish for connection reports as its newest snapshot gives it.
void note_announced_reports(const Event& event, mesh::AnnouncedReports& announced) {
  if (const auto* fleet = std::get_if<Event::Fleet>(&event.value)) {
    announced.set(fleet->reports);
  }
}

// Waits until cancelled. Stopped already, it ends at once: a wait begun now would miss the stop
// that came, and asio would throw at it.
asio::awaitable<void> park() {
  if (co_await base::stop_was_requested()) {
    co_return;
  }
  asio::experimental::channel<void(boost::system::error_code)> never(
      co_await asio::this_coro::executor);
  (void)co_await never.async_receive(asio::as_tuple(asio::use_awaitable));
}

// Puts `wake` into the queue, waiting for a free slot. A plain function taking a reference:
// the caller names the wake, and g++ 12 would destroy twice a temporary or a coroutine's
// by-value parameter made inside the co_await expression.
auto put_wake(WakeQueue& wakes, LinkWake&& wake) {
  return wakes.async_send(boost::system::error_code{}, std::move(wake),
                          asio::as_tuple(asio::use_awaitable));
}

// The tasks of a watch run beside each other, each started on its own, so the link's choice
// not to throw at a stop does not reach them: each makes it itself. A stop is their normal end:
// it reaches a task as the result of the wait it finds, and a task looks for it before each
// wait, since a stop that came while the task was not waiting (its last wait had ended and it
// was about to go on) reaches no wait begun after it.

asio::awaitable<void> forward_events(proto::WatchQueue<Event> events,
                                     std::shared_ptr<WakeQueue> wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    std::optional<base::Result<Event>> item = co_await events.next();
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    const bool last = !item || !*item;
    LinkWake wake{LinkWake::Item{std::move(item)}};
    auto [code] = co_await put_wake(*wakes, std::move(wake));
    if (code || last) {
      break;
    }
  }
  co_await park();
}

// The link's halves reporter: sends this machine's connection halves while the network wants
// them. Its end, a failed write for one, leaves the watch to find out about the stream itself.
asio::awaitable<void> report_halves(mesh::WatchUploads uploads,
                                    std::shared_ptr<mesh::HalvesRegistry> halves,
                                    std::shared_ptr<mesh::RulesKeeper> keeper,
                                    const mesh::AnnouncedReports& announced) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto reporting =
      mesh::run_watch_reports(std::move(uploads), std::move(halves), std::move(keeper), announced);
  if (base::Result<void> ended = co_await std::move(reporting);
      !ended && !ended.error().is(base::ErrorKind::Cancelled)) {
    detail::control_logger().debug(HALVES_REPORTS_ENDED, ended.error());
  }
  co_await park();
}

asio::awaitable<void> produce_ticks(base::Clock& clock, std::shared_ptr<WakeQueue> wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    LinkWake wake{LinkWake::Tick{}};
    if (auto [code] = co_await put_wake(*wakes, std::move(wake)); code) {
      co_return;
    }
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    if (auto waited = co_await clock.wait_for(WATCH_TICK); !waited) {
      co_return;
    }
  }
}

asio::awaitable<void> produce_audit_changes(std::shared_ptr<Audit> audit,
                                            std::shared_ptr<WakeQueue> wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Changes from now on: records written before the watch wait for the control plane's cursor.
  std::uint64_t seen = audit->latest().current().version;
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    auto changed = co_await audit->latest().changed_since(seen);
    if (!changed) {
      co_return;
    }
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    seen = changed->version;
    LinkWake wake{LinkWake::AuditChanged{}};
    if (auto [code] = co_await put_wake(*wakes, std::move(wake)); code) {
      co_return;
    }
  }
}

asio::awaitable<void> produce_accounts(std::shared_ptr<const AccountsReportCell> accounts,
                                       std::shared_ptr<WakeQueue> wakes) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (!accounts) {
    co_await park();
    co_return;
  }
  // The report held now counts as new: every watch sends it once at its start.
  AccountsReportCell::Seen seen = accounts->current();
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    LinkWake wake{LinkWake::Accounts{seen.value}};
    if (auto [code] = co_await put_wake(*wakes, std::move(wake)); code) {
      co_return;
    }
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    auto changed = co_await accounts->changed_since(seen.version);
    if (!changed) {
      co_return;
    }
    seen = std::move(*changed);
  }
}

asio::awaitable<base::Result<void>> run_probe(asio::any_io_executor blocking,
                                              std::vector<std::string> urls,
                                              std::shared_ptr<ProbeAnswer> answer) {
  auto work = [urls = std::move(urls), answer = std::move(answer)] {
    probe_public_address(urls, *answer, web_probe_fetch());
  };
  co_await base::run_blocking(blocking, std::move(work));
  co_return base::ok();
}

ProbeStart default_probe_start(const mesh::MeshNode& node) {
  return [executor = node.runtime.executor, blocking = node.runtime.blocking](
             std::vector<std::string> urls, std::shared_ptr<ProbeAnswer> answer) {
    base::spawn(executor, "public address probe",
                run_probe(blocking, std::move(urls), std::move(answer)), [](base::Result<void>) {});
  };
}

class ControlLink {
public:
  explicit ControlLink(ControlLinkSetup setup)
      : setup_(std::move(setup)), clock_(*setup_.node.runtime.clock),
        halves_(mesh::get_shared_connection_map(setup_.node)), pacing_(clock_),
        probe_(setup_.relays, setup_.node.endpoint.local_addresses(), clock_,
               setup_.probe_start ? setup_.probe_start : default_probe_start(setup_.node)) {}

  asio::awaitable<base::Result<void>> run() {
    auto linking = serve();
    auto purging = purge_expired();
    auto ended = co_await (std::move(linking) || std::move(purging));
    // At a stop the purge's wait may end first, with the stop.
    if (ended.index() == 1) {
      co_return std::move(std::get<1>(ended));
    }
    co_return std::move(std::get<0>(ended));
  }

private:
  asio::awaitable<base::Result<void>> purge_expired() {
    // The stop ends the wait below with a result.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      setup_.trust->purge_expired_control(clock_.unix_time_ms());
      if (auto waited = co_await clock_.wait_for(EXPIRY_PURGE_INTERVAL); !waited) {
        co_return std::move(waited.error());
      }
    }
  }

  // A stop is the normal end of the link: it reaches the link as the result of the wait or the
  // connection it finds, and the link looks for it before each wait, since a stop that came
  // while an event was applied off the event loop reaches no later wait by itself.
  asio::awaitable<base::Result<void>> serve() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (co_await base::stop_was_requested()) {
        co_return base::stop_requested_error();
      }
      base::Result<OpenedLink> opened = co_await connect();
      if (!opened && co_await base::stop_was_requested()) {
        co_return base::stop_requested_error();
      }
      if (!opened) {
        if (const auto* refused = opened.error().reason<mesh::ControlRefused>();
            refused != nullptr && refused->error.code == proto::ControlErrorCode::NotEnrolled) {
          co_await apply(Event{Event::Removed{}});
          if (!was_removed_) {
            detail::control_logger().error(CONTROL_DOES_NOT_KNOW_MACHINE);
          }
          was_removed_ = true;
        }
        if (was_removed_) {
          if (!co_await wait_while_member()) {
            co_return base::ok();
          }
          continue;
        }
        const transport::TransportAddresses addresses = co_await setup_.node.endpoint.addresses();
        const bool no_network = has_no_network_in(addresses);
        count_failure(
            pacing_, clock_, opened.error(), [no_network] { return no_network; }, attempt_limit_);
        auto pausing = pause();
        if (base::Result<void> paused = co_await std::move(pausing); !paused) {
          co_return std::move(paused.error());
        }
        continue;
      }

      if (pacing_.outage_since) {
        const std::chrono::duration<double> down = clock_.now() - *pacing_.outage_since;
        detail::control_logger().info(RECONNECTED_AFTER, down.count(), pacing_.attempt + 1);
      }
      pacing_.outage_since.reset();
      pacing_.last_network_notice.reset();
      pacing_.attempt = 0;
      if (was_removed_) {
        was_removed_ = false;
        detail::control_logger().info(IN_NETWORK_AGAIN);
      }
      mesh::AnnouncedReports announced;
      note_announced_reports(opened->first, announced);
      const EventOutcome first = co_await apply(std::move(opened->first));
      if (std::holds_alternative<EventOutcome::RelaysChanged>(first.value)) {
        finish_on_new_relays(*opened);
        co_return base::ok();
      }
      if (std::holds_alternative<EventOutcome::Removed>(first.value)) {
        detail::control_logger().error(MACHINE_REMOVED);
        was_removed_ = true;
        close_link(*opened);
        if (!co_await wait_while_member()) {
          co_return base::ok();
        }
        continue;
      }
      if (co_await base::stop_was_requested()) {
        close_link(*opened);
        co_return base::stop_requested_error();
      }

      WatchEnd end = co_await watch(*opened, announced);
      if (co_await base::stop_was_requested()) {
        close_link(*opened);
        co_return base::stop_requested_error();
      }
      if (end.kind == WatchEnd::Kind::RelaysChanged) {
        finish_on_new_relays(*opened);
        co_return base::ok();
      }
      if (end.kind == WatchEnd::Kind::Removed) {
        detail::control_logger().error(MACHINE_REMOVED);
        was_removed_ = true;
        end = lost_watch(base::Error(std::string(MACHINE_REMOVED)));
      }
      if (end.kind == WatchEnd::Kind::Lost) {
        if (pacing_.sleep.check(WATCH_TICK)) {
          detail::control_logger().info(COMPUTER_WAS_ASLEEP);
          pacing_.skip_delay = true;
        } else if (!was_removed_) {
          detail::control_logger().warn(LOST_CONTROL_PLANE, *end.error);
        }
      }
      // Lost.
      if (!pacing_.outage_since) {
        pacing_.outage_since = clock_.now();
      }
      close_link(*opened);
      // The connectivity layer re-examines the network on its own; the decision is kept so
      // that notices stay spaced once it takes them.
      (void)should_notice_network_change(pacing_, clock_);
      auto pausing = pause();
      if (base::Result<void> paused = co_await std::move(pausing); !paused) {
        co_return std::move(paused.error());
      }
    }
  }

  // Connects and reads the first event, each within the attempt's time limit.
  asio::awaitable<base::Result<OpenedLink>> connect() {
    pacing_.sleep.reset();
    attempt_limit_ = connect_time_limit(pacing_.attempt, pacing_.outage_since);
    auto connecting = mesh::connect_control_plane(setup_.node, setup_.control, attempt_limit_);
    base::Result<transport::Connection> connection = co_await std::move(connecting);
    if (!connection) {
      co_return std::move(connection.error());
    }
    if (co_await base::stop_was_requested()) {
      connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
      co_return base::stop_requested_error();
    }
    const mesh::ControlDeadline deadline = mesh::control_deadline(clock_, attempt_limit_);
    auto opening = open_watch(*connection);
    auto bounded = mesh::run_until_deadline(clock_, deadline, std::move(opening));
    auto opened = co_await std::move(bounded);
    if (!opened) {
      connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
      co_return base::Error(std::string(TIMED_OUT_WAITING_FOR_CONTROL), base::ErrorKind::TimedOut);
    }
    if (!*opened) {
      connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    }
    co_return std::move(*opened);
  }

  // Runs beside the deadline's wait, as a task of its own (see forward_events).
  asio::awaitable<base::Result<OpenedLink>> open_watch(transport::Connection connection) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto opening = proto::open_control_watch(connection, setup_.info);
    auto watch = co_await std::move(opening);
    if (!watch) {
      co_return std::move(watch.error()).context("opening watch stream");
    }
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    std::optional<base::Result<Event>> first = co_await watch->events.next();
    if (!first) {
      co_return base::Error(std::string(mesh::WATCH_STREAM_ENDED_TEXT))
          .context(READING_FIRST_EVENT);
    }
    if (!*first) {
      co_return std::move(first->error()).context(READING_FIRST_EVENT);
    }
    if (const auto* refused = std::get_if<Event::Refused>(&(*first)->value)) {
      co_return mesh::ControlRefused{refused->error}.to_error();
    }
    // The control plane pairs the link's own connection with its side of it too.
    (void)mesh::export_connection_half_id(*halves_, connection,
                                          proto::MapDeviceKind{proto::MapDeviceKind::Control{}});
    co_return OpenedLink{std::move(connection), std::move(watch->events), std::move(watch->uploads),
                         std::move(**first)};
  }

  asio::awaitable<WatchEnd> watch(OpenedLink& link, mesh::AnnouncedReports& announced) {
    auto executor = co_await asio::this_coro::executor;
    auto wakes = std::make_shared<WakeQueue>(executor, WAKE_SLOTS);
    mesh::WatchUploads uploads(executor, std::move(link.uploads));
    pacing_.sleep.reset();
    auto serving = serve_watch(wakes, uploads, announced);
    auto events = forward_events(std::move(link.events), wakes);
    auto ticks = produce_ticks(clock_, wakes);
    auto audit = produce_audit_changes(setup_.audit, wakes);
    auto accounts = produce_accounts(setup_.accounts, wakes);
    auto halves = report_halves(uploads, halves_, setup_.keeper, announced);
    auto producers = std::move(events) && std::move(ticks) && std::move(audit) &&
                     std::move(accounts) && std::move(halves);
    auto ended = co_await (std::move(serving) || std::move(producers));
    wakes->close();
    if (ended.index() == 0) {
      co_return std::move(std::get<0>(ended));
    }
    co_return lost_watch(base::Error(std::string(mesh::WATCH_STREAM_ENDED_TEXT)));
  }

  asio::awaitable<WatchEnd> serve_watch(std::shared_ptr<WakeQueue> wakes,
                                        mesh::WatchUploads& uploads,
                                        mesh::AnnouncedReports& announced) {
    // A task of its own beside the producers (see forward_events).
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<proto::DeviceAddrs> last_addresses;
    std::optional<ShipCursor> cursor;
    const LinkUpload upload = [&uploads](const proto::ControlWatchUpload& frame) {
      return uploads.write(frame);
    };
    for (;;) {
      // A stop that came while a wake was handled reaches no receive begun now.
      if (co_await base::stop_was_requested()) {
        co_return stopped_watch();
      }
      auto [code, wake] = co_await wakes->async_receive(asio::as_tuple(asio::use_awaitable));
      if (code) {
        co_return stopped_watch();
      }
      if (std::holds_alternative<LinkWake::Tick>(wake.value)) {
        if (pacing_.sleep.check(WATCH_TICK)) {
          detail::control_logger().info(COMPUTER_WAS_ASLEEP);
          pacing_.skip_delay = true;
          co_return WatchEnd{WatchEnd::Kind::Asleep, std::nullopt};
        }
        const transport::TransportAddresses addresses = co_await setup_.node.endpoint.addresses();
        if (co_await base::stop_was_requested()) {
          co_return stopped_watch();
        }
        proto::DeviceAddrs report = report_of(addresses);
        probe_.add_public_address(report);
        if (report == last_addresses) {
          continue;
        }
        const proto::ControlWatchUpload frame{proto::ControlWatchUpload::Addrs{report}};
        auto writing = uploads.write(frame);
        base::Result<void> written = co_await std::move(writing);
        if (!written) {
          auto failed = std::move(written).context(SENDING_ADDRESSES);
          co_return lost_watch(std::move(failed.error()));
        }
        last_addresses = std::move(report);
        continue;
      }
      if (auto* accounts = std::get_if<LinkWake::Accounts>(&wake.value)) {
        if (accounts->report) {
          // Its own connection; the link neither waits for it nor stops it.
          base::spawn(
              setup_.node.runtime.executor, "accounts report",
              report_accounts_to_control(std::move(*accounts->report), setup_.node, setup_.control),
              [](base::Result<void>) {});
        }
        continue;
      }
      if (std::holds_alternative<LinkWake::AuditChanged>(wake.value)) {
        // Before the control plane's cursor of this watch, nothing is known to be missing.
        if (cursor) {
          auto shipping = send_audit_batches(upload, *setup_.audit, *cursor);
          if (base::Result<void> shipped = co_await std::move(shipping); !shipped) {
            co_return lost_watch(std::move(shipped.error()));
          }
        }
        continue;
      }
      auto& item = std::get<LinkWake::Item>(wake.value).item;
      if (!item) {
        co_return lost_watch(base::Error(std::string(mesh::WATCH_STREAM_ENDED_TEXT)));
      }
      if (!*item) {
        co_return lost_watch(std::move(item->error()));
      }
      if (const auto* refused = std::get_if<Event::Refused>(&(*item)->value);
          refused != nullptr && !is_removal_refusal(**item)) {
        co_return lost_watch(mesh::ControlRefused{refused->error}.to_error());
      }
      note_announced_reports(**item, announced);
      const EventOutcome outcome = co_await apply(std::move(**item));
      // Applied off the event loop, the event takes no stop: the rules it wrote stay, and
      // the link goes no further.
      if (co_await base::stop_was_requested()) {
        co_return stopped_watch();
      }
      if (const auto* next = std::get_if<EventOutcome::Cursor>(&outcome.value)) {
        setup_.audit->set_post_quantum(next->flag);
        cursor = ship_cursor_of(next->log, next->next_seq);
        auto shipping = send_audit_batches(upload, *setup_.audit, *cursor);
        if (base::Result<void> shipped = co_await std::move(shipping); !shipped) {
          co_return lost_watch(std::move(shipped.error()));
        }
      } else if (std::holds_alternative<EventOutcome::Removed>(outcome.value)) {
        co_return WatchEnd{WatchEnd::Kind::Removed, std::nullopt};
      } else if (std::holds_alternative<EventOutcome::RelaysChanged>(outcome.value)) {
        co_return WatchEnd{WatchEnd::Kind::RelaysChanged, std::nullopt};
      }
    }
  }

  // Applies an event off the event loop: it writes the cached files.
  asio::awaitable<EventOutcome> apply(Event event) {
    // Worked out under the keeper's lock, which is released before the event is applied.
    const bool rules_in_force = setup_.keeper && setup_.keeper->state()->holds_anything();
    auto work = [this, event = std::move(event), rules_in_force]() mutable {
      return apply_control_event(std::move(event), *setup_.node.lookup, *setup_.trust,
                                 rules_in_force, setup_.state_folder);
    };
    co_return co_await base::run_blocking(setup_.node.runtime.blocking, std::move(work));
  }

  // True after REMOVED_RETRY_WAIT while the signed rules still list this machine; false when
  // they do not, there are none, or a stop came: the link ends then.
  asio::awaitable<bool> wait_while_member() {
    if (!setup_.keeper ||
        !mesh::is_network_member_device(*setup_.keeper, setup_.node.endpoint.id())) {
      co_return false;
    }
    if (co_await base::stop_was_requested()) {
      co_return false;
    }
    auto waited = co_await clock_.wait_for(REMOVED_RETRY_WAIT);
    co_return waited.has_value();
  }

  // Waits before the next attempt; fails with the stop that ends the wait.
  asio::awaitable<base::Result<void>> pause() {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    if (pacing_.skip_delay) {
      pacing_.skip_delay = false;
      co_return base::ok();
    }
    base::Result<void> waited = co_await clock_.wait_for(link_pause(pacing_.attempt));
    co_return waited;
  }

  void close_link(OpenedLink& link) {
    link.events.close();
    link.connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  }

  void finish_on_new_relays(OpenedLink& link) {
    close_link(link);
    if (setup_.relays_changed) {
      setup_.relays_changed();
    }
  }

  ControlLinkSetup setup_;
  base::Clock& clock_;
  // This machine's connection halves, shared with every other connection of the node.
  std::shared_ptr<mesh::HalvesRegistry> halves_;
  LinkPacing pacing_;
  PublicProbe probe_;
  bool was_removed_ = false;
  base::Clock::duration attempt_limit_ = LONG_CONNECT_LIMIT;
};

asio::awaitable<base::Result<void>> run_link(std::shared_ptr<ControlLink> link) {
  co_return co_await link->run();
}

} // namespace

bool has_no_network_in(const transport::TransportAddresses& addresses) {
  return std::none_of(addresses.begin(), addresses.end(), [](const auto& address) {
    return std::holds_alternative<transport::RelayUrl>(address);
  });
}

proto::DeviceAddrs report_of(const transport::TransportAddresses& addresses) {
  proto::DeviceAddrs report;
  for (const transport::TransportAddress& address : addresses) {
    if (const auto* relay = std::get_if<transport::RelayUrl>(&address)) {
      report.relays.push_back(relay->text());
    } else if (const auto* direct = std::get_if<base::SocketAddress>(&address)) {
      report.direct.push_back(direct->to_string());
    }
  }
  return report;
}

asio::awaitable<base::Result<void>> run_control_link(ControlLinkSetup setup) {
  auto link = std::make_shared<ControlLink>(std::move(setup));
  auto running = run_link(link);
  co_return co_await std::move(running);
}

void spawn_control_link(base::StopSource& tasks, ControlLinkSetup setup) {
  tasks.spawn("control link", run_control_link(std::move(setup)));
}

} // namespace quorvel::agent
