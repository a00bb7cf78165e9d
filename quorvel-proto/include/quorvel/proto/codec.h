#pragma once
// The compact binary encoding that every typed message body uses.
//
// Only the order of fields and variants reaches the wire, never their names:
//
//     bool                        one byte, 0 or 1; any other byte fails
//     std::uint8_t, std::int8_t   one byte (two's complement)
//     u16, u32, u64, u128, sizes  varint: 7 bits a byte, lowest group first, high bit set on
//                                 every byte but the last; at most 3, 5, 10, 19 bytes
//     i16, i32, i64, i128         zig-zag (0, -1, 1, -2 -> 0, 1, 2, 3), then as unsigned
//     float, double               4 or 8 bytes, little-endian
//     std::string                 length varint, then UTF-8 bytes (checked both ways)
//     std::vector<std::uint8_t>   length varint, then the bytes
//     std::vector, std::set       count varint, then the elements
//     std::map                    count varint, then key and value of each entry
//     std::optional               0 (absent) or 1 followed by the value
//     record, std::tuple          the fields in declaration order (Boost.PFR), no count
//     std::array<T, N>            the N elements, no count (so std::array<std::uint8_t, 32>
//                                 is 32 raw bytes)
//     std::variant                the index as a varint below 2^32, then that alternative
//     enum class                  the declared index as a varint below 2^32 (see below)
//     std::monostate, {}          nothing
//
// Records are plain aggregates. A one-field record is therefore its field on the wire.
//
// A plain `enum class` declares its enumerator count next to it, found by argument-dependent
// lookup, and its enumerators must be 0, 1, 2, ... in declaration order:
//
//     enum class DeviceStatus { Active, Pending, Expired };
//     constexpr std::uint32_t variant_count(DeviceStatus) { return 3; }
//
// Tail fields: replies that gained fields over time stay readable when an older writer sends
// the shorter form. A record that declares
//
//     static constexpr std::size_t REQUIRED_FIELDS = 2;
//
// has its fields from that index on read as tail fields: when the body has no byte left where
// such a field would start, it and every later field keep the values a default-constructed
// record has. A tail field that starts inside the body is read like any other field, and
// writers always write every field.
//
// Decoding tolerates bytes after the message (callers decide whether they matter). Every
// length is checked against the bytes left and `MAX_SEQUENCE_LEN` before anything is
// allocated, and each error names what failed, from the record field down.
//
// A type with rules of its own specializes `Codec<T>` (see below); the specialization is
// used before any of the rules above.
//
// A message that many files send or read has its `encode_value` and `decode_value` compiled
// once, in the source file of its header: the header declares them `extern template` and the
// source file instantiates them. Every other file then calls that one copy instead of compiling
// the message's whole tree of fields again, which took nearly half of some files' compile time.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/pfr/core.hpp>
#include <boost/pfr/tuple_size.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::proto {

using u128 = unsigned __int128;
using i128 = __int128;

// The largest count or byte length that one string, byte sequence, list, set or map may
// announce. Nothing longer fits in a frame.
inline constexpr std::size_t MAX_SEQUENCE_LEN = std::size_t{16} * 1024 * 1024;

// A list reserves room for at most this many bytes of elements before they are read, so a
// count that the bytes left allow still cannot make the reader allocate far ahead of them.
inline constexpr std::size_t MAX_LIST_RESERVE_BYTES = std::size_t{64} * 1024;

// Appends encoded values to a caller's buffer.
class Writer {
public:
  // `out` must outlive the writer; bytes are appended after what it already holds.
  explicit Writer(base::Bytes& out) : out_(out) {}

  void put_byte(std::uint8_t byte) { out_.push_back(byte); }
  void put_raw(base::ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  template <class U> void put_varint(U value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value) | 0x80);
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }

  base::Bytes& buffer() { return out_; }

private:
  base::Bytes& out_;
};

// Reads encoded values from a borrowed body, front to back.
class Reader {
public:
  // `data` must outlive the reader.
  explicit Reader(base::ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - position_; }
  bool at_end() const { return position_ == data_.size(); }
  std::size_t position() const { return position_; }

  // `what` names the value being read, for the error ("a bool", "a string").
  base::Result<std::uint8_t> take_byte(std::string_view what);
  base::Result<base::ByteView> take_raw(std::size_t count, std::string_view what);

