/*
 * Builds the codec error for values nested deeper than MAX_BOXED_DEPTH.
 */
#include "quorvel/proto/boxed.h"

#include <fmt/format.h>

namespace quorvel::proto {

base::Error detail::too_deep_error() {
  return codec_error(fmt::format("a value nests more than {} levels deep", MAX_BOXED_DEPTH));
}

} // namespace quorvel::proto
