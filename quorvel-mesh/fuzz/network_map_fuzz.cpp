// Reads arbitrary bytes as the saved network map `network_map`, keyed by its own first 32
// bytes and by another id: a map that reads writes back as a file that reads the same, and
// another id reads nothing.

#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/peer_map.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const base::ByteView content(data, size);
  mesh::NetworkId own{};
  std::copy_n(data, std::min(size, own.size()), own.begin());
  mesh::NetworkId other = own;
  other[0] ^= 1;
  if (mesh::network_map_record(content, other)) {
    std::abort();
  }
  const auto record = mesh::network_map_record(content, own);
  if (!record) {
    return 0;
  }
  const auto map = proto::decode<proto::PeerMap>(*record);
  if (!map) {
    return 0;
  }
  const auto written = proto::encode(*map);
  if (!written) {
    std::abort();
  }
  base::Bytes file(own.begin(), own.end());
  file.insert(file.end(), written->begin(), written->end());
  const auto again = mesh::network_map_record(file, own);
  if (!again) {
    std::abort();
  }
  const auto reread = proto::decode<proto::PeerMap>(*again);
  if (!reread || !(*reread == *map)) {
    std::abort();
  }
  return 0;
}
