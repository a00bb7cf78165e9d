/*
 * Polls the settings store until its saved control addresses include the given relay, giving up
 * after 3000 tries with 10 ms pauses, about 30 seconds.
 */
#include "quorvel/control/testing/saved_addresses.h"

#include "quorvel/control/store/settings.h"
#include "quorvel/control/store/store.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvel::control::testing {

bool saved_addresses_name(const std::filesystem::path& db, std::string_view relay) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    // A store that does not open counts as a miss, not a failure.
    if (auto store = open_store(db)) {
      auto addrs = get_control_addrs(*store);
      if (addrs &&
          std::find(addrs->relays.begin(), addrs->relays.end(), relay) != addrs->relays.end()) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace quorvel::control::testing