  // Reads a varint of `bits` width (16, 32, 64 or 128): at most ceil(bits / 7) bytes, and
  // the value must fit in `bits`.
  template <class U> base::Result<U> take_varint(unsigned bits) {
    // Most integers on the wire (indices, counts, small sizes) take one byte.
    if (!at_end() && data_[position_] < 0x80) {
      return static_cast<U>(data_[position_++]);
    }
    const unsigned max_bytes = (bits + 6) / 7;
    U value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (at_end()) {
        return ends_inside(bits);
      }
      const std::uint8_t byte = data_[position_++];
      const unsigned shift = 7 * i;
      const std::uint8_t payload = byte & 0x7f;
      if (bits - shift < 7 && (payload >> (bits - shift)) != 0) {
        return overflow(bits);
      }
      value |= static_cast<U>(payload) << shift;
      if ((byte & 0x80) == 0) {
        return value;
      }
    }
    return runs_past(bits, max_bytes);
  }

  // Reads a count or byte length and checks it against `MAX_SEQUENCE_LEN` and the bytes left,
  // given that each element takes at least `min_element_size` bytes.
  base::Result<std::size_t> take_length(std::string_view what, std::size_t min_element_size);

private:
  static base::Error ends_inside(unsigned bits);
  static base::Error overflow(unsigned bits);
  static base::Error runs_past(unsigned bits, unsigned max_bytes);

  base::ByteView data_;
  std::size_t position_ = 0;
};

// The customization point: a specialization has
//
//     static constexpr std::size_t MIN_WIRE_SIZE = ...; // fewest bytes a value takes
//     static base::Result<void> encode(Writer&, const T&);
//     static base::Result<void> decode(Reader&, T&);
//
// and is used in place of the built-in rules for T.
template <class T> struct Codec;

namespace detail {

base::Error codec_error(std::string message);

// The name of T as the compiler spells it, for error texts.
template <class T> std::string_view type_name() {
  std::string_view name = __PRETTY_FUNCTION__;
  const std::size_t start = name.find("T = ");
  if (start == std::string_view::npos) {
    return "a value";
  }
  name.remove_prefix(start + 4);
  return name.substr(0, name.find_first_of(";]"));
}

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsSet : std::false_type {};
template <class T, class C, class A> struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... Ts> struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <class T> struct IsTuple : std::false_type {};
template <class... Ts> struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
concept HasCodec = requires { sizeof(Codec<T>); };

template <class T>
concept Byte = std::same_as<T, std::uint8_t> || std::same_as<T, std::int8_t>;

// Integers wider than a byte; std::unsigned_integral misses __int128 in strict mode.
template <class T>
concept WideUnsigned =
    std::same_as<T, unsigned short> || std::same_as<T, unsigned int> ||
    std::same_as<T, unsigned long> || std::same_as<T, unsigned long long> || std::same_as<T, u128>;
template <class T>
concept WideSigned = std::same_as<T, short> || std::same_as<T, int> || std::same_as<T, long> ||
                     std::same_as<T, long long> || std::same_as<T, i128>;

template <class T> struct UnsignedOf;
template <> struct UnsignedOf<short> {
  using type = unsigned short;
};
template <> struct UnsignedOf<int> {
  using type = unsigned int;
};
template <> struct UnsignedOf<long> {
  using type = unsigned long;
};
template <> struct UnsignedOf<long long> {
  using type = unsigned long long;
};
template <> struct UnsignedOf<i128> {
  using type = u128;
};

template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { variant_count(e) } -> std::convertible_to<std::uint32_t>;
};

template <class T>
concept Record = std::is_class_v<T> && std::is_aggregate_v<T> && !IsArray<T>::value;

template <class T> constexpr std::size_t field_count() {
  return boost::pfr::tuple_size_v<T>;
}

// How many leading fields of a record a reader needs; the rest are tail fields.
template <class T> constexpr std::size_t required_fields() {
  if constexpr (requires { T::REQUIRED_FIELDS; }) {
    static_assert(T::REQUIRED_FIELDS <= field_count<T>(),
                  "REQUIRED_FIELDS exceeds the record's field count");
    return T::REQUIRED_FIELDS;
  } else {
    return field_count<T>();
  }
}

// The fewest bytes a value of T takes on the wire; bounds counts before allocating.
template <class T> constexpr std::size_t min_wire_size();

template <class T, std::size_t... I>
constexpr std::size_t record_min_size(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + min_wire_size<boost::pfr::tuple_element_t<I, T>>());
}

