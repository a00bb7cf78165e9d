#pragma once
// What the CPU offers beyond the baseline, asked once per process, for the code that picks
// its vector form at run time, and the switch that makes that code run its portable form.

namespace quorvel::crypto::detail {

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
#else
  return false;
#endif
}

// The foundation of AVX-512; __builtin_cpu_supports also checks that the operating system
// saves the wider registers.
inline bool cpu_has_avx512f() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx512f") != 0;
  return has;
#else
  return false;
#endif
}

// AVX-512's forms of the 256-bit instructions (rotations, three-input logic, 32 registers).
inline bool cpu_has_avx512vl() {
#if defined(__x86_64__)
  static const bool has =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  return has;
#else
  return false;
#endif
}

// BMI1 and BMI2: and-not in one instruction and rotations that leave the flags alone.
inline bool cpu_has_bmi2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
  return has;
#else
  return false;
#endif
}

inline bool cpu_has_sse41() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.1") != 0;
  return has;
#else
  return false;
#endif
}

// Whether code on the calling thread may pick its AVX2 form: the CPU has AVX2 and no
// ForcedPortableForms lives on this thread. Keccak (one-way and four-way) and the ML-KEM and
// ML-DSA arithmetic ask this before each call; BLAKE3 chooses its backend on its own.
bool avx2_forms_allowed();

// While it lives, the code that asks avx2_forms_allowed() runs its portable form on the
// calling thread even where the CPU has AVX2, so that tests can check each form end to end.
// These nest.
class ForcedPortableForms {
public:
  ForcedPortableForms();
  ~ForcedPortableForms();
  ForcedPortableForms(const ForcedPortableForms&) = delete;
  ForcedPortableForms& operator=(const ForcedPortableForms&) = delete;

private:
  bool previous_;
};

} // namespace quorvel::crypto::detail
