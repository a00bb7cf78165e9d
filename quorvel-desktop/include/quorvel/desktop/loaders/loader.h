#pragma once
// A page's cache of one data set fetched from the network. The page polls it once per frame
// while it draws; the loader fetches on the runtime, keeps the last good value through a new
// fetch and after a failed one, keeps the last failure's text, and fetches again by itself
// when the data may be stale:
//
//     first poll · the page shown again (a frame went by without a poll) · the session entering
//     or leaving the connected phase · another node · 20 s since the last fetch started
//     · the page marking it due
//
// At most one fetch runs at a time; a fetch due meanwhile starts in the poll that takes the
// running one's result. Without a control plane's id (in no network) nothing starts. A loader
// that is not polled starts nothing: no fetch, no timer, no repaint.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds LOADER_REFRESH{20};

// What a poll reads of this frame.
struct LoaderView {
  bool connected = false;
  // The session's node, compared by identity only.
  const void* node = nullptr;
  std::optional<crypto::EndpointId> control_id;
  // The GUI's frame number.
  std::uint64_t frame = 0;
  std::chrono::steady_clock::time_point now;
};

// The view of a frame whose session snapshot is `session`, with the node in use and the GUI's
// frame number.
LoaderView loader_view(const SessionState& session, const void* node, std::uint64_t frame,
                       std::chrono::steady_clock::time_point now);

// Where a poll starts its fetch and how it asks for frames.
struct LoaderRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<NodeSlot> node;
  // After a fetch ends; any thread.
  RepaintRequest repaint;
  // A frame this long from now; the window thread.
  std::function<void(std::chrono::steady_clock::duration)> repaint_after;
};

template <class T>
using LoaderFetch = std::function<boost::asio::awaitable<base::Result<T>>(
    std::shared_ptr<NodeSlot> node, crypto::EndpointId control_id)>;

// The result of one fetch: the value or the failure's chained text. The loader and the fetch's
// task share it: the task stores, the window takes.
template <class T> class LoaderSlot {
public:
  using Result = std::variant<T, std::string>;
  void store(Result result) { cell_.set(std::optional<Result>(std::move(result))); }
  std::optional<Result> take() {
    std::optional<Result> taken;
    cell_.update([&](std::optional<Result>& held) {
      taken = std::exchange(held, std::nullopt);
      return taken.has_value();
    });
    return taken;
  }

private:
  base::WatchValue<std::optional<Result>> cell_;
};

namespace detail {
template <class T>
boost::asio::awaitable<base::Result<void>> fetch_into(boost::asio::awaitable<base::Result<T>> fetch,
                                                      std::shared_ptr<LoaderSlot<T>> slot) {
  base::Result<T> got = co_await std::move(fetch);
  if (got) {
    slot->store(std::move(*got));
  } else {
    slot->store(got.error().chain_text());
  }
  co_return base::ok();
}
} // namespace detail

template <class T> class Loader {
public:
  explicit Loader(LoaderFetch<T> fetch) : fetch_(std::move(fetch)) {}
  ~Loader() { release_task(); }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Once per frame while the page draws, before it reads `value` and `error`. True exactly when
  // a new value replaced the old one in this call.
  bool poll(const LoaderView& view, const LoaderRuntime& runtime) {
    if (!was_connected_ || *was_connected_ != view.connected || view.node != last_node_ ||
        view.frame > last_frame_ + 1) {
      dirty_ = true;
    }
    last_frame_ = view.frame;
    last_node_ = view.node;
    was_connected_ = view.connected;
    if (fetched_at_ && view.now > *fetched_at_ && view.now - *fetched_at_ > LOADER_REFRESH) {
      dirty_ = true;
    }
    if (runtime.repaint_after) {
      runtime.repaint_after(LOADER_REFRESH);
    }
    bool replaced = false;
    if (task_) {
      if (auto result = task_->slot->take()) {
        release_task();
        if (T* value = std::get_if<T>(&*result)) {
          value_ = std::move(*value);
          ++version_;
          error_.reset();
          replaced = true;
        } else {
          error_ = std::move(std::get<std::string>(*result));
        }
      }
    }
    if (dirty_ && !task_ && view.control_id) {
      dirty_ = false;
      fetched_at_ = view.now;
      auto slot = std::make_shared<LoaderSlot<T>>();
      StartedAction started = start_action(
          runtime.executor, detail::fetch_into<T>(fetch_(runtime.node, *view.control_id), slot),
          runtime.repaint);
      task_ = Task{std::move(slot), std::move(started.task)};
    }
    return replaced;
  }

  // A fetch is due at the next poll, even within the 20 seconds.
  void mark_due() { dirty_ = true; }
  // Back to a new loader: value, failure and times dropped, a running fetch aborted.
  void reset() {
    release_task();
    value_.reset();
    ++version_;
    error_.reset();
    fetched_at_.reset();
    was_connected_.reset();
    dirty_ = false;
  }
  // A value the page already has (what a save answered), shown until the next fetch.
  void set_value(T value) {
    value_ = std::move(value);
    ++version_;
  }

  const std::optional<T>& value() const { return value_; }
  // Counts the changes of `value`, so that what a page makes of it is made again only then.
  std::uint64_t version() const { return version_; }
  const std::optional<std::string>& error() const { return error_; }
  bool fetching() const { return task_.has_value(); }
  bool due() const { return dirty_; }

private:
  struct Task {
    std::shared_ptr<LoaderSlot<T>> slot;
    ActionTask task;
  };

  void release_task() {
    if (task_) {
      task_->task.abort();
      task_.reset();
    }
  }

  LoaderFetch<T> fetch_;
  std::optional<T> value_;
  std::uint64_t version_ = 0;
  std::optional<std::string> error_;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
  std::uint64_t last_frame_ = 0;
  const void* last_node_ = nullptr;
  // None until the first poll.
  std::optional<bool> was_connected_;
  std::optional<Task> task_;
  bool dirty_ = false;
};

} // namespace quorvel::desktop
