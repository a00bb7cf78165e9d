// Four Keccak-f[1600] states in the four 64-bit words of AVX2 registers. Built with -mavx2
// and called only where the CPU has it.

#include "keccak_x4.h"

#include "keccak_rounds.h"

#include <cstdint>
#include <cstring>

namespace quorvel::crypto::detail {
namespace {

using Lane4 = std::uint64_t __attribute__((vector_size(32)));

} // namespace

void keccak_f1600_x4_avx2(std::uint64_t* state) {
  Lane4 lanes[25];
  std::memcpy(lanes, state, sizeof lanes);
  keccak_permute(lanes);
  std::memcpy(state, lanes, sizeof lanes);
}

} // namespace quorvel::crypto::detail
