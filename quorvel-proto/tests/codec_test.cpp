/*
 * Exercises the codec from both sides: tables of values with their exact bytes, and tables of
 * malformed bodies with the error text each must give. Each row holds a closure, so one loop can
 * run rows of unrelated types; wire_case builds the encoding rows and decoder the refusing ones.
 * The later tests cover what such a row cannot show: how much a list allocates, which of two equal
 * map keys wins, how tail fields take their defaults, and how a leading index is read alone. The
 * small records at the top are the fixtures.
 */
#include "quorvel/proto/codec.h"

#include "scripted_stream.h"

#include "quorvel/base/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace quorvel::proto {
namespace {
using ::testing::HasSubstr;

// Hex with optional spaces, for readable fixtures.
using testing::hex;

std::string hex_of(const base::Bytes& bytes) {
  return base::to_hex(bytes);
}

// Lets a fixture group its digits by field and still compare equal to the unbroken output of
// to_hex. Digits are kept as written, so fixtures use lower case.
std::string compact(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') {
      out.push_back(c);
    }
  }
  return out;
}

// Records and enums of the fixtures.
enum class Colour { Red, Green, Blue };
// Must equal the number of enumerators. Index 3 is the first one refused for Colour, and the error
// text expected for it quotes this count.
constexpr std::uint32_t variant_count(Colour) {
  return 3;
}

// Encodes to no bytes at all, so the prefix loop of wire_case has nothing to cut for it.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// Its smallest encoding is two bytes, one for each field. That is where the 6 comes from when a
// list announcing 3 points is refused with 4 bytes left.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A record adds no framing of its own: Wrapper{300} encodes as ac 02, exactly like the bare
// integer.
struct Wrapper {
  std::uint64_t inner = 0;
  friend bool operator==(const Wrapper&, const Wrapper&) = default;
};

// Named{"web", 443, Blue} becomes 03 77 65 62 for the name, 01 for a present port, bb 03 for 443
// (3 * 128 + 59, low group first) and 02 for Blue.
struct Named {
  std::string name;
  std::optional<std::uint16_t> port;
  Colour colour = Colour::Red;
  friend bool operator==(const Named&, const Named&) = default;
};

// Ping, Move and Say are the alternatives of Command, and their order there is their wire index:
// 0, 1 and 2. Reordering them changes the bytes the tables expect.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Move {
  Point to;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Say {
  std::string text;
  bool loud = false;
  friend bool operator==(const Say&, const Say&) = default;
};
using Command = std::variant<Ping, Move, Say>;

struct CodecCase {
  std::string name;
  std::function<void()> check;
};

// Encodes `value`, compares with `want`, decodes it back, refuses every proper prefix, keeps
// bytes that were in the buffer before, and ignores bytes after the message.
template <class T> CodecCase wire_case(std::string name, T value, std::string want) {
  // The closure owns the value and the compacted hex, because it runs long after wire_case has
  // returned.
  return {std::move(name), [value = std::move(value), want = compact(want)] {
            auto encoded = encode(value);
            // A failed ASSERT returns from this lambda only, so the rows after this one still run.
            // It also guards the dereference that follows.
            ASSERT_TRUE(encoded) << encoded.error().chain_text();
            EXPECT_EQ(hex_of(*encoded), want);

            auto decoded = decode<T>(*encoded);
            ASSERT_TRUE(decoded) << decoded.error().chain_text();
            EXPECT_TRUE(*decoded == value);

            // Cuts run from zero bytes to one byte short of the whole, so they fall between fields
            // as well as inside them. A record that may omit its last fields, such as Grown,
            // cannot go through here, since some of its prefixes do decode.
            for (std::size_t cut = 0; cut < encoded->size(); ++cut) {
              auto prefix = base::ByteView(*encoded).first(cut);
              auto short_read = decode<T>(prefix);
              EXPECT_FALSE(short_read) << "decoded from the first " << cut << " bytes";
              // EXPECT_FALSE does not stop the lambda, so error() is read only when there is an
              // error to read.
              if (!short_read) {
                EXPECT_EQ(short_read.error().kind(), base::ErrorKind::InvalidData);
              }
            }

            // Shows that encode_into appends: the three bytes 66 6f 6f stay in front of the
            // message.
            base::Bytes buffer = {'f', 'o', 'o'};
            ASSERT_TRUE(encode_into(value, buffer));
            EXPECT_EQ(hex_of(buffer), "666f6f" + want);

            // A successful decode therefore does not tell the caller that the whole body was used.
            base::Bytes trailing = *encoded;
            trailing.insert(trailing.end(), {0xff, 0x00, 0x07});
            auto with_trailing = decode<T>(trailing);
            ASSERT_TRUE(with_trailing) << with_trailing.error().chain_text();
            EXPECT_TRUE(*with_trailing == value);
          }};
}

