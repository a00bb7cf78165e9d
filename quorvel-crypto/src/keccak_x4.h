#pragma once
// Four Keccak sponges run side by side, for samplers that draw several independent streams
// at once (the rows of a public matrix, a vector of noise polynomials). With AVX2 the four
// permutations cost about as much as one; elsewhere they run one after another. Either way
// each stream is exactly the one a single sponge gives for the same input.
//
// The permutation functions are declared without standard-library types, as this header is
// also read by the file compiled for AVX2.

#include <cstddef>
#include <cstdint>

namespace quorvel::crypto::detail {

// Four states interleaved: word i of state j at [4 * i + j].
inline constexpr std::size_t KECCAK_X4_WORDS = 100;

// Keccak-f[1600] on each of the four interleaved states.
void keccak_f1600_x4(std::uint64_t* state);
// The same on AVX2; only where the CPU has it. keccak_f1600_x4 runs it where
// avx2_forms_allowed() (cpu_features.h) says so, else four scalar permutations.
void keccak_f1600_x4_avx2(std::uint64_t* state);
// The same on the same 256-bit registers with AVX-512VL's rotations and three-input logic;
// only where cpu_has_avx512vl(). keccak_f1600_x4 prefers it where AVX2 forms are allowed.
void keccak_f1600_x4_avx512vl(std::uint64_t* state);

// Four sponges of one rate (bytes per block, whole lanes) and domain suffix, as
// KeccakSponge, each fed one input of the same length at most one block long, then squeezed
// in whole blocks. The states are zeroed when they go away.
class KeccakSpongeX4 {
public:
  KeccakSpongeX4(std::size_t rate, std::uint8_t suffix, const std::uint8_t* const inputs[4],
                 std::size_t input_len);
  KeccakSpongeX4(const KeccakSpongeX4&) = delete;
  KeccakSpongeX4& operator=(const KeccakSpongeX4&) = delete;
  ~KeccakSpongeX4();

  // The next `blocks` blocks of each stream, stream j into outputs[j].
  void squeeze_blocks(std::uint8_t* const outputs[4], std::size_t blocks);

private:
  alignas(32) std::uint64_t state_[KECCAK_X4_WORDS] = {};
  std::size_t rate_;
};

} // namespace quorvel::crypto::detail
