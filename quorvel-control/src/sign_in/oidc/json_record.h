#pragma once
// Records that identity providers send as JSON: an object whose keys name the fields (others are
// ignored), or an array of the field values in the record's order. JSON null counts as absent.

#include "quorvel/base/error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

using Json = nlohmann::json;

inline constexpr std::string_view MISSING_FIELD = "missing field `{}`";
inline constexpr std::string_view FIELD_NOT_TEXT = "invalid type for `{}`: expected a string";
inline constexpr std::string_view FIELD_NOT_COUNT =
    "invalid type for `{}`: expected a whole number from 0";
inline constexpr std::string_view NOT_A_RECORD = "expected an object or an array";
inline constexpr std::string_view JSON_SYNTAX = "not JSON: {}";

// The whole text as one JSON value (white space around it allowed); fails with JSON_SYNTAX and
// the parser's message.
base::Result<Json> parse_json(std::string_view text);

// One record's fields, by key or by position.
class JsonRecord {
public:
  // Fails with NOT_A_RECORD for a value that is neither an object nor an array.
  static base::Result<JsonRecord> of(const Json& value);
  // The record of a whole JSON text, which it keeps; fails as `parse_json`, then as `of`.
  static base::Result<JsonRecord> parse(std::string_view text);

  bool is_array() const { return value_->is_array(); }

  // The field, or null when it is absent or JSON null. `index` is its place in the array form.
  const Json* field(std::size_t index, std::string_view key) const;

  base::Result<std::string> text(std::size_t index, std::string_view key) const;
  base::Result<std::optional<std::string>> optional_text(std::size_t index,
                                                         std::string_view key) const;
  base::Result<std::uint64_t> count(std::size_t index, std::string_view key) const;
  base::Result<std::optional<std::uint64_t>> optional_count(std::size_t index,
                                                            std::string_view key) const;

private:
  explicit JsonRecord(const Json* value) : value_(value) {}
  // Set when the record read its own text; `value_` points into it.
  std::shared_ptr<const Json> owned_;
  const Json* value_;
};

// The text under "id_token" of a token endpoint's JSON answer; none when it holds no text there.
std::optional<std::string> id_token_of(std::string_view json);

} // namespace quorvel::control::detail
