/*
 * Each thread has its own flag, so forcing portable forms on one leaves the others alone.
 */
#include "cpu_features.h"

namespace quorvel::crypto::detail {
namespace {

// Set only by ForcedPortableForms.
thread_local bool portable_forced = false;

} // namespace

bool avx2_forms_allowed() {
  return !portable_forced && cpu_has_avx2();
}

ForcedPortableForms::ForcedPortableForms() : previous_(portable_forced) {
  portable_forced = true;
}

ForcedPortableForms::~ForcedPortableForms() {
  // Restoring the saved value, not false, keeps an outer instance in force.
  portable_forced = previous_;
}

} // namespace quorvel::crypto::detail
