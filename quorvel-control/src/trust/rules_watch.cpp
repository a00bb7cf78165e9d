#include "quorvel/control/trust/rules_watch.h"

#include "refusals/refusal.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/watch_until_closed.h"
#include "quorvel/control/trust/rules_state.h"
#include "quorvel/control/trust/trust_access.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/broadcast.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace base::awaitable_operators;

// Every coroutine of the watch that runs as a branch of its own (awaitable operators start each
// operand as one) handles a stop itself: its awaits fail rather than throw, and it ends at the
// next wait once the stop was asked for.

// What the tasks beside the watch tell it. They may run on other threads of the executor; the
// watch looks at everything after each wake-up, so a wake-up lost to a race loses nothing.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& executor) : checked(executor, 1), woken(executor) {}

  // The checked numbers the device reported: one place, the reader waits while it is taken.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)> checked;
  // The device's network changed, or the watch fell behind `changes` and may have missed it.
  std::atomic<bool> changed{false};
  // `changes` closed: the control service is going away.
  std::atomic<bool> closed{false};
  base::Notice woken;
};

asio::awaitable<void> read_checked_numbers(transport::RecvStream& recv, base::Clock& clock,
                                           Inbox& inbox) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await base::stop_was_requested()) {
    base::Result<base::Bytes> body = co_await proto::read_frame(recv, CHECKED_FRAME_LIMIT);
    if (!body) {
      co_return;
    }
    base::Result<std::uint64_t> number = proto::decode<std::uint64_t>(*body);
    if (!number) {
      co_return;
    }
    auto [code] = co_await inbox.checked.async_send(boost::system::error_code{}, *number,
                                                    asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return;
    }
    inbox.woken.give();
    if (base::Result<void> paused = co_await clock.wait_for(CHECKED_PAUSE); !paused) {
      co_return;
    }
  }
}

asio::awaitable<void> follow_changes(base::BroadcastReceiver<std::string>& changes,
                                     const std::string& network, Inbox& inbox) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!co_await base::stop_was_requested()) {
    base::Result<base::BroadcastItem<std::string>> item = co_await changes.next();
    if (!item) {
      if (item.error().is(base::ErrorKind::ConnectionReset)) {
        inbox.closed = true;
        inbox.woken.give();
      }
      co_return;
    }
    const auto* changed = std::get_if<std::string>(&*item);
    if (changed == nullptr || *changed == network) {
      inbox.changed = true;
      inbox.woken.give();
    }
  }
}

// Neither side task ends the watch by ending: it waits here until the watch is over.
asio::awaitable<void> park() {
  co_await asio::this_coro::throw_if_cancelled(false);
  base::Notice never(co_await asio::this_coro::executor);
  (void)co_await never.wait();
}

asio::awaitable<void> side_tasks(transport::RecvStream& recv, base::Clock& clock,
                                 base::BroadcastReceiver<std::string>& changes,
                                 const std::string& network, Inbox& inbox) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await ((read_checked_numbers(recv, clock, inbox) && follow_changes(changes, network, inbox)) &&
            park());
}

template <class Work> auto on_store(const ServedStore& store, Work work) {
  return base::run_blocking(store.strand, std::move(work));
}

// The answer as the watch remembers it for the next comparison: a State without its headers,
// document, directory and seals.
proto::TrustReply reduced(const proto::TrustReply& reply) {
  const auto* state = std::get_if<proto::TrustReply::State>(&reply.value);
  if (state == nullptr) {
    return reply;
  }
  proto::TrustState kept;
  kept.more = state->state.more;
  kept.claims = state->state.claims;
  kept.waiting = state->state.waiting;
  kept.checked = state->state.checked;
  kept.sealing = state->state.sealing;
  kept.bindings = state->state.bindings;
  return proto::TrustReply{proto::TrustReply::State{std::move(kept)}};
}

// The number of the newest header of a State; none for any other answer.
std::optional<std::uint64_t> newest_of(const proto::TrustReply& reply) {
  const auto* state = std::get_if<proto::TrustReply::State>(&reply.value);
  if (state == nullptr || state->state.headers.empty()) {
    return std::nullopt;
  }
  return state->state.headers.back().header.number;
}

bool has_more(const proto::TrustReply& reply) {
  const auto* state = std::get_if<proto::TrustReply::State>(&reply.value);
  return state != nullptr && state->state.more;
}