template <class T> constexpr std::size_t min_wire_size() {
  if constexpr (HasCodec<T>) {
    return Codec<T>::MIN_WIRE_SIZE;
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    return sizeof(T);
  } else if constexpr (std::same_as<T, bool> || Byte<T> || WideUnsigned<T> || WideSigned<T> ||
                       WireEnum<T> || std::same_as<T, std::string> || IsVector<T>::value ||
                       IsSet<T>::value || IsMap<T>::value || IsOptional<T>::value ||
                       IsVariant<T>::value) {
    // One byte at least: the value itself, a count, a presence byte or a variant index.
    return 1;
  } else if constexpr (std::same_as<T, std::monostate>) {
    return 0;
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> * min_wire_size<typename T::value_type>();
  } else if constexpr (IsTuple<T>::value) {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + min_wire_size<std::tuple_element_t<I, T>>());
    }(std::make_index_sequence<std::tuple_size_v<T>>());
  } else if constexpr (Record<T>) {
    return record_min_size<T>(std::make_index_sequence<required_fields<T>()>());
  } else {
    static_assert(sizeof(T) == 0, "this type has no wire encoding");
    return 0;
  }
}

// A count of elements that take no bytes could not be bounded by the bytes left.
template <class... T> constexpr void check_countable() {
  static_assert((std::size_t{0} + ... + min_wire_size<T>()) > 0,
                "a list, set or map of values that take no bytes cannot be read safely");
}

base::Result<void> encode_string(Writer& writer, std::string_view text);
base::Result<void> decode_string(Reader& reader, std::string& out);
base::Result<void> decode_byte_sequence(Reader& reader, std::vector<std::uint8_t>& out);
base::Result<bool> decode_bool(Reader& reader);
base::Result<bool> decode_presence(Reader& reader);
// `type_name` is called only to word an error: finding a type's name is not free.
base::Result<std::uint32_t> decode_variant_index(Reader& reader, std::uint32_t count,
                                                 std::string_view (*type_name)());

} // namespace detail

template <class T> base::Result<void> encode_value(Writer& writer, const T& value);
template <class T> base::Result<void> decode_value(Reader& reader, T& out);

namespace detail {

template <class T, std::size_t... I>
base::Result<void> encode_record(Writer& writer, const T& value, std::index_sequence<I...>) {
  base::Result<void> result;
  (void)((result = encode_value(writer, boost::pfr::get<I>(value))).has_value() && ...);
  return result;
}

template <class T, std::size_t I> base::Result<void> decode_field(Reader& reader, T& out) {
  auto result = decode_value(reader, boost::pfr::get<I>(out));
  if (!result) {
    return std::move(result.error()).context("field {} of {}", I, type_name<T>());
  }
  return result;
}

template <class T, std::size_t... I>
base::Result<void> decode_record(Reader& reader, T& out, std::index_sequence<I...>) {
  constexpr std::size_t REQUIRED = required_fields<T>();
  base::Result<void> result;
  bool more = true;
  (void)((more = more && (I < REQUIRED || !reader.at_end()),
          !more || (result = decode_field<T, I>(reader, out)).has_value()) &&
         ...);
  return result;
}

template <class... Ts, std::size_t... I>
base::Result<void> decode_alternative(Reader& reader, std::variant<Ts...>& out, std::uint32_t index,
                                      std::index_sequence<I...>) {
  base::Result<void> result;
  (void)((index == I ? (result = decode_value(reader, out.template emplace<I>()), true) : false) ||
         ...);
  if (!result) {
    return std::move(result.error()).context("variant {}", index);
  }
  return result;
}

template <class Sequence> base::Result<void> encode_sequence(Writer& writer, const Sequence& seq) {
  writer.put_varint(static_cast<std::uint64_t>(seq.size()));
  for (const auto& element : seq) {
    if (auto result = encode_value(writer, element); !result) {
      return result;
    }
  }
  return {};
}

} // namespace detail

