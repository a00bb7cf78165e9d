#pragma once
// A small, strict JSON reader for the lines of the audit log.
//
// It keeps what a general reader throws away and the line format needs: the members of an
// object in their order, repeated names included (the line reader refuses them), numbers as
// their text (so 1.0 is not an integer and 2^64 is not rounded), and where each value began,
// for error messages. Texts must be UTF-8; escapes are decoded, lone surrogates refused.

#include "quorvel/base/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent::detail {

// Deeper nesting than any line holds is refused rather than followed.
inline constexpr std::size_t MAX_JSON_DEPTH = 32;

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  // Where the value's first character stands.
  JsonPosition at;
  bool flag = false;
  // A string's decoded text, or a number as written.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// The one value that `text` holds, with only white space around it. Fails with kind
// InvalidData and a message that says what was wrong "at line L column C".
base::Result<JsonValue> parse_json(std::string_view text);

// "at line L column C" of `at`, for errors found in a value.
std::string position_text(const JsonPosition& at);

} // namespace quorvel::agent::detail
