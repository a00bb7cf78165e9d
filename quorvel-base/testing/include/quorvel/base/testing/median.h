#pragma once
// The middle of a benchmark's repeated measurements, which one slow moment of a shared machine
// moves less than it moves their mean.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvel::base::testing {

// The median of `values` (not empty), which it reorders: the mean of the two middle values
// when their number is even.
inline double median(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace quorvel::base::testing
