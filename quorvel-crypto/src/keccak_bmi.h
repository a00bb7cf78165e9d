#pragma once
// Keccak-f[1600] on one state built with BMI1 and BMI2 (and-not, flag-free rotations), which
// keccak_f1600 (sha3.h) runs where the CPU has them and avx2_forms_allowed()
// (cpu_features.h) says so. Declared without standard-library types, as the file behind it
// is compiled for those instruction sets.

#include <cstdint>

namespace quorvel::crypto::detail {

// In place on 25 lanes, lane x + 5y at column x, row y; only where cpu_has_bmi2().
void keccak_f1600_bmi(std::uint64_t* state);

} // namespace quorvel::crypto::detail
