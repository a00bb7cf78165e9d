#pragma once
// The watchers of each network whose answers are made in rounds, one round for all of them
// (request_connection.h, `run_round_watch`), with what each of them was handed last.
//
// Touched only from jobs on the store's strand, which order every use; hence no mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quorvel::control {

// The rounds of one network's watchers: defined where the rounds run.
struct NetworkRounds;

class WatchRounds {
public:
  // The rounds of `network`; null while it has none.
  std::shared_ptr<NetworkRounds> of(const std::string& network) const {
    auto found = networks_.find(network);
    return found == networks_.end() ? nullptr : found->second;
  }
  void set(const std::string& network, std::shared_ptr<NetworkRounds> rounds) {
    networks_[network] = std::move(rounds);
  }
  void erase(const std::string& network) { networks_.erase(network); }
  // Numbers the watchers: 0, 1, 2, ...
  std::uint64_t next_watcher() { return next_watcher_++; }

private:
  std::map<std::string, std::shared_ptr<NetworkRounds>> networks_;
  std::uint64_t next_watcher_ = 0;
};

} // namespace quorvel::control
