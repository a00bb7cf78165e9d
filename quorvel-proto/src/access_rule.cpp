#include "quorvel/proto/access_rule.h"

namespace quorvel::proto {

template base::Result<void> encode_value(Writer&, const Selector&);
template base::Result<void> decode_value(Reader&, Selector&);

} // namespace quorvel::proto
