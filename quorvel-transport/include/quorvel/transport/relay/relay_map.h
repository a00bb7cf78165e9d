#pragma once
// The relays an endpoint uses: a shared table of relay configurations, keyed and ordered by
// the text of their URLs.
//
// Several owners change one table while an endpoint runs on it (a program moving to other
// relays, a task turning address discovery off and on), so `RelayMap` is a shared handle:
// copies refer to the same table. Every change is one operation under the table's one lock,
// and readers get immutable snapshots that never change under them. A change that notifies
// wakes every `Watch` of the table, so a running endpoint picks up added and removed relays at
// once; a change made with `Notify::None` is seen by the next snapshot only.

#include "quorvel/transport/addresses/relay_url.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::transport {

// The UDP port at which a relay answers QUIC address discovery unless told otherwise.
inline constexpr std::uint16_t DEFAULT_QUIC_DISCOVERY_PORT = 7842;

// A relay's QUIC address discovery: where to ask it which address our packets come from.
struct QuicDiscovery {
  std::uint16_t port = DEFAULT_QUIC_DISCOVERY_PORT;
  // Off: the endpoint does not ask this relay. The port stays, so that turning discovery on
  // again restores the relay's own port.
  bool enabled = true;

  friend bool operator==(const QuicDiscovery&, const QuicDiscovery&) = default;
};

struct RelayConfig {
  RelayUrl url;
  QuicDiscovery quic;
  // Sent to the relay for admission. A secret: never logged.
  std::optional<std::string> access_key;

  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

// A relay configuration with the defaults: discovery on at DEFAULT_QUIC_DISCOVERY_PORT, no key.
RelayConfig relay_config(RelayUrl url);

// One state of a relay map, ordered by URL text.
using RelayEntries = std::map<RelayUrl, RelayConfig>;

// Whether a change wakes the table's watches.
enum class Notify {
  Watchers,
  // The change shows in the next snapshot, and no watch wakes for it: for settings that an
  // endpoint reads when it next uses the relay (the discovery mark).
  None,
};

class RelayMap {
public:
  // A table holding `configs`; of two with one URL the later is kept.
  explicit RelayMap(std::vector<RelayConfig> configs = {});

  // Puts `config` under its URL, replacing what was there. Returns whether the table
  // changed; putting an equal configuration changes nothing and wakes no watch.
  bool put(RelayConfig config, Notify notify = Notify::Watchers);
  // Puts `config` only when its URL is in the table already, in the same operation as the
  // test. Returns whether the table changed.
  bool replace(RelayConfig config, Notify notify = Notify::Watchers);
  // Removes the entry of `url`. Returns whether there was one.
  bool remove(const RelayUrl& url, Notify notify = Notify::Watchers);

  std::optional<RelayConfig> find(const RelayUrl& url) const;
  bool contains(const RelayUrl& url) const;
  // The table as it is now; later changes make new snapshots and leave this one alone.
  std::shared_ptr<const RelayEntries> snapshot() const;
  // The configurations now in the table, in URL order.
  std::vector<RelayConfig> configs() const;

  // Wakes on changes of one table. Each `changed` completes once for any number of notifying
  // changes since the previous one completed (or since the watch was made), so a slow watcher
  // never falls behind. Make the watch before reading the snapshot it should follow, so that
  // no change falls between the two. Used by one task at a time; it may outlive the table's
  // other handles, and it keeps the table alive.
  class Watch {
  public:
    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) noexcept;
    ~Watch();

    // Completes with the table's snapshot after a notifying change. Fails with kind Cancelled
    // when the wait was cancelled.
    boost::asio::awaitable<base::Result<std::shared_ptr<const RelayEntries>>> changed();
    // Completes the waiting `changed` (or the next one) as a change would, from any thread:
    // for an owner that goes away while its task waits.
    void wake();

    struct State;

  private:
    friend class RelayMap;
    explicit Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A watch whose waits complete on `executor` (the watching task's own).
  Watch watch(boost::asio::any_io_executor executor) const;

  // Copies share one table.
  friend bool operator==(const RelayMap& a, const RelayMap& b) { return a.table_ == b.table_; }

  struct Table;

private:
  std::shared_ptr<Table> table_;
};

} // namespace quorvel::transport