template <class T> base::Result<void> encode_value(Writer& writer, const T& value) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    return Codec<T>::encode(writer, value);
  } else if constexpr (std::same_as<T, bool>) {
    writer.put_byte(value ? 1 : 0);
  } else if constexpr (Byte<T>) {
    writer.put_byte(static_cast<std::uint8_t>(value));
  } else if constexpr (WideUnsigned<T>) {
    writer.put_varint(value);
  } else if constexpr (WideSigned<T>) {
    using U = typename UnsignedOf<T>::type;
    const U bits = static_cast<U>(value);
    writer.put_varint(static_cast<U>((bits << 1) ^ (value < 0 ? ~U{0} : U{0})));
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const U bits = std::bit_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      writer.put_byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
  } else if constexpr (std::same_as<T, std::string>) {
    return encode_string(writer, value);
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    writer.put_varint(static_cast<std::uint64_t>(value.size()));
    writer.put_raw(value);
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    check_countable<typename T::value_type>();
    return encode_sequence(writer, value);
  } else if constexpr (IsMap<T>::value) {
    check_countable<typename T::key_type, typename T::mapped_type>();
    writer.put_varint(static_cast<std::uint64_t>(value.size()));
    for (const auto& [key, mapped] : value) {
      if (auto result = encode_value(writer, key); !result) {
        return result;
      }
      if (auto result = encode_value(writer, mapped); !result) {
        return result;
      }
    }
  } else if constexpr (IsOptional<T>::value) {
    writer.put_byte(value.has_value() ? 1 : 0);
    if (value) {
      return encode_value(writer, *value);
    }
  } else if constexpr (IsVariant<T>::value) {
    writer.put_varint(static_cast<std::uint32_t>(value.index()));
    return std::visit(
        [&writer](const auto& alternative) { return encode_value(writer, alternative); }, value);
  } else if constexpr (WireEnum<T>) {
    writer.put_varint(static_cast<std::uint32_t>(value));
  } else if constexpr (std::same_as<T, std::monostate>) {
  } else if constexpr (IsArray<T>::value) {
    if constexpr (std::same_as<typename T::value_type, std::uint8_t>) {
      writer.put_raw(value);
    } else {
      for (const auto& element : value) {
        if (auto result = encode_value(writer, element); !result) {
          return result;
        }
      }
    }
  } else if constexpr (IsTuple<T>::value) {
    base::Result<void> result;
    std::apply(
        [&](const auto&... elements) {
          (void)((result = encode_value(writer, elements)).has_value() && ...);
        },
        value);
    return result;
  } else if constexpr (Record<T>) {
    return encode_record(writer, value, std::make_index_sequence<field_count<T>()>());
  } else {
    static_assert(sizeof(T) == 0, "this type has no wire encoding");
  }
  return {};
}

