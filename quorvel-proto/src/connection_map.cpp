/*
 * Explicitly instantiates encode_value and decode_value for ConnectionMap.
 */
#include "quorvel/proto/connection_map.h"

namespace quorvel::proto {

template base::Result<void> encode_value(Writer&, const ConnectionMap&);
template base::Result<void> decode_value(Reader&, ConnectionMap&);

} // namespace quorvel::proto
