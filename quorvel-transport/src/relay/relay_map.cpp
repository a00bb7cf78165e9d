/*
 * Keeps relay configs by URL in an immutable shared table and wakes watches when it changes. Edits
 * go through `change`, which copies the entries, edits the copy and publishes it under the table's
 * mutex; readers take the pointer under that mutex and then work without it. A watch registers its
 * state in the table's list, waits on the state's notice and reads the entries afresh once woken.
 */
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/base/notice.h"

#include <list>
#include <mutex>

namespace quorvel::transport {

namespace asio = boost::asio;

struct RelayMap::Table {
  std::mutex mu;
  // Guarded by mu. Replaced whole on each change, so a snapshot is a pointer copy.
  std::shared_ptr<const RelayEntries> entries = std::make_shared<const RelayEntries>();
  // Weak because each state holds the table strongly: strong pointers here would close a cycle and
  // keep both alive.
  std::list<std::weak_ptr<Watch::State>> watches;
};

struct RelayMap::Watch::State {
  State(std::shared_ptr<Table> table, asio::any_io_executor executor)
      : table(std::move(table)), notice(std::move(executor)) {}

  // Set once.
  std::shared_ptr<Table> table;
  // Set once when the watch is registered; the list is the table's, guarded by its mu.
  std::list<std::weak_ptr<State>>::iterator entry;
  base::Notice notice;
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
    // The edit works on a copy, so snapshots already handed out stay as they were, and an edit
    // that returns false leaves the published entries untouched.
    RelayEntries next = *table.entries;
    if (!edit(next)) {
      return false;
    }
    table.entries = std::make_shared<const RelayEntries>(std::move(next));
    if (notify == Notify::Watchers) {
      for (const std::weak_ptr<WatchState>& weak : table.watches) {
        // The strong pointer keeps the state alive past the unlock, even if its watch is destroyed
        // before the notice is given.
        if (std::shared_ptr<WatchState> watch = weak.lock()) {
          to_wake.push_back(std::move(watch));
        }
      }
    }
  }
  for (const std::shared_ptr<WatchState>& watch : to_wake) {
    watch->notice.give();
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
    // The key is copied first because `config`, which holds the URL too, is moved into the same
    // call. When a URL occurs twice, the later config wins.
    RelayUrl url = config.url;
    entries.insert_or_assign(std::move(url), std::move(config));
  }
  table_->entries = std::make_shared<const RelayEntries>(std::move(entries));
}

bool RelayMap::put(RelayConfig config, Notify notify) {
  return change(*table_, notify, [&](RelayEntries& entries) {
    auto found = entries.find(config.url);
    if (found != entries.end()) {
      // An equal config is no change: putting the same new one twice gives true, then false, and
      // the second call wakes nobody.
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
    // Unlike `put`, never adds: an absent URL gives false, just as an equal config does.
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
  // Holding the snapshot keeps `found` valid while other threads publish new entries.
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
  // The iterator is stored under the lock and lets the destructor unregister without a search;
  // list iterators survive other watches coming and going.
  state->entry = table_->watches.insert(table_->watches.end(), state);
  return Watch(std::move(state));
}

RelayMap::Watch::Watch(Watch&&) noexcept = default;
RelayMap::Watch& RelayMap::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    // `gone` takes the old registration and removes it at the end of this block. Overwriting
    // `state_` directly would leave its entry in the table's list.
    Watch gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RelayMap::Watch::~Watch() {
  // A moved-from watch has no state and nothing to unregister.
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->table->mu);
  state_->table->watches.erase(state_->entry);
}

void RelayMap::Watch::wake() {
  state_->notice.give();
}

asio::awaitable<base::Result<std::shared_ptr<const RelayEntries>>> RelayMap::Watch::changed() {
  // The frame holds the state for as long as the wait runs.
  std::shared_ptr<State> state = state_;
  base::Result<void> woken = co_await state->notice.wait();
  if (!woken) {
    co_return base::Error("the wait for a relay change was cancelled", base::ErrorKind::Cancelled);
  }
  // Read after the wake, so the result also carries later changes and silent ones. After a plain
  // `wake` it may equal what the caller already had.
  co_return current_entries(*state->table);
}

} // namespace quorvel::transport
