#include "quorvel/proto/screen_messages.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

namespace quorvel::proto {
namespace {

bool is_scalar_value(char32_t c) {
  return c <= 0x10ffff && (c < 0xd800 || c > 0xdfff);
}

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

template <class T> base::Result<base::Bytes> frame_of(const T& value) {
  base::Bytes out(FRAME_HEADER_LEN, 0);
  if (auto encoded = encode_into(value, out); !encoded) {
    return FrameError(FrameError::Codec{std::move(encoded.error())}).to_error();
  }
  const std::size_t length = out.size() - FRAME_HEADER_LEN;
  if (length > MAX_FRAME_LEN) {
    return FrameError(FrameError::TooLarge{length}).to_error();
  }
  for (std::size_t i = 0; i < FRAME_HEADER_LEN; ++i) {
    out[i] = static_cast<std::uint8_t>(length >> (8 * (FRAME_HEADER_LEN - 1 - i)));
  }
  return out;
}

} // namespace

base::Result<void> Codec<Key::Char>::encode(Writer& writer, const Key::Char& value) {
  if (!is_scalar_value(value.character)) {
    return detail::codec_error(
        fmt::format("U+{:04X} is no character", static_cast<std::uint32_t>(value.character)));
  }
  return detail::encode_string(writer, utf8_of(value.character));
}

base::Result<void> Codec<Key::Char>::decode(Reader& reader, Key::Char& out) {
  std::string text;
  if (auto read = detail::decode_string(reader, text); !read) {
    return read;
  }
  if (text.empty() || text.size() > 4) {
    return detail::codec_error(fmt::format("a character of {} bytes", text.size()));
  }
  std::size_t at = 0;
  const char32_t c = base::next_code_point(text, at);
  if (at != text.size()) {
    return detail::codec_error("a character of more than one code point");
  }
  out.character = c;
  return {};
}

base::Result<base::Bytes> encode_screen_frame(const ScreenMessage& message) {
  return frame_of(message);
}

base::Result<base::Bytes> encode_screen_frame(const ScreenInput& input) {
  return frame_of(input);
}

} // namespace quorvel::proto
