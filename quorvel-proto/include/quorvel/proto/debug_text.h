#pragma once
// A rendering of wire values for failures that show what arrived ("unexpected response: " and
// the answer), walked the way the codec walks them. Records show their type's own name and
// their fields in declaration order (the codec knows no field names):
//
//     JoinKey { "qvk-1f…", Some(1700000000000), "qvj…" }
//
// Texts are quoted with their control characters escaped, byte strings and fixed byte arrays
// are lower-case hex, absent values are None, enums are their type's name and index. Long byte
// strings and lists show their start and how long they are, so that a large answer never
// makes a large error text. A type with a codec of its own shows its `to_string()` when it has
// one, else the hex of its encoding. Not a wire format: the layout may change at any time.

#include "quorvel/proto/codec.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::proto {

// How many bytes of a byte string and how many items of a list are shown.
inline constexpr std::size_t DEBUG_TEXT_BYTES = 64;
inline constexpr std::size_t DEBUG_TEXT_ITEMS = 16;

namespace detail {

// The last part of a qualified type name: "quorvel::proto::ControlReply::JoinKey" is
// "JoinKey"; template arguments are left as they are.
std::string_view short_type_name(std::string_view name);
std::string hex_start(base::ByteView bytes);

template <class T> void append_debug(std::string& out, const T& value);

template <class Range> void append_items(std::string& out, const Range& items) {
  out += '[';
  std::size_t shown = 0;
  for (const auto& item : items) {
    if (shown == DEBUG_TEXT_ITEMS) {
      out += fmt::format(", … ({} items)", items.size());
      break;
    }
    if (shown > 0) {
      out += ", ";
    }
    append_debug(out, item);
    ++shown;
  }
  out += ']';
}

template <class T, std::size_t... I>
void append_fields(std::string& out, const T& value, std::index_sequence<I...>) {
  std::size_t index = 0;
  auto one = [&](const auto& field) {
    out += index++ == 0 ? " " : ", ";
    append_debug(out, field);
  };
  (one(boost::pfr::get<I>(value)), ...);
}

template <class T> void append_debug(std::string& out, const T& value) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { value.to_string(); }) {
      out += value.to_string();
    } else {
      auto encoded = encode(value);
      out += encoded ? hex_start(*encoded) : std::string("?");
    }
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::same_as<T, u128> || std::same_as<T, i128>) {
    const auto bits = static_cast<u128>(value);
    out += fmt::format("0x{:016x}{:016x}", static_cast<std::uint64_t>(bits >> 64),
                       static_cast<std::uint64_t>(bits));
  } else if constexpr (Byte<T> || WideUnsigned<T> || WideSigned<T>) {
    out += fmt::format(
        "{}",
        static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(value));
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::same_as<T, std::string>) {
    out += base::quoted_text(value);
  } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
    out += hex_start(value);
  } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
    append_items(out, value);
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    std::size_t shown = 0;
    for (const auto& [key, item] : value) {
      if (shown == DEBUG_TEXT_ITEMS) {
        out += fmt::format(", … ({} entries)", value.size());
        break;
      }
      out += shown++ == 0 ? "" : ", ";
      append_debug(out, key);
      out += ": ";
      append_debug(out, item);
    }
    out += '}';
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append_debug(out, *value);
      out += ')';
    }
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&out](const auto& alternative) { append_debug(out, alternative); }, value);
  } else if constexpr (WireEnum<T>) {
    out +=
        fmt::format("{}({})", short_type_name(type_name<T>()), static_cast<std::uint32_t>(value));
  } else if constexpr (std::same_as<T, std::monostate>) {
    out += "()";
  } else if constexpr (IsArray<T>::value) {
    if constexpr (std::same_as<typename T::value_type, std::uint8_t>) {
      out += hex_start(value);
    } else {
      append_items(out, value);
    }
  } else if constexpr (IsTuple<T>::value) {
    out += '(';
    std::apply(
        [&out](const auto&... items) {
          std::size_t index = 0;
          ((out += index++ == 0 ? "" : ", ", append_debug(out, items)), ...);
        },
        value);
    out += ')';
  } else if constexpr (Record<T>) {
    out += short_type_name(type_name<T>());
    constexpr std::size_t count = field_count<T>();
    if constexpr (count > 0) {
      out += " {";
      append_fields(out, value, std::make_index_sequence<count>{});
      out += " }";
    }
  } else {
    static_assert(sizeof(T) == 0, "no debug rendering for this type");
  }
}

} // namespace detail

// The rendering described above.
template <class T> std::string debug_text(const T& value) {
  std::string out;
  detail::append_debug(out, value);
  return out;
}

} // namespace quorvel::proto
