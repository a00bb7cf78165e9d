#pragma once
// A result as its value or its error's text on one line, for tables of cases that write a
// refusal as the text people see.

#include "quorvel/base/error.h"

#include <expected>
#include <string>
#include <type_traits>

namespace quorvel::base::testing {

template <class T> std::expected<T, std::string> outcome_of(const Result<T>& result) {
  if (!result) {
    return std::unexpected(result.error().chain_text());
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *result;
  }
}

} // namespace quorvel::base::testing
