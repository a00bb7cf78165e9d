#pragma once
// How the store's tests reach the store failure that an error carries.

#include "quorvel/control/store/store_error.h"

#include "quorvel/base/error.h"

#include <gtest/gtest.h>

namespace quorvel::control::testing {

// The `StoreError` that `error` carries, alive as long as `error`. An error without one fails
// the test and gives an `Invalid` that names the absence, so that the comparisons after it fail
// rather than crash.
inline const StoreError& store_error_of(const base::Error& error) {
  if (const StoreError* store = error.reason<StoreError>()) {
    return *store;
  }
  ADD_FAILURE() << "no store failure in: " << error.chain_text();
  static const StoreError none = StoreError::invalid("no store failure");
  return none;
}

} // namespace quorvel::control::testing
