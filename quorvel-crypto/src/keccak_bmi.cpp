// Keccak-f[1600] on one state, built with -mbmi -mbmi2. Called only where the CPU has them.

#include "keccak_bmi.h"

#include "keccak_rounds.h"

#include <cstdint>

namespace quorvel::crypto::detail {
namespace {

// The lane in a type of this file's own: the portable permutation instantiates the rounds for
// the bare word, and two instantiations for one type would be one function to the linker,
// built for either instruction set.
struct Word {
  std::uint64_t w;
};

[[gnu::always_inline]] inline Word operator^(Word a, Word b) {
  return {a.w ^ b.w};
}
[[gnu::always_inline]] inline Word operator^(Word a, std::uint64_t b) {
  return {a.w ^ b};
}
[[gnu::always_inline]] inline Word& operator^=(Word& a, Word b) {
  a.w ^= b.w;
  return a;
}
[[gnu::always_inline]] inline Word operator&(Word a, Word b) {
  return {a.w & b.w};
}
[[gnu::always_inline]] inline Word operator|(Word a, Word b) {
  return {a.w | b.w};
}
[[gnu::always_inline]] inline Word operator~(Word a) {
  return {~a.w};
}
[[gnu::always_inline]] inline Word operator<<(Word a, int n) {
  return {a.w << n};
}
[[gnu::always_inline]] inline Word operator>>(Word a, int n) {
  return {a.w >> n};
}

} // namespace

void keccak_f1600_bmi(std::uint64_t* state) {
  static_assert(sizeof(Word) == sizeof(std::uint64_t));
  Word lanes[25];
  for (int i = 0; i < 25; ++i) {
    lanes[i].w = state[i];
  }
  keccak_permute(lanes);
  for (int i = 0; i < 25; ++i) {
    state[i] = lanes[i].w;
  }
}

} // namespace quorvel::crypto::detail
