#pragma once
// Reading the server's state files as JSON that means what it says: a member given twice is
// refused rather than silently kept once, and nesting stops at a limit before it gets deeper.

#include "quorvel/base/error.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::net {

// A state file whose content does not say what it should.
inline base::Error damaged(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::InvalidData);
}

// Builds the document as the parser reads it, refusing a member given twice (which a
// parsed object would keep only once) and nesting past the limit before it gets deeper.
class StrictDocument final : public nlohmann::json_sax<nlohmann::json> {
public:
  using Json = nlohmann::json;
  explicit StrictDocument(std::size_t max_depth) : max_depth_(max_depth) {}

  Json document;
  std::optional<std::string> failure;

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool number_integer(number_integer_t value) override { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return place(Json(value)); }
  bool string(string_t& value) override { return place(Json(std::move(value))); }
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) {
      return fail(fmt::format("duplicate field `{}`", name));
    }
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    return fail(error.what());
  }

private:
  bool fail(std::string message) {
    if (!failure) {
      failure = std::move(message);
    }
    return false;
  }

  Json* put(Json value) {
    if (open_.empty()) {
      document = std::move(value);
      return &document;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool place(Json value) {
    put(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() >= max_depth_) {
      return fail(fmt::format("nesting deeper than {} levels", max_depth_));
    }
    open_.push_back(put(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    keys_.pop_back();
    return true;
  }

  // The containers being read, outermost first; each lies inside the one before it, which
  // changes only once it is closed.
  std::vector<Json*> open_;
  std::vector<std::set<std::string>> keys_;
  std::string key_;
  std::size_t max_depth_;
};

// The document of `text`, or (kind InvalidData) the parser's message or `not_json` when it has
// none.
inline base::Result<nlohmann::json> parse_strict_json(std::string_view text, std::size_t max_depth,
                                                      std::string_view not_json) {
  StrictDocument reader(max_depth);
  bool parsed = false;
  try {
    parsed =
        nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& error) {
    return damaged(error.what());
  }
  if (!parsed) {
    return damaged(reader.failure.value_or(std::string(not_json)));
  }
  return std::move(reader.document);
}

} // namespace quorvel::net
