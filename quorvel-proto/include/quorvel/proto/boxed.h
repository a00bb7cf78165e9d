#pragma once
// A value held on the heap, for messages that contain a message of their own type.
//
// `Boxed<T>` behaves as a `T` that a record can hold before `T` is complete: it copies and
// compares its value, and the wire carries the value in place, with nothing around it. Since
// a body of a few bytes per level could otherwise nest deep enough to exhaust the stack, a
// reader refuses values with more than `MAX_BOXED_DEPTH` boxes inside one another.

#include "quorvel/proto/codec.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace quorvel::proto {

inline constexpr unsigned MAX_BOXED_DEPTH = 8;

template <class T> class Boxed {
public:
  Boxed() : value_(std::make_unique<T>()) {}
  explicit Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other.value_)) {}
  // A moved-from box may only be assigned to or destroyed.
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) {
      value_ = std::make_unique<T>(*other.value_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

private:
  std::unique_ptr<T> value_;
};

namespace detail {
// How many boxes the decoder of this thread is inside; decoding never suspends, so a count
// per thread is the count of the one decode running there.
inline thread_local unsigned boxed_depth = 0;

base::Error too_deep_error();
} // namespace detail

template <class T> struct Codec<Boxed<T>> {
  static constexpr std::size_t MIN_WIRE_SIZE = detail::min_wire_size<T>();

  static base::Result<void> encode(Writer& writer, const Boxed<T>& value) {
    return encode_value(writer, *value);
  }

  static base::Result<void> decode(Reader& reader, Boxed<T>& out) {
    if (detail::boxed_depth >= MAX_BOXED_DEPTH) {
      return detail::too_deep_error();
    }
    ++detail::boxed_depth;
    auto result = decode_value(reader, *out);
    --detail::boxed_depth;
    return result;
  }
};

} // namespace quorvel::proto
