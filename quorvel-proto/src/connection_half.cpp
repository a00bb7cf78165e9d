/*
 * Explicitly instantiates encode_value and decode_value for Way and Half, so their code is emitted
 * here.
 */
#include "quorvel/proto/connection_half.h"

namespace quorvel::proto {

template base::Result<void> encode_value(Writer&, const Way&);
template base::Result<void> decode_value(Reader&, Way&);
template base::Result<void> encode_value(Writer&, const Half&);
template base::Result<void> decode_value(Reader&, Half&);

} // namespace quorvel::proto
