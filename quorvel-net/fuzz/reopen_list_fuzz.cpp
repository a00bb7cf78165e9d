// Reads arbitrary bytes as the list of apps to open again; every entry it gives must keep the
// rules the list's reader promises.

#include "quorvel/net/install/reopening/reopen_list.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::net;
  const auto entries = parse_reopen_list(
      std::string_view(reinterpret_cast<const char*>(data), size), "/opt/quorvel/quorvel");
  std::set<std::uint32_t> sessions;
  for (const ReopenEntry& entry : entries) {
    if (entry.session == 0 || !sessions.insert(entry.session).second || entry.user.empty() ||
        entry.user.find_first_of("\"$'`") != std::string::npos) {
      std::abort();
    }
    for (std::size_t at = 0; at < entry.arguments.size(); ++at) {
      const std::string& argument = entry.arguments[at];
      if (argument == "--state-dir") {
        if (++at == entry.arguments.size() || entry.arguments[at].empty()) {
          std::abort();
        }
      } else if (argument != "--hidden") {
        std::abort();
      }
    }
  }
  return 0;
}
