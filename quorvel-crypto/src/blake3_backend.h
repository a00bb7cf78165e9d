#pragma once
// Which form of the batched BLAKE3 compression runs. The widest one the CPU supports is chosen
// once, at run time; tests and benchmarks force each form in turn to compare them.

#include "blake3_compress.h"

#include <string_view>

namespace quorvel::crypto::detail {

enum class Blake3Backend { Portable, Sse41, Avx2, Avx512 };

inline constexpr Blake3Backend BLAKE3_BACKENDS[] = {Blake3Backend::Portable, Blake3Backend::Sse41,
                                                    Blake3Backend::Avx2, Blake3Backend::Avx512};

std::string_view to_string(Blake3Backend backend);

// Whether this CPU (and its operating system) can run `backend`.
bool is_supported(Blake3Backend backend);

// Runs `job` on the calling thread's backend: the forced one if there is one, else the widest
// the CPU supports.
void hash_many(const HashManyJob& job);

// While it lives, BLAKE3 on the calling thread runs on `backend`, which must be supported.
// The previous choice comes back when it goes away, so these nest.
class ForcedBlake3Backend {
public:
  explicit ForcedBlake3Backend(Blake3Backend backend);
  ~ForcedBlake3Backend();
  ForcedBlake3Backend(const ForcedBlake3Backend&) = delete;
  ForcedBlake3Backend& operator=(const ForcedBlake3Backend&) = delete;

private:
  void (*previous_)(const HashManyJob&);
};

} // namespace quorvel::crypto::detail
