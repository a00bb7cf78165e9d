/*
 * Holds the non-template part of the binary codec: bounded reads from a Reader, and the encoding
 * of strings, byte sequences, bools, option markers and variant indexes. Variable-size values are
 * a varint length followed by raw bytes, so decoding goes through take_length and then take_raw.
 * The Reader's position moves forward as bytes are taken, so fields must be read in the order they
 * were written. Failures come back as InvalidData errors that say what was being read.
 */
#include "quorvel/proto/codec.h"

#include "quorvel/base/utf8_text.h"

namespace quorvel::proto {

using base::Error;
using base::ErrorKind;
using base::Result;

Error detail::codec_error(std::string message) {
  return Error(std::move(message), ErrorKind::InvalidData);
}

namespace {
std::string_view integer_name(unsigned bits) {
  switch (bits) {
  case 16:
    return "a 16-bit integer";
  case 32:
    return "a 32-bit integer";
  case 64:
    return "a 64-bit integer";
  // Widths other than 16, 32 and 64 are all named as 128 bits.
  default:
    return "a 128-bit integer";
  }
}
} // namespace

Result<std::uint8_t> Reader::take_byte(std::string_view what) {
  if (at_end()) {
    return detail::codec_error(fmt::format("the body ends before {}", what));
  }
  return data_[position_++];
}

Result<base::ByteView> Reader::take_raw(std::size_t count, std::string_view what) {
  // Compares with what is left instead of adding count to the position, which could wrap. On
  // failure the position stays where it was.
  if (remaining() < count) {
    return detail::codec_error(
        fmt::format("the body ends inside {}: {} bytes needed, {} left", what, count, remaining()));
  }
  // The result is a view into the body, not a copy, so it is valid only as long as the body's
  // bytes.
  base::ByteView taken = data_.subspan(position_, count);
  position_ += count;
  return taken;
}

// Checks a length before a caller allocates or loops on it: it must be within MAX_SEQUENCE_LEN,
// and the bytes left must be able to hold that many elements of the smallest size. A
// min_element_size of 0 skips the second check.
Result<std::size_t> Reader::take_length(std::string_view what, std::size_t min_element_size) {
  auto length = take_varint<std::uint64_t>(64);
  if (!length) {
    return std::move(length.error()).context("the length of {}", what);
  }
  if (*length > MAX_SEQUENCE_LEN) {
    return detail::codec_error(
        fmt::format("{} of length {} exceeds the maximum of {}", what, *length, MAX_SEQUENCE_LEN));
  }
  // Compared by division so that no product can wrap.
  if (min_element_size > 0 && *length > remaining() / min_element_size) {
    return detail::codec_error(fmt::format("{} of length {} needs at least {} bytes, {} left", what,
                                           *length, *length * min_element_size, remaining()));
  }
  return static_cast<std::size_t>(*length);
}

Error Reader::ends_inside(unsigned bits) {
  return detail::codec_error(fmt::format("the body ends inside {}", integer_name(bits)));
}

Error Reader::overflow(unsigned bits) {
  return detail::codec_error(
      fmt::format("a variable-length integer does not fit in {}", integer_name(bits)));
}

Error Reader::runs_past(unsigned bits, unsigned max_bytes) {
  return detail::codec_error(
      fmt::format("{} runs past {} bytes without ending", integer_name(bits), max_bytes));
}

Result<void> detail::encode_string(Writer& writer, std::string_view text) {
  base::ByteView bytes = base::as_bytes(text);
  // Checked before anything is written, so a refused string leaves no partial output in the
  // writer.
  if (!base::is_valid_utf8(text)) {
    return codec_error(
        fmt::format("a string of {} bytes to encode is not valid UTF-8", bytes.size()));
  }
  writer.put_varint(static_cast<std::uint64_t>(bytes.size()));
  writer.put_raw(bytes);
  return {};
}

Result<void> detail::decode_string(Reader& reader, std::string& out) {
  auto length = reader.take_length("a string", 1);
  if (!length) {
    return std::move(length.error());
  }
  auto bytes = reader.take_raw(*length, "a string");
  if (!bytes) {
    return std::move(bytes.error());
  }
  // out is assigned only after this check, so it keeps its old content on failure, though the
  // reader has already moved past the bytes.
  if (!base::is_valid_utf8(base::as_text(*bytes))) {
    return codec_error(fmt::format("a string of {} bytes is not valid UTF-8", bytes->size()));
  }
  out.assign(base::as_text(*bytes));
  return {};
}

Result<void> detail::decode_byte_sequence(Reader& reader, std::vector<std::uint8_t>& out) {
  auto length = reader.take_length("a byte sequence", 1);
  if (!length) {
    return std::move(length.error());
  }
  auto bytes = reader.take_raw(*length, "a byte sequence");
  if (!bytes) {
    return std::move(bytes.error());
  }
  out.assign(bytes->begin(), bytes->end());
  return {};
}

Result<bool> detail::decode_bool(Reader& reader) {
  auto byte = reader.take_byte("a bool");
  if (!byte) {
    return std::move(byte.error());
  }
  // Bytes above 1 are refused instead of being read as true, so each bool has a single encoding.
  if (*byte > 1) {
    return codec_error(fmt::format("a bool byte of {} (only 0 and 1 are allowed)", *byte));
  }
  return *byte == 1;
}

Result<bool> detail::decode_presence(Reader& reader) {
  auto byte = reader.take_byte("an option's presence byte");
  if (!byte) {
    return std::move(byte.error());
  }
  if (*byte > 1) {
    return codec_error(
        fmt::format("an option's presence byte of {} (only 0 and 1 are allowed)", *byte));
  }
  return *byte == 1;
}

// type_name is a function, called only when an error needs the name. Valid indexes run from 0 to
// count - 1.
Result<std::uint32_t> detail::decode_variant_index(Reader& reader, std::uint32_t count,
                                                   std::string_view (*type_name)()) {
  auto index = reader.take_varint<std::uint32_t>(32);
  if (!index) {
    return std::move(index.error()).context("the variant index of {}", type_name());
  }
  if (*index >= count) {
    return codec_error(fmt::format("variant index {} is beyond the {} variants of {}", *index,
                                   count, type_name()));
  }
  return *index;
}

// Reads with its own Reader, so the caller can still decode body from the start. The index is not
// checked against any variant count.
Result<std::uint64_t> leading_variant_index(base::ByteView body) {
  Reader reader(body);
  auto index = reader.take_varint<std::uint64_t>(64);
  if (!index) {
    return std::move(index.error()).context("the leading variant index");
  }
  return *index;
}

} // namespace quorvel::proto
