/*
 * Writes hint vectors as a list of positions with running counts and reads them back, the decoder
 * accepting only forms the encoder can produce.
 */
#include "ml_dsa_packing.h"

#include <algorithm>

namespace quorvel::crypto::detail::ml_dsa {

void hint_bit_pack(const PolyVec<K>& h, std::span<std::uint8_t, HINT_BYTES> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::size_t count = 0;
  for (std::size_t i = 0; i < K; ++i) {
    for (int j = 0; j < N; ++j) {
      // Hints belong to a finished signature, which is public: branching on them is fine.
      if (h[i].c[j] != 0) {
        // Relies on the limit of OMEGA ones: a 56th position would land in the count bytes.
        out[count++] = static_cast<std::uint8_t>(j);
      }
    }
    out[OMEGA + i] = static_cast<std::uint8_t>(count);
  }
}

bool hint_bit_unpack(std::span<const std::uint8_t, HINT_BYTES> in, PolyVec<K>& h) {
  for (Poly& p : h) {
    p.c.fill(0);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < K; ++i) {
    const std::size_t end = in[OMEGA + i];
    // Counts 2, 2, 5 give polynomial 0 entries 0-1, polynomial 1 none and polynomial 2 entries
    // 2-4.
    if (end < count || end > OMEGA) {
      return false;
    }
    for (std::size_t at = count; at < end; ++at) {
      // The first position is exempt, since order restarts with each polynomial.
      if (at > count && in[at - 1] >= in[at]) {
        return false;
      }
      h[i].c[in[at]] = 1;
    }
    count = end;
  }
  for (std::size_t at = count; at < OMEGA; ++at) {
    if (in[at] != 0) {
      return false;
    }
  }
  return true;
}

} // namespace quorvel::crypto::detail::ml_dsa
