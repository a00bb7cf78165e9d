#include "quorvel/proto/network_watch_messages.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/timed_frame.h"

#include <type_traits>

namespace quorvel::proto {
namespace {

// A reply's variant index on the wire, before the Map's fields.
constexpr std::uint32_t MAP_INDEX = 0;
static_assert(std::is_same_v<std::variant_alternative_t<MAP_INDEX, decltype(PeerMapReply::value)>,
                             PeerMapReply::Map>);
// The body below writes every field of PeerMap; one more would be left out.
static_assert(detail::field_count<PeerMap>() == 5);

} // namespace

base::Result<base::Bytes> encode_map_reply_frame(const PeerMap& map, base::ByteView peers,
                                                 std::size_t expected) {
  return encode_frame_by(
      [&](base::Bytes& frame) -> base::Result<void> {
        // The fields of PeerMap in their order, the peers as given.
        Writer writer(frame);
        writer.put_varint(MAP_INDEX);
        if (auto done = encode_value(writer, map.ranges); !done) {
          return done;
        }
        if (auto done = encode_value(writer, map.label); !done) {
          return done;
        }
        if (auto done = encode_value(writer, map.me); !done) {
          return done;
        }
        writer.put_raw(peers);
        return encode_value(writer, map.old);
      },
      expected);
}

} // namespace quorvel::proto
