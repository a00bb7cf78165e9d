#include "blake3_backend.h"
#include "cpu_features.h"

#include <cassert>

namespace quorvel::crypto::detail {
namespace {

using HashManyFn = void (*)(const HashManyJob&);

// Set only by ForcedBlake3Backend; null means the widest supported backend.
thread_local HashManyFn forced_hash_many = nullptr;

HashManyFn function_of(Blake3Backend backend) {
  switch (backend) {
  case Blake3Backend::Portable:
    return hash_many_portable;
  case Blake3Backend::Sse41:
    return hash_many_sse41;
  case Blake3Backend::Avx2:
    return hash_many_avx2;
  case Blake3Backend::Avx512:
    return hash_many_avx512;
  }
  return hash_many_portable;
}

HashManyFn widest_supported() {
  // Decided once: the CPU does not change under a running program.
  static const HashManyFn widest = [] {
    if (is_supported(Blake3Backend::Avx512)) {
      return function_of(Blake3Backend::Avx512);
    }
    if (is_supported(Blake3Backend::Avx2)) {
      return function_of(Blake3Backend::Avx2);
    }
    if (is_supported(Blake3Backend::Sse41)) {
      return function_of(Blake3Backend::Sse41);
    }
    return function_of(Blake3Backend::Portable);
  }();
  return widest;
}

} // namespace

std::string_view to_string(Blake3Backend backend) {
  switch (backend) {
  case Blake3Backend::Portable:
    return "portable";
  case Blake3Backend::Sse41:
    return "sse41";
  case Blake3Backend::Avx2:
    return "avx2";
  case Blake3Backend::Avx512:
    return "avx512";
  }
  return "unknown";
}

bool is_supported(Blake3Backend backend) {
  switch (backend) {
  case Blake3Backend::Portable:
    return true;
  case Blake3Backend::Sse41:
    return cpu_has_sse41();
  case Blake3Backend::Avx2:
    // The AVX2 form hands batch tails to the SSE4.1 one.
    return cpu_has_avx2() && cpu_has_sse41();
  case Blake3Backend::Avx512:
    // The AVX-512 form hands batch tails to the AVX2 one.
    return cpu_has_avx512f() && cpu_has_avx2() && cpu_has_sse41();
  }
  return false;
}

void hash_many(const HashManyJob& job) {
  const HashManyFn forced = forced_hash_many;
  (forced != nullptr ? forced : widest_supported())(job);
}

ForcedBlake3Backend::ForcedBlake3Backend(Blake3Backend backend) : previous_(forced_hash_many) {
  assert(is_supported(backend) && "forcing a BLAKE3 backend this CPU cannot run");
  forced_hash_many = function_of(backend);
}

ForcedBlake3Backend::~ForcedBlake3Backend() {
  forced_hash_many = previous_;
}

} // namespace quorvel::crypto::detail
