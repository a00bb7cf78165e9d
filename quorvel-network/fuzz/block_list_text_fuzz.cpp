// Reads arbitrary bytes as a downloaded block list: the reader never fails, keeps at most its
// limit of names (and the few more of the last line), and gives its hashes sorted, each once.

#include "quorvel/network/lists/block_list_set.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  static const network::BlockListSet set(crypto::SipHashKey{7, 9});
  const network::BlockListHashes read = network::read_block_list_text(
      std::string_view(reinterpret_cast<const char*>(data), size), set);
  for (const auto* hashes : {&read.exact_names, &read.names_with_subdomains}) {
    if (std::adjacent_find(hashes->begin(), hashes->end(), [](std::uint64_t a, std::uint64_t b) {
          return a >= b;
        }) != hashes->end()) {
      std::abort();
    }
  }
  return 0;
}
