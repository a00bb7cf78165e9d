#include "audit/json_value.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace quorvel::agent::detail {
namespace {

using base::Error;
using base::ErrorKind;
using base::Result;

bool is_json_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<unsigned> hex_digit(char c) {
  const int value = base::hex_digit_value(c);
  return value < 0 ? std::nullopt : std::optional<unsigned>(static_cast<unsigned>(value));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<JsonValue> parse_document() {
    skip_white_space();
    auto value = parse_value(0);
    if (!value) {
      return value;
    }
    skip_white_space();
    if (at_ < text_.size()) {
      return fail("trailing characters");
    }
    return value;
  }

private:
  Error fail(std::string_view what) const {
    return Error(fmt::format("{} {}", what, position_text(position_)), ErrorKind::InvalidData);
  }

  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }

  // Moves past one byte, keeping the line and column of the next one.
  void advance() {
    if (text_[at_] == '\n') {
      ++position_.line;
      position_.column = 1;
    } else {
      ++position_.column;
    }
    ++at_;
  }

  void skip_white_space() {
    while (!at_end() && is_json_white_space(peek())) {
      advance();
    }
  }

  Result<JsonValue> parse_value(std::size_t depth) {
    if (at_end()) {
      return fail("EOF while parsing a value");
    }
    JsonValue value;
    value.at = position_;
    switch (peek()) {
    case '{':
      if (depth >= MAX_JSON_DEPTH) {
        return fail("recursion limit exceeded");
      }
      return parse_object(std::move(value), depth + 1);
    case '[':
      if (depth >= MAX_JSON_DEPTH) {
        return fail("recursion limit exceeded");
      }
      return parse_array(std::move(value), depth + 1);
    case '"': {
      auto text = parse_string();
      if (!text) {
        return text.error();
      }
      value.kind = JsonValue::Kind::String;
      value.text = std::move(*text);
      return value;
    }
    case 't':
    case 'f':
    case 'n':
      return parse_word(std::move(value));
    default:
      if (peek() == '-' || is_digit(peek())) {
        return parse_number(std::move(value));
      }
      return fail("expected value");
    }
  }

  Result<JsonValue> parse_word(JsonValue value) {
    const auto word_at = [&](std::string_view word) {
      return text_.substr(at_, word.size()) == word;
    };
    std::string_view word;
    if (word_at("true")) {
      word = "true";
      value.kind = JsonValue::Kind::Bool;
      value.flag = true;
    } else if (word_at("false")) {
      word = "false";
      value.kind = JsonValue::Kind::Bool;
    } else if (word_at("null")) {
      word = "null";
      value.kind = JsonValue::Kind::Null;
    } else {
      return fail("expected ident");
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      advance();
    }
    return value;
  }

  Result<JsonValue> parse_number(JsonValue value) {
    const std::size_t start = at_;
    if (peek() == '-') {
      advance();
    }
    if (at_end() || !is_digit(peek())) {
      return fail("invalid number");
    }
    if (peek() == '0') {
      advance();
      if (!at_end() && is_digit(peek())) {
        return fail("invalid number");
      }
    } else {
      while (!at_end() && is_digit(peek())) {
        advance();
      }
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (at_end() || !is_digit(peek())) {
        return fail("invalid number");
      }
      while (!at_end() && is_digit(peek())) {
        advance();
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        advance();
      }
      if (at_end() || !is_digit(peek())) {
        return fail("invalid number");
      }
      while (!at_end() && is_digit(peek())) {
        advance();
      }
    }
    value.kind = JsonValue::Kind::Number;
    value.text = std::string(text_.substr(start, at_ - start));
    return value;
  }

  Result<unsigned> parse_hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const auto digit = hex_digit(peek());
      if (!digit) {
        return fail("invalid escape");
      }
      code = code * 16 + *digit;
      advance();
    }
    return code;
  }

  Result<std::string> parse_string() {
    advance(); // the opening quote
    std::string out;
    while (true) {
      if (at_end()) {
        return fail("EOF while parsing a string");
      }
      const auto byte = static_cast<unsigned char>(peek());
      if (byte == '"') {
        advance();
        return out;
      }
      if (byte < 0x20) {
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (byte == '\\') {
        advance();
        if (auto escaped = parse_escape(out); !escaped) {
          return escaped.error();
        }
        continue;
      }
      if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
        advance();
        continue;
      }
      // A multi-byte character must be well-formed UTF-8; a real U+FFFD is three bytes.
      std::size_t next = at_;
      const char32_t c = base::next_code_point(text_, next);
      if (c == base::REPLACEMENT_CHARACTER &&
          text_.substr(at_, next - at_) != std::string_view("\xEF\xBF\xBD")) {
        return fail("invalid unicode code point");
      }
      out.append(text_.substr(at_, next - at_));
      while (at_ < next) {
        advance();
      }
    }
  }

  Result<void> parse_escape(std::string& out) {
    if (at_end()) {
      return fail("EOF while parsing a string");
    }
    const char c = peek();
    advance();
    switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return fail("invalid escape");
    }
    auto first = parse_hex4();
    if (!first) {
      return first.error();
    }
    if (*first >= 0xDC00 && *first <= 0xDFFF) {
      return fail("lone trailing surrogate in hex escape");
    }
    if (*first < 0xD800 || *first > 0xDBFF) {
      append_utf8(out, static_cast<char32_t>(*first));
      return {};
    }
    if (text_.substr(at_, 2) != "\\u") {
      return fail("lone leading surrogate in hex escape");
    }
    advance();
    advance();
    auto second = parse_hex4();
    if (!second) {
      return second.error();
    }
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return fail("lone leading surrogate in hex escape");
    }
    append_utf8(out,
                static_cast<char32_t>(0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00)));
    return {};
  }

  Result<JsonValue> parse_array(JsonValue value, std::size_t depth) {
    value.kind = JsonValue::Kind::Array;
    advance();
    skip_white_space();
    if (!at_end() && peek() == ']') {
      advance();
      return value;
    }
    while (true) {
      skip_white_space();
      auto item = parse_value(depth);
      if (!item) {
        return item;
      }
      value.items.push_back(std::move(*item));
      skip_white_space();
      if (at_end()) {
        return fail("EOF while parsing a list");
      }
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        return value;
      }
      return fail("expected `,` or `]`");
    }
  }

  Result<JsonValue> parse_object(JsonValue value, std::size_t depth) {
    value.kind = JsonValue::Kind::Object;
    advance();
    skip_white_space();
    if (!at_end() && peek() == '}') {
      advance();
      return value;
    }
    while (true) {
      skip_white_space();
      if (at_end()) {
        return fail("EOF while parsing an object");
      }
      if (peek() != '"') {
        return fail("key must be a string");
      }
      auto name = parse_string();
      if (!name) {
        return name.error();
      }
      skip_white_space();
      if (at_end()) {
        return fail("EOF while parsing an object");
      }
      if (peek() != ':') {
        return fail("expected `:`");
      }
      advance();
      skip_white_space();
      auto member = parse_value(depth);
      if (!member) {
        return member;
      }
      value.members.push_back({std::move(*name), std::move(*member)});
      skip_white_space();
      if (at_end()) {
        return fail("EOF while parsing an object");
      }
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        advance();
        return value;
      }
      return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  JsonPosition position_;
};

} // namespace

Result<JsonValue> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

std::string position_text(const JsonPosition& at) {
  return fmt::format("at line {} column {}", at.line, at.column);
}

} // namespace quorvel::agent::detail