// How a wait ended.
enum class Woken { Check, End };

class RulesWatch {
public:
  RulesWatch(RulesWatchParts parts, crypto::EndpointId id, std::optional<std::uint64_t> after,
             DeviceRow device, transport::SendStream& send, Inbox& inbox)
      : parts_(std::move(parts)), id_(id), have_(after), device_(std::move(device)), send_(send),
        inbox_(inbox) {}

  // From the first answer on; the caller checked the device once already.
  asio::awaitable<base::Result<void>> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      if (base::Result<void> answered = co_await answer(); !answered) {
        co_return answered;
      }
      base::Result<base::Clock::time_point> until = co_await next_check();
      if (!until) {
        co_return std::move(until.error());
      }
      base::Result<Woken> woken = co_await wait_until(*until);
      if (!woken) {
        co_return std::move(woken.error());
      }
      if (*woken == Woken::End) {
        co_return base::ok();
      }
      base::Result<std::optional<DeviceRow>> checked = co_await check_device(parts_, id_, send_);
      if (!checked) {
        co_return std::move(checked.error());
      }
      if (!*checked) {
        co_return base::ok();
      }
      device_ = std::move(**checked);
    }
  }

  // The device's row; none when it is not enrolled, after the refusal was written. Fails with
  // the write's error, or with the refusal's text when the check failed otherwise.
  static asio::awaitable<base::Result<std::optional<DeviceRow>>>
  check_device(RulesWatchParts parts, crypto::EndpointId id, transport::SendStream& send) {
    base::Result<DeviceRow> row =
        co_await require_enrolled_device(parts.store, parts.clock, parts.live, id);
    if (row) {
      co_return std::move(*row);
    }
    proto::ControlError refusal = store_error_to_control_error(row.error());
    if (refusal.code != proto::ControlErrorCode::NotEnrolled) {
      co_return base::Error(std::move(refusal.message));
    }
    const proto::TrustReply reply = refused(std::move(refusal));
    if (base::Result<void> sent = co_await proto::send_typed_message(send, reply); !sent) {
      co_return std::move(sent.error());
    }
    co_return std::nullopt;
  }