template <class T> base::Result<void> decode_value(Reader& reader, T& out) {
  using namespace detail;
  if constexpr (HasCodec<T>) {
    return Codec<T>::decode(reader, out);
  } else if constexpr (std::same_as<T, bool>) {
    auto value = decode_bool(reader);
    if (!value) {
      return std::move(value.error());
    }
    out = *value;
  } else if constexpr (Byte<T>) {
    auto byte = reader.take_byte(std::same_as<T, std::uint8_t> ? "a u8" : "an i8");
    if (!byte) {
      return std::move(byte.error());
    }
    out = static_cast<T>(*byte);
  } else if constexpr (WideUnsigned<T>) {
    auto value = reader.take_varint<T>(8 * sizeof(T));
    if (!value) {
      return std::move(value.error());
    }
    out = *value;
  } else if constexpr (WideSigned<T>) {
    using U = typename UnsignedOf<T>::type;
    auto value = reader.take_varint<U>(8 * sizeof(T));
    if (!value) {
      return std::move(value.error());
    }
    out = static_cast<T>((*value >> 1) ^ (~(*value & 1) + 1));
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    auto raw = reader.take_raw(sizeof(U), sizeof(U) == 4 ? "an f32" : "an f64");
    if (!raw) {
      return std::move(raw.error());
    }
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) {
      bits |= static_cast<U>((*raw)[i]) << (8 * i);
    }
    out = std::bit_cast<T>(bits);
  } else if constexpr (std::same_as<T, std::string>) {
    return decode_string(reader, out);
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    return decode_byte_sequence(reader, out);
  } else if constexpr (IsVector<T>::value) {
    using Element = typename T::value_type;
    check_countable<Element>();
    auto count = reader.take_length("a list", min_wire_size<Element>());
    if (!count) {
      return std::move(count.error());
    }
    out.clear();
    out.reserve(std::min(*count, MAX_LIST_RESERVE_BYTES / sizeof(Element) + 1));
    for (std::size_t i = 0; i < *count; ++i) {
      if (auto result = decode_value(reader, out.emplace_back()); !result) {
        return std::move(result.error()).context("element {}", i);
      }
    }
  } else if constexpr (IsSet<T>::value) {
    using Element = typename T::value_type;
    check_countable<Element>();
    auto count = reader.take_length("a set", min_wire_size<Element>());
    if (!count) {
      return std::move(count.error());
    }
    out.clear();
    for (std::size_t i = 0; i < *count; ++i) {
      Element element{};
      if (auto result = decode_value(reader, element); !result) {
        return std::move(result.error()).context("element {}", i);
      }
      out.insert(out.end(), std::move(element));
    }
  } else if constexpr (IsMap<T>::value) {
    using Key = typename T::key_type;
    using Mapped = typename T::mapped_type;
    check_countable<Key, Mapped>();
    auto count = reader.take_length("a map", min_wire_size<Key>() + min_wire_size<Mapped>());
    if (!count) {
      return std::move(count.error());
    }
    out.clear();
    for (std::size_t i = 0; i < *count; ++i) {
      Key key{};
      if (auto result = decode_value(reader, key); !result) {
        return std::move(result.error()).context("key of entry {}", i);
      }
      Mapped mapped{};
      if (auto result = decode_value(reader, mapped); !result) {
        return std::move(result.error()).context("value of entry {}", i);
      }
      // A repeated key keeps the later value, as inserting in order would.
      out.insert_or_assign(std::move(key), std::move(mapped));
    }
  } else if constexpr (IsOptional<T>::value) {
    auto present = decode_presence(reader);
    if (!present) {
      return std::move(present.error());
    }
    if (!*present) {
      out.reset();
      return {};
    }
    return decode_value(reader, out.emplace());
  } else if constexpr (IsVariant<T>::value) {
    auto index = decode_variant_index(reader, static_cast<std::uint32_t>(std::variant_size_v<T>),
                                      &type_name<T>);
    if (!index) {
      return std::move(index.error());
    }
    return decode_alternative(reader, out, *index,
                              std::make_index_sequence<std::variant_size_v<T>>());
  } else if constexpr (WireEnum<T>) {
    auto index = decode_variant_index(reader, variant_count(T{}), &type_name<T>);
    if (!index) {
      return std::move(index.error());
    }
    out = static_cast<T>(*index);
  } else if constexpr (std::same_as<T, std::monostate>) {
  } else if constexpr (IsArray<T>::value) {
    if constexpr (std::same_as<typename T::value_type, std::uint8_t>) {
      auto raw = reader.take_raw(out.size(), "a fixed-size byte array");
      if (!raw) {
        return std::move(raw.error());
      }
      std::memcpy(out.data(), raw->data(), out.size());
    } else {
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (auto result = decode_value(reader, out[i]); !result) {
          return std::move(result.error()).context("element {}", i);
        }
      }
    }
  } else if constexpr (IsTuple<T>::value) {
    base::Result<void> result;
    std::apply(
        [&](auto&... elements) {
          (void)((result = decode_value(reader, elements)).has_value() && ...);
        },
        out);
    return result;
  } else if constexpr (Record<T>) {
    return decode_record(reader, out, std::make_index_sequence<field_count<T>()>());
  } else {
    static_assert(sizeof(T) == 0, "this type has no wire encoding");
  }
  return {};
}

// Appends the encoding of `value` to `out`. On failure (a string that is not valid UTF-8)
// `out` may hold part of the encoding. Fails with kind InvalidData.
template <class T> base::Result<void> encode_into(const T& value, base::Bytes& out) {
  Writer writer(out);
  return encode_value(writer, value);
}

// The encoding of `value` in a new buffer. Fails with kind InvalidData, as `encode_into`.
template <class T> base::Result<base::Bytes> encode(const T& value) {
  base::Bytes out;
  if (auto result = encode_into(value, out); !result) {
    return std::move(result.error());
  }
  return out;
}

// Reads one T from the front of `body`; bytes after it are ignored. Fails with kind
// InvalidData naming what could not be read.
template <class T> base::Result<T> decode(base::ByteView body) {
  Reader reader(body);
  T value{};
  if (auto result = decode_value(reader, value); !result) {
    return std::move(result.error());
  }
  return value;
}

// The variant index a body starts with, read from at most its first 10 bytes as a u64.
// Fails with kind InvalidData when the body is empty or no byte among those ends the
// integer (or it overflows 64 bits).
base::Result<std::uint64_t> leading_variant_index(base::ByteView body);

} // namespace quorvel::proto
