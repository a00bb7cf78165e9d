#pragma once
// One visitor made of several lambdas, for `std::visit` over a closed set of alternatives: a
// new alternative that no lambda takes is a compile error where the set is visited.
//
//     std::visit(base::Overloaded{
//                    [](const Request::Stat& stat) { ... },
//                    [](const Request::List& list) { ... },
//                },
//                request.value);
//
// A group of alternatives served alike takes one lambda constrained by `OneOf` (or by
// `AlternativeOf` a variant that lists the group), never an unconstrained `auto`, so that the
// visit still names every alternative.

#include <concepts>
#include <type_traits>
#include <variant>

namespace quorvel::base {

template <class... Fs> struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Whether `T`, without const and reference, is one of `Ts`.
template <class T, class... Ts>
concept OneOf = (std::same_as<std::remove_cvref_t<T>, Ts> || ...);

namespace detail {
template <class T, class Variant> struct IsAlternativeOf : std::false_type {};
template <class T, class... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<OneOf<T, Ts...>> {};
} // namespace detail

// Whether `T`, without const and reference, is an alternative of the variant `Variant`.
template <class T, class Variant>
concept AlternativeOf = detail::IsAlternativeOf<T, Variant>::value;

} // namespace quorvel::base