private:
  // Builds the answer and writes it when it differs from the last one, page after page while
  // there are more.
  asio::awaitable<base::Result<void>> answer() {
    for (;;) {
      if (co_await base::stop_was_requested()) {
        co_return base::ok();
      }
      auto build = [store = parts_.store.store, row = device_, after = have_,
                    now_ms = parts_.clock.unix_time_ms()] {
        return answer_rules_state(*store, row, after, now_ms);
      };
      base::Result<proto::TrustReply> built = co_await on_store(parts_.store, std::move(build));
      proto::TrustReply reply =
          built ? std::move(*built) : refused(store_error_to_control_error(built.error()));
      const bool more = has_more(reply);
      const std::optional<std::uint64_t> newest = newest_of(reply);
      proto::TrustReply kept = reduced(reply);
      if (!last_sent_ || newest != newest_sent_ || kept != *last_sent_) {
        asio::awaitable<base::Result<void>> writing = proto::send_typed_message(send_, reply);
        std::string timed_out(ANSWER_TIMED_OUT);
        base::Result<void> written = co_await proto::with_time_limit(
            parts_.clock, ANSWER_WAIT, std::move(writing), std::move(timed_out));
        if (!written) {
          co_return written;
        }
        last_sent_ = std::move(kept);
        newest_sent_ = newest;
      }
      if (newest) {
        have_ = newest;
      }
      if (!more) {
        co_return base::ok();
      }
    }
  }

  // When to check again without a change: the period, sooner when a person's device reaches
  // its age limit, and soon for a signer of the newest version, who follows waiting devices
  // and checked numbers that no change announces.
  asio::awaitable<base::Result<base::Clock::time_point>> next_check() {
    const base::Clock::time_point start = parts_.clock.now();
    const std::uint64_t now_ms = parts_.clock.unix_time_ms();
    auto read = [store = parts_.store.store, network = device_.network, id = id_,
                 now_ms]() -> base::Result<base::Clock::duration> {
      base::Result<std::optional<std::uint64_t>> expiry =
          next_device_expiry_ms(*store, network, now_ms);
      if (!expiry) {
        return std::move(expiry.error());
      }
      base::Clock::duration wait = RULES_WATCH_PERIOD;
      if (*expiry) {
        const std::uint64_t left = (**expiry > now_ms ? **expiry - now_ms : 0) + 1;
        wait = base::wait_of_ms(left, wait);
      }
      base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(*store, network);
      if (!known) {
        return std::move(known.error());
      }
      if (*known != nullptr && is_newest_signer(**known, id)) {
        wait = std::min<base::Clock::duration>(wait, SIGNER_WATCH_PERIOD);
      }
      return wait;
    };
    base::Result<base::Clock::duration> wait = co_await on_store(parts_.store, std::move(read));
    if (!wait) {
      co_return std::move(wait.error());
    }
    co_return start + *wait;
  }

  // Stores the checked numbers that came and waits for the next reason to check.
  asio::awaitable<base::Result<Woken>> wait_until(base::Clock::time_point until) {
    for (;;) {
      std::optional<std::uint64_t> reported;
      (void)inbox_.checked.try_receive(
          [&reported](boost::system::error_code code, std::uint64_t number) {
            if (!code) {
              reported = number;
            }
          });
      if (reported) {
        if (base::Result<void> stored = co_await store_checked(*reported); !stored) {
          co_return std::move(stored.error());
        }
        continue;
      }
      if (inbox_.closed || co_await base::stop_was_requested()) {
        co_return Woken::End;
      }
      if (inbox_.changed.exchange(false)) {
        co_return Woken::Check;
      }
      asio::awaitable<base::Result<void>> timer = parts_.clock.wait_until(until);
      asio::awaitable<base::Result<void>> woken = inbox_.woken.wait();
      auto raced = co_await (std::move(timer) || std::move(woken));
      if (raced.index() == 0) {
        // A wait that failed was cancelled: the watch is over.
        co_return std::get<0>(raced) ? Woken::Check : Woken::End;
      }
      if (!std::get<1>(raced)) {
        co_return Woken::End;
      }
    }
  }

  asio::awaitable<base::Result<void>> store_checked(std::uint64_t reported) {
    auto store = [store = parts_.store.store, network = device_.network, id = id_,
                  reported]() -> base::Result<void> {
      base::Result<std::uint64_t> kept = store_checked_number(*store, network, id, reported);
      if (!kept) {
        return std::move(kept.error());
      }
      return base::ok();
    };
    co_return co_await on_store(parts_.store, std::move(store));
  }

  RulesWatchParts parts_;
  crypto::EndpointId id_;
  // The newest version the device is known to hold.
  std::optional<std::uint64_t> have_;
  // The row of the last check.
  DeviceRow device_;
  transport::SendStream& send_;
  Inbox& inbox_;
  // The last answer written, reduced, and the number of its newest header.
  std::optional<proto::TrustReply> last_sent_;
  std::optional<std::uint64_t> newest_sent_;
};

asio::awaitable<base::Result<void>> watch_rules(RulesWatchParts parts, crypto::EndpointId id,
                                                std::optional<std::uint64_t> after,
                                                transport::SendStream& send,
                                                transport::RecvStream& recv) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  // Subscribed before the first check, so that no change after it is missed.
  base::BroadcastReceiver<std::string> changes = parts.live->changes.subscribe(executor);
  base::Result<std::optional<DeviceRow>> device =
      co_await RulesWatch::check_device(parts, id, send);
  if (!device) {
    co_return std::move(device.error());
  }
  if (!*device) {
    co_return base::ok();
  }
  const std::string network = (*device)->network;
  Inbox inbox(executor);
  RulesWatch watch(parts, id, after, std::move(**device), send, inbox);
  auto raced = co_await (watch.run() || side_tasks(recv, parts.clock, changes, network, inbox));
  if (raced.index() == 0) {
    co_return std::move(std::get<0>(raced));
  }
  co_return base::ok();
}

} // namespace

asio::awaitable<base::Result<void>> run_device_check(RulesWatchParts parts, crypto::EndpointId id,
                                                     std::optional<std::uint64_t> after,
                                                     transport::SendStream& send,
                                                     transport::RecvStream& recv,
                                                     const transport::Connection& connection) {
  asio::awaitable<base::Result<void>> watching =
      watch_rules(std::move(parts), id, after, send, recv);
  co_return co_await watch_until_closed(std::move(watching), connection);
}

} // namespace quorvel::control
