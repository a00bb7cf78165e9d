// Four Keccak-f[1600] states in the four 64-bit words of 256-bit registers, built with
// -mavx512f -mavx512vl: the shared rounds then compile to single rotations and three-input
// logic on 32 registers, so the states stay in registers. Called only where the CPU has it.

#include "keccak_x4.h"

#include "keccak_rounds.h"

#include <cstdint>
#include <cstring>

namespace quorvel::crypto::detail {
namespace {

using Words4 = std::uint64_t __attribute__((vector_size(32)));

// The four words in a type of this file's own: the AVX2 file instantiates the rounds for the
// bare vector type, and two instantiations for one type would be one function to the linker,
// built for either instruction set.
struct Lane4Wide {
  Words4 w;
};

[[gnu::always_inline]] inline Lane4Wide operator^(Lane4Wide a, Lane4Wide b) {
  return {a.w ^ b.w};
}
[[gnu::always_inline]] inline Lane4Wide operator^(Lane4Wide a, std::uint64_t b) {
  return {a.w ^ b};
}
[[gnu::always_inline]] inline Lane4Wide& operator^=(Lane4Wide& a, Lane4Wide b) {
  a.w ^= b.w;
  return a;
}
[[gnu::always_inline]] inline Lane4Wide operator&(Lane4Wide a, Lane4Wide b) {
  return {a.w & b.w};
}
[[gnu::always_inline]] inline Lane4Wide operator|(Lane4Wide a, Lane4Wide b) {
  return {a.w | b.w};
}
[[gnu::always_inline]] inline Lane4Wide operator~(Lane4Wide a) {
  return {~a.w};
}
[[gnu::always_inline]] inline Lane4Wide operator<<(Lane4Wide a, int n) {
  return {a.w << n};
}
[[gnu::always_inline]] inline Lane4Wide operator>>(Lane4Wide a, int n) {
  return {a.w >> n};
}

} // namespace

void keccak_f1600_x4_avx512vl(std::uint64_t* state) {
  static_assert(sizeof(Lane4Wide) == 32);
  Lane4Wide lanes[25];
  std::memcpy(lanes, state, sizeof lanes);
  keccak_permute(lanes);
  std::memcpy(state, lanes, sizeof lanes);
}

} // namespace quorvel::crypto::detail
