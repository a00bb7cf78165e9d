#pragma once
// One visitor made of several lambdas, for `std::visit` over a closed set of alternatives: a
// new alternative that no lambda takes is a compile error where the set is visited.
//
//     std::visit(base::Overloaded{
//                    [](const Request::Stat& stat) { ... },
//                    [](const Request::List& list) { ... },
//                },
//                request.value);

namespace quorvel::base {

template <class... Fs> struct Overloaded : Fs... {
  using Fs::operator()...;
};

} // namespace quorvel::base
