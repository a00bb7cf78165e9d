#pragma once
// What the CPU offers beyond the baseline, asked once per process, for the code that picks
// its vector form at run time.

namespace quorvel::crypto::detail {

inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") != 0;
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

} // namespace quorvel::crypto::detail
