#include "quorvel/transport/relay_map.h"

#include "parked_op.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <mutex>

namespace quorvel::transport {

namespace asio = boost::asio;

struct RelayMap::Table {
  std::mutex mu;
  // Guarded by mu. Replaced whole on each change, so a snapshot is a pointer copy.
  std::shared_ptr<const RelayEntries> entries = std::make_shared<const RelayEntries>();
  std::list<std::weak_ptr<Watch::State>> watches;
};

// A watch's pending notice and its one waiting operation. Notices come from any thread, so
// both sit under a lock of their own; completions are posted, never run under it.
struct RelayMap::Watch::State {
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  State(std::shared_ptr<Table> table, asio::any_io_executor executor)
      : table(std::move(table)), executor(std::move(executor)) {}

  // A notifying change happened: wakes the waiter, or leaves a notice for the next wait.
  void notify() {
    std::optional<Handler> waiter;
    {
      std::lock_guard lock(mu);
      if (!waiting) {
        pending = true;
        return;
      }
      waiter = std::move(waiting);
      waiting.reset();
    }
    detail::deliver(std::move(*waiter), executor, boost::system::error_code{});
  }

  void wait(Handler handler) {
    std::unique_lock lock(mu);
    if (pending) {
      pending = false;
      lock.unlock();
      detail::deliver(std::move(handler), executor, boost::system::error_code{});
      return;
    }
    const std::uint64_t wait_id = ++waits;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The slot runs this where the cancellation is emitted; the waiter may have been woken
      // meanwhile, which the wait's id tells.
      slot.assign([this, wait_id](asio::cancellation_type) {
        std::optional<Handler> cancelled;
        {
          std::lock_guard lock(mu);
          if (!waiting || waits != wait_id) {
            return;
          }
          cancelled = std::move(waiting);
          waiting.reset();
        }
        detail::deliver(std::move(*cancelled), executor,
                        boost::system::error_code(asio::error::operation_aborted));
      });
    }
    waiting.emplace(std::move(handler));
  }

  // Set once.
  std::shared_ptr<Table> table;
  asio::any_io_executor executor;
  // Set once when the watch is registered; the list is the table's, guarded by its mu.
  std::list<std::weak_ptr<State>>::iterator entry;

  std::mutex mu;
  // Guarded by mu: a notice not yet taken, and the parked wait with its id.
  bool pending = false;
  std::optional<Handler> waiting;
  std::uint64_t waits = 0;
};

namespace {

using Table = RelayMap::Table;
using WatchState = RelayMap::Watch::State;

// Makes the change `edit` describes (it returns false when there is none) and, for a
// notifying change, signals the watches after the lock is released.
template <class Edit> bool change(Table& table, Notify notify, Edit edit) {
  std::vector<std::shared_ptr<WatchState>> to_wake;
  {
    std::lock_guard lock(table.mu);
    RelayEntries next = *table.entries;
    if (!edit(next)) {
      return false;
    }
    table.entries = std::make_shared<const RelayEntries>(std::move(next));
    if (notify == Notify::Watchers) {
      for (const std::weak_ptr<WatchState>& weak : table.watches) {
        if (std::shared_ptr<WatchState> watch = weak.lock()) {
          to_wake.push_back(std::move(watch));
        }
      }
    }
  }
  for (const std::shared_ptr<WatchState>& watch : to_wake) {
    watch->notify();
  }
  return true;
}

std::shared_ptr<const RelayEntries> current_entries(Table& table) {
  std::lock_guard lock(table.mu);
  return table.entries;
}

} // namespace

RelayConfig relay_config(RelayUrl url) {
  return RelayConfig{std::move(url), QuicDiscovery{}, std::nullopt};
}

RelayMap::RelayMap(std::vector<RelayConfig> configs) : table_(std::make_shared<Table>()) {
  RelayEntries entries;
  for (RelayConfig& config : configs) {
    RelayUrl url = config.url;
    entries.insert_or_assign(std::move(url), std::move(config));
  }
  table_->entries = std::make_shared<const RelayEntries>(std::move(entries));
}

bool RelayMap::put(RelayConfig config, Notify notify) {
  return change(*table_, notify, [&](RelayEntries& entries) {
    auto found = entries.find(config.url);
    if (found != entries.end()) {
      if (found->second == config) {
        return false;
      }
      found->second = std::move(config);
      return true;
    }
    RelayUrl url = config.url;
    entries.emplace(std::move(url), std::move(config));
    return true;
  });
}

bool RelayMap::replace(RelayConfig config, Notify notify) {
  return change(*table_, notify, [&](RelayEntries& entries) {
    auto found = entries.find(config.url);
    if (found == entries.end() || found->second == config) {
      return false;
    }
    found->second = std::move(config);
    return true;
  });
}

bool RelayMap::remove(const RelayUrl& url, Notify notify) {
  return change(*table_, notify, [&](RelayEntries& entries) { return entries.erase(url) > 0; });
}

std::optional<RelayConfig> RelayMap::find(const RelayUrl& url) const {
  std::shared_ptr<const RelayEntries> entries = snapshot();
  auto found = entries->find(url);
  if (found == entries->end()) {
    return std::nullopt;
  }
  return found->second;
}

bool RelayMap::contains(const RelayUrl& url) const {
  return snapshot()->contains(url);
}

std::shared_ptr<const RelayEntries> RelayMap::snapshot() const {
  return current_entries(*table_);
}

std::vector<RelayConfig> RelayMap::configs() const {
  std::shared_ptr<const RelayEntries> entries = snapshot();
  std::vector<RelayConfig> configs;
  configs.reserve(entries->size());
  for (const auto& [url, config] : *entries) {
    configs.push_back(config);
  }
  return configs;
}

RelayMap::Watch RelayMap::watch(asio::any_io_executor executor) const {
  auto state = std::make_shared<Watch::State>(table_, std::move(executor));
  std::lock_guard lock(table_->mu);
  state->entry = table_->watches.insert(table_->watches.end(), state);
  return Watch(std::move(state));
}

RelayMap::Watch::Watch(Watch&&) noexcept = default;
RelayMap::Watch& RelayMap::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Watch gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RelayMap::Watch::~Watch() {
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->table->mu);
  state_->table->watches.erase(state_->entry);
}

asio::awaitable<base::Result<std::shared_ptr<const RelayEntries>>> RelayMap::Watch::changed() {
  // The frame holds the state; the initiation only points to it, since g++ 12 may destroy a
  // temporary in a co_await operand twice.
  std::shared_ptr<State> state = state_;
  State* waiting = state.get();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [code] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [waiting](auto handler) { waiting->wait(State::Handler(std::move(handler))); }, token);
  if (code) {
    co_return base::Error("the wait for a relay change was cancelled", base::ErrorKind::Cancelled);
  }
  std::shared_ptr<const RelayEntries> entries = current_entries(*state->table);
  co_return entries;
}

} // namespace quorvel::transport