TEST(Codec, EncodesEachKindOfValueByteExactly) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Thirty-two different bytes, so that a lost or swapped one shows. A fixed array is written
    // without a count, unlike the byte sequence, which starts with its length.
    key[i] = static_cast<std::uint8_t>(i + 1);
  }
  // Unsigned integers wider than a byte go out in groups of 7 bits, lowest first, with the high
  // bit set on all but the last: 300 = 2 * 128 + 44 gives ac 02. Signed ones are folded first, so
  // that 0, -1, 1, -2 become 0, 1, 2, 3; the i16 minimum becomes 65535, or ff ff 03. The 8-bit
  // types are one raw byte, so i8 -2 is fe while i32 -2 is 03. Floats are little-endian. Sets and
  // maps follow their sorted order, not the order in which they are written here.
  const std::vector<CodecCase> cases = {
      wire_case("bool false", false, "00"),
      wire_case("bool true", true, "01"),
      wire_case("u8", std::uint8_t{0xfe}, "fe"),
      wire_case("i8 negative", std::int8_t{-2}, "fe"),
      wire_case("u16 zero", std::uint16_t{0}, "00"),
      wire_case("u16 127", std::uint16_t{127}, "7f"),
      wire_case("u16 128", std::uint16_t{128}, "80 01"),
      wire_case("u16 300", std::uint16_t{300}, "ac 02"),
      wire_case("u16 max", std::uint16_t{0xffff}, "ff ff 03"),
      wire_case("u32 max", std::numeric_limits<std::uint32_t>::max(), "ff ff ff ff 0f"),
      wire_case("u64 max", std::numeric_limits<std::uint64_t>::max(),
                "ff ff ff ff ff ff ff ff ff 01"),
      wire_case("u128 max", ~u128{0}, "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 03"),
      wire_case("u128 2^64", u128{1} << 64, "80 80 80 80 80 80 80 80 80 02"),
      wire_case("i16 -1", std::int16_t{-1}, "01"),
      wire_case("i16 1", std::int16_t{1}, "02"),
      wire_case("i16 min", std::numeric_limits<std::int16_t>::min(), "ff ff 03"),
      wire_case("i32 -2", std::int32_t{-2}, "03"),
      wire_case("i32 max", std::numeric_limits<std::int32_t>::max(), "fe ff ff ff 0f"),
      wire_case("i64 min", std::numeric_limits<std::int64_t>::min(),
                "ff ff ff ff ff ff ff ff ff 01"),
      wire_case("i128 -3", i128{-3}, "05"),
      wire_case("f32 1.5", 1.5f, "00 00 c0 3f"),
      wire_case("f64 -2", -2.0, "00 00 00 00 00 00 00 c0"),
      wire_case("string", std::string("C:\\"), "03 43 3a 5c"),
      wire_case("empty string", std::string(), "00"),
      wire_case("string with a 4-byte character", std::string("a\xF0\x9F\x98\x80"),
                "05 61 f0 9f 98 80"),
      wire_case("byte sequence", base::Bytes{0x00, 0xff, 0x80}, "03 00 ff 80"),
      wire_case("list of u32", std::vector<std::uint32_t>{1, 300}, "02 01 ac 02"),
      wire_case("list of strings", std::vector<std::string>{"a", ""}, "02 01 61 00"),
      wire_case("set", std::set<std::uint16_t>{3, 1}, "02 01 03"),
      wire_case("map", std::map<std::string, bool>{{"b", true}, {"a", false}},
                "02 01 61 00 01 62 01"),
      wire_case("absent option", std::optional<std::uint64_t>{}, "00"),
      wire_case("present option", std::optional<std::uint64_t>{128}, "01 80 01"),
      wire_case("tuple", std::tuple<std::uint8_t, std::string>{7, "x"}, "07 01 78"),
      wire_case("32 raw bytes", key,
                "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
      wire_case("fixed array of u16", std::array<std::uint16_t, 2>{1, 128}, "01 80 01"),
      wire_case("record", Named{"web", 443, Colour::Blue}, "03 77 65 62 01 bb 03 02"),
      wire_case("one-field record is its field", Wrapper{300}, "ac 02"),
      wire_case("empty record", Empty{}, ""),
      wire_case("monostate", std::monostate{}, ""),
      wire_case("enum", Colour::Green, "01"),
      wire_case("variant without payload", Command{Ping{}}, "00"),
      wire_case("variant with a record", Command{Move{{-1, 2}}}, "01 01 04"),
      wire_case("variant with fields", Command{Say{"hi", true}}, "02 02 68 69 01"),
      wire_case("nested options", std::optional<std::optional<bool>>{std::optional<bool>{}},
                "01 00"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

struct DecodeFailure {
  std::string name;
  // Hides the decoded type, so that rows for bools, lists and variants fit in one vector.
  std::function<base::Result<void>(base::ByteView)> decode;
  std::string input;
  std::string error;
  // A second part of the text, where the compiler's spelling of a type name sits between.
  std::string error_end = {};
};

// Keeps only success or the error of decode<T>. The decoded value is dropped, since these rows are
// expected to fail before there is one.
template <class T> std::function<base::Result<void>(base::ByteView)> decoder() {
  return [](base::ByteView body) -> base::Result<void> {
    auto value = decode<T>(body);
    if (!value) {
      return std::move(value.error());
    }
    return {};
  };
}

TEST(Codec, RefusesMalformedBodiesNamingWhatFailed) {
  // An integer has two separate limits. For u16, ff ff 04 stays within 3 bytes, but its last group
  // adds 4 * 16384 = 65536 and overflows; 80 80 80 00 would be zero, yet it needs a fourth byte. A
  // length is held against both the maximum and the bytes left: 81 80 80 08 is 8 * 2097152 + 1 =
  // 16777217, one above the maximum. Fields and elements count from 0 in the texts, so in the last
  // row element 0 is 00 00 00 and element 1 fails at its port, field 1.
  const std::vector<DecodeFailure> cases = {
      {"bool byte 2", decoder<bool>(), "02", "a bool byte of 2"},
      {"empty bool", decoder<bool>(), "", "the body ends before a bool"},
      {"u16 above its width", decoder<std::uint16_t>(), "ff ff 04",
       "does not fit in a 16-bit integer"},
      {"u16 longer than 3 bytes", decoder<std::uint16_t>(), "80 80 80 00",
       "a 16-bit integer runs past 3 bytes"},
      {"u32 above its width", decoder<std::uint32_t>(), "ff ff ff ff 10",
       "does not fit in a 32-bit integer"},
      {"u64 above its width", decoder<std::uint64_t>(), "ff ff ff ff ff ff ff ff ff 02",
       "does not fit in a 64-bit integer"},
      {"u64 longer than 10 bytes", decoder<std::uint64_t>(), "80 80 80 80 80 80 80 80 80 80 00",
       "runs past 10 bytes"},
      {"u128 above its width", decoder<u128>(),
       "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 04",
       "does not fit in a 128-bit integer"},
      {"i32 cut", decoder<std::int32_t>(), "80", "the body ends inside a 32-bit integer"},
      {"f64 cut", decoder<double>(), "00 00 00", "the body ends inside an f64"},
      {"overlong UTF-8", decoder<std::string>(), "02 c0 80", "not valid UTF-8"},
      {"UTF-8 surrogate", decoder<std::string>(), "03 ed a0 80", "not valid UTF-8"},
      {"beyond U+10FFFF", decoder<std::string>(), "04 f4 90 80 80", "not valid UTF-8"},
      {"cut character", decoder<std::string>(), "02 e2 82", "not valid UTF-8"},
      {"lone continuation byte", decoder<std::string>(), "01 80", "not valid UTF-8"},
      {"invalid byte after ASCII run", decoder<std::string>(), "09 61 61 61 61 61 61 61 61 ff",
       "not valid UTF-8"},
      {"string longer than the body", decoder<std::string>(), "05 61 62",
       "a string of length 5 needs at least 5 bytes, 2 left"},
      {"string above the maximum", decoder<std::string>(), "81 80 80 08",
       "a string of length 16777217 exceeds the maximum of 16777216"},
      {"byte sequence longer than the body", decoder<base::Bytes>(), "03 00",
       "a byte sequence of length 3 needs at least 3 bytes, 1 left"},
      {"list count beyond the bytes left", decoder<std::vector<Point>>(), "03 00 00 00 00",
       "a list of length 3 needs at least 6 bytes, 4 left"},
      {"map count beyond the bytes left", decoder<std::map<std::uint8_t, std::uint8_t>>(),
       "02 01 02", "a map of length 2 needs at least 4 bytes, 2 left"},
      {"option presence byte 2", decoder<std::optional<bool>>(), "02",
       "an option's presence byte of 2"},
      {"variant index beyond the alternatives", decoder<Command>(), "03",
       "variant index 3 is beyond the 3 variants"},
      {"variant index at 2^32", decoder<Command>(), "80 80 80 80 10",
       "does not fit in a 32-bit integer"},
      {"enum index beyond its variants", decoder<Colour>(), "03",
       "variant index 3 is beyond the 3 variants of quorvel::proto::", "Colour"},
      {"bad bool inside a variant", decoder<Command>(), "02 00 07", "variant 2: field 1 of ",
       "Say: a bool byte of 7"},
      {"element of a list", decoder<std::vector<Named>>(), "02 00 00 00 01 61 02",
       "element 1: field 1 of ", "Named: an option's presence byte of 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.decode(hex(c.input));
    // Here a failed ASSERT leaves the whole test, unlike in wire_case, so the rows after it do not
    // run.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), base::ErrorKind::InvalidData);
    EXPECT_THAT(result.error().chain_text(), HasSubstr(c.error));
    // An unset error_end is a substring of every text, so rows with a single part pass this line
    // without effect.
    EXPECT_THAT(result.error().chain_text(), HasSubstr(c.error_end));
  }
}

TEST(Codec, RefusesToEncodeAStringThatIsNotUtf8) {
  // Encoding can fail too: the byte ff occurs nowhere in UTF-8. Writing it would produce a body
  // that the decoder refuses.
  auto encoded = encode(Named{"bad \xff", std::nullopt, Colour::Red});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind(), base::ErrorKind::InvalidData);
  EXPECT_THAT(encoded.error().message(), HasSubstr("not valid UTF-8"));
}

// Counts what a list asks for, to show that a large count is refused before allocating.
template <class T> struct CountingAllocator {
  using value_type = T;
  // One counter for each element type, in bytes, shared by all allocators of that type. It only
  // grows, so a test sets it to 0 before the decode it wants to measure.
  static inline std::size_t largest = 0;
  CountingAllocator() = default;
  // Containers may rebind an allocator to another type, which needs this conversion. There is no
  // state to copy.
  template <class U> CountingAllocator(const CountingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    largest = std::max(largest, n * sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  // With no members, any two compare equal, so memory from one may be released through another.
  friend bool operator==(const CountingAllocator&, const CountingAllocator&) = default;
};

TEST(Codec, ALargeCountAllocatesOnlyAsElementsArrive) {
  using Strings = std::vector<std::string, CountingAllocator<std::string>>;

  // 16777216 strings announced, 3 bytes follow: refused without allocating.
  CountingAllocator<std::string>::largest = 0;
  // 80 80 80 08 is 8 * 2097152 = 16777216, exactly the maximum length, so the length limit lets it
  // pass. The refusal comes from the bytes left: even an empty string takes one byte.
  auto refused = decode<Strings>(hex("80 80 80 08 00 00 00"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("needs at least 16777216 bytes, 3 left"));
  EXPECT_EQ(CountingAllocator<std::string>::largest, 0u);

  // A count that the body allows reserves a bounded amount up front.
  base::Bytes many = hex("80 80 10"); // 262144 empty strings
  // Each added zero byte is one empty string, so the body holds just as many bytes as the count
  // needs.
  many.resize(many.size() + 262144, 0);
  CountingAllocator<std::string>::largest = 0;
  auto decoded = decode<Strings>(many);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(decoded->size(), 262144u);

  // The same count, with a bad string as element 1000: the list reserved a bounded amount and
  // grew only with the elements read.
  many[3 + 1000] = 0x01;
  // The count takes 3 bytes and elements 0 to 999 one byte each, so element 1000 starts at offset
  // 1003. It now has length 1 and consists of a lone continuation byte.
  many[3 + 1001] = 0x80;
  CountingAllocator<std::string>::largest = 0;
  auto broken = decode<Strings>(many);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().chain_text(), HasSubstr("element 1000"));
  // Reserving for the full count would ask for 262144 * sizeof(std::string) bytes at once. The
  // added sizeof leaves room for one element beyond the limit.
  EXPECT_LE(CountingAllocator<std::string>::largest, MAX_LIST_RESERVE_BYTES + sizeof(std::string));
}

TEST(Codec, ARepeatedMapKeyKeepsTheLaterValue) {
  // Key 5 arrives with "a" and then with "b". A decoder that inserted only absent keys would keep
  // "a".
  auto decoded = decode<std::map<std::uint8_t, std::string>>(hex("02 05 01 61 05 01 62"));
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(*decoded, (std::map<std::uint8_t, std::string>{{5, "b"}}));
}

// A reply that gained three fields after its first version.
struct Grown {
  bool approve = false;
  std::uint64_t max_age_secs = 0;
  // A default other than zero, so the cuts can tell a field left at its default from one set to
  // zero.
  std::uint32_t keep_days = 30;
  std::vector<std::string> fallback;
  std::optional<Colour> channel;

  // Counts from the front: approve and max_age_secs must be present, and the three after them may
  // be missing. A new field therefore goes at the end, with a default that suits bodies written
  // without it.
  static constexpr std::size_t REQUIRED_FIELDS = 2;
  friend bool operator==(const Grown&, const Grown&) = default;
};

struct HoldsGrown {
  std::uint8_t before = 0;
  Grown grown;
  friend bool operator==(const HoldsGrown&, const HoldsGrown&) = default;
};

TEST(Codec, TailFieldsTakeTheirDefaultsWhenTheBodyEndsBeforeThem) {
  const Grown full{true, 60, 7, {"r"}, Colour::Blue};
  auto encoded = encode(full);
  ASSERT_TRUE(encoded);
  // Writers always write every field.
  EXPECT_EQ(hex_of(*encoded), compact("01 3c 07 01 01 72 01 02"));

  struct Cut {
    std::string name;
    std::string body;
    Grown want;
  };
  const std::vector<Cut> cuts = {
      {"only the required fields", "01 3c", Grown{true, 60, 30, {}, std::nullopt}},
      {"one tail field", "01 3c 07", Grown{true, 60, 7, {}, std::nullopt}},
      {"two tail fields", "01 3c 07 01 01 72", Grown{true, 60, 7, {"r"}, std::nullopt}},
      {"every field", "01 3c 07 01 01 72 01 02", full},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    auto decoded = decode<Grown>(hex(cut.body));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    EXPECT_EQ(*decoded, cut.want);
  }

  // The tail rule forgives only a missing field, not a broken one.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"inside a required field", "01"},
      {"inside a tail integer", "01 3c 87"},
      {"inside a tail list", "01 3c 07 02 01 72"},
      {"a malformed tail option", "01 3c 07 00 02"},
  };
  for (const auto& [name, body] : broken) {
    SCOPED_TRACE(name);
    // Once a field's first byte is there, the field has to be complete. 87 has its high bit set
    // and promises another byte, and a list announcing 2 strings cannot stop after one.
    EXPECT_FALSE(decode<Grown>(hex(body)));
  }

  // Nested as the last field, the record still sees where the body ends.
  auto nested = decode<HoldsGrown>(hex("09 00 05"));
  ASSERT_TRUE(nested) << nested.error().chain_text();
  EXPECT_EQ(*nested, (HoldsGrown{9, Grown{false, 5, 30, {}, std::nullopt}}));

  // Followed by more data, its tail fields are read like any other.
  auto listed = decode<std::vector<Grown>>(hex("02 01 01 07 00 00 00 02"));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(*listed, (std::vector<Grown>{Grown{true, 1, 7, {}, std::nullopt},
                                         Grown{false, 2, 30, {}, std::nullopt}}));
}

TEST(Codec, LeadingVariantIndexReadsAtMostTenBytes) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::uint64_t> want;
  };
  // Ten groups of 7 bits are enough for 64 bits: nine empty groups and a final 01 put the bit at 9
  // * 7 = 63. An index is accepted here even where decode would refuse it for lack of such an
  // alternative.
  const std::vector<Case> cases = {
      {"empty body", "", std::nullopt},
      {"one byte", "07", 7},
      {"two bytes, garbage after", "ac 02 ff ff", 300},
      {"below 2^32", "ff ff ff ff 0f", 0xffffffffu},
      {"ten bytes", "80 80 80 80 80 80 80 80 80 01", std::uint64_t{1} << 63},
      {"no end within ten bytes", "80 80 80 80 80 80 80 80 80 80 01", std::nullopt},
      {"cut before its end", "80 80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the index and nothing after it, so ff ff behind ac 02 does no harm.
    auto index = leading_variant_index(hex(c.body));
    if (c.want) {
      ASSERT_TRUE(index) << index.error().chain_text();
      EXPECT_EQ(*index, *c.want);
    } else {
      EXPECT_FALSE(index);
    }
  }
}

} // namespace
} // namespace quorvel::proto
