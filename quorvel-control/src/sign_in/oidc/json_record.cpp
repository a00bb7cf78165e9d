/*
 * Reads provider JSON with errors returned as values rather than thrown. `field` resolves a key or
 * a position to a pointer, the optional readers add a type check on top of it, and the required
 * readers turn their "none" into MISSING_FIELD. Types are tested before each `get`, which would
 * throw on a mismatch.
 */
#include "sign_in/oidc/json_record.h"

#include <fmt/format.h>

namespace quorvel::control::detail {
namespace {

base::Error invalid(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidData);
}

} // namespace

base::Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return invalid(fmt::format(fmt::runtime(JSON_SYNTAX), error.what()));
  }
}

// The record borrows `value`, which must outlive it.
base::Result<JsonRecord> JsonRecord::of(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return invalid(std::string(NOT_A_RECORD));
  }
  return JsonRecord(&value);
}

base::Result<JsonRecord> JsonRecord::parse(std::string_view text) {
  auto json = parse_json(text);
  if (!json) {
    return std::move(json.error());
  }
  // The value goes to the heap before `of` takes its address, so moving or copying the record
  // leaves `value_` pointing at the same object, which `owned_` keeps alive.
  auto owned = std::make_shared<const Json>(std::move(*json));
  auto record = of(*owned);
  if (!record) {
    return std::move(record.error());
  }
  record->owned_ = std::move(owned);
  return record;
}

const Json* JsonRecord::field(std::size_t index, std::string_view key) const {
  const Json* found = nullptr;
  if (value_->is_object()) {
    auto at = value_->find(key);
    if (at != value_->end()) {
      found = &*at;
    }
  } else if (index < value_->size()) {
    found = &(*value_)[index];
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

base::Result<std::string> JsonRecord::text(std::size_t index, std::string_view key) const {
  auto value = optional_text(index, key);
  if (!value) {
    return std::move(value.error());
  }
  if (!*value) {
    return invalid(fmt::format(fmt::runtime(MISSING_FIELD), key));
  }
  return std::move(**value);
}

base::Result<std::optional<std::string>> JsonRecord::optional_text(std::size_t index,
                                                                   std::string_view key) const {
  const Json* value = field(index, key);
  if (value == nullptr) {
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return invalid(fmt::format(fmt::runtime(FIELD_NOT_TEXT), key));
  }
  return std::optional<std::string>(value->get<std::string>());
}

base::Result<std::uint64_t> JsonRecord::count(std::size_t index, std::string_view key) const {
  auto value = optional_count(index, key);
  if (!value) {
    return std::move(value.error());
  }
  if (!*value) {
    return invalid(fmt::format(fmt::runtime(MISSING_FIELD), key));
  }
  return **value;
}

base::Result<std::optional<std::uint64_t>> JsonRecord::optional_count(std::size_t index,
                                                                      std::string_view key) const {
  const Json* value = field(index, key);
  if (value == nullptr) {
    return std::optional<std::uint64_t>();
  }
  // 1700000000 passes; -1, 1.5, 1e9 and quoted digits do not. A whole number beyond 64 bits is
  // refused as well, because the parser stores it as floating point.
  if (!value->is_number_unsigned()) {
    return invalid(fmt::format(fmt::runtime(FIELD_NOT_COUNT), key));
  }
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

// The caller cannot tell text that is not JSON from an answer without a token: both give none.
std::optional<std::string> id_token_of(std::string_view json) {
  auto value = parse_json(json);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  auto token = value->find("id_token");
  if (token == value->end() || !token->is_string()) {
    return std::nullopt;
  }
  return token->get<std::string>();
}

} // namespace quorvel::control::detail
