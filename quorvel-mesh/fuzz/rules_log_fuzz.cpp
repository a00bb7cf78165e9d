// Reads arbitrary bytes as a saved `signed_rules` log, as a keeper does when it loads its
// folder: the record, its versions checked from the first one, and the look for a newest
// version that only lacks its post-quantum seal.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto log = proto::decode<mesh::SavedRules>(base::ByteView(data, size));
  if (!log) {
    return 0;
  }
  // What was read is written back the same.
  auto again = proto::encode(*log);
  if (again) {
    auto reread = proto::decode<mesh::SavedRules>(*again);
    if (!reread || *reread != *log) {
      std::abort();
    }
  }
  proto::TrustState state;
  state.headers = log->headers;
  state.document = log->document;
  state.directory = log->directory;
  state.seals = log->seals;
  if (auto known = mesh::check_first_rules_version(state); !known) {
    const auto unsealed = mesh::find_unsealed_newest_version(*log);
    if (unsealed &&
        (log->headers.empty() || unsealed->number != log->headers.back().header.number)) {
      std::abort();
    }
  }
  return 0;
}
