#pragma once
// One visitor from several lambdas, for `std::visit` over message variants.

namespace quorvel::proto::detail {

template <class... Fs> struct Overloaded : Fs... {
  using Fs::operator()...;
};

} // namespace quorvel::proto::detail
