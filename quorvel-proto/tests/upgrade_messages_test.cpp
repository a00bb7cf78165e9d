/*
 * Checks the upgrade messages in both directions against hex written by hand: each reply in the
 * table must encode to its hex, and that hex must decode to an equal reply. Small helpers turn hex
 * into bytes and messages into hex, reporting a failure themselves. Unknown indexes and the
 * version text have their own tests.
 */
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {

// Malformed hex fails the test but yields empty bytes, since a gtest ASSERT cannot be used in a
// function that returns a value.
base::Bytes bytes_of(std::string_view hex) {
  auto bytes = base::from_hex(hex);
  EXPECT_TRUE(bytes) << "bad fixture " << hex;
  return bytes ? *bytes : base::Bytes{};
}

template <class T> std::string hex_of(const T& value) {
  auto bytes = encode(value);
  EXPECT_TRUE(bytes) << bytes.error().chain_text();
  return bytes ? base::to_hex(*bytes) : std::string{};
}

// Version and build stay fixed, so the replies made here differ only in the status after the
// shared prefix.
UpgradeReply state(UpdateStatus status) {
  return UpgradeReply{UpgradeReply::State{upgrade_version_text("1.2", 7), 7, std::move(status)}};
}

TEST(UpgradeMessages, QuestionsAndAnswersHaveTheirBytes) {
  EXPECT_EQ(hex_of(UpgradeRequest{UpgradeRequest::Status{}}), "00");
  EXPECT_EQ(hex_of(UpgradeRequest{UpgradeRequest::Update{}}), "01");

  // "1.2 (build 7)" is 13 bytes.
  const std::string version = "0d"
                              "312e3220286275696c64203729"
                              "07";
  struct Case {
    std::string_view name;
    UpgradeReply reply;
    std::string hex;
  };
  // The first byte picks state or refused, and in a state the byte after the build picks the
  // status. Downloading 200 ends in 03 c8; as a variable-length number, 200 would take two bytes,
  // c8 01.
  const Case cases[] = {
      {"ready", state({UpdateStatus::Ready{}}), "00" + version + "00"},
      {"cannot", state({UpdateStatus::Cannot{"ro"}}),
       "00" + version +
           "01"
           "02726f"},
      {"looking", state({UpdateStatus::Looking{}}), "00" + version + "02"},
      {"downloading: the percentage is one byte", state({UpdateStatus::Downloading{200}}),
       "00" + version +
           "03"
           "c8"},
      {"asking", state({UpdateStatus::Asking{}}), "00" + version + "04"},
      {"installing", state({UpdateStatus::Installing{}}), "00" + version + "05"},
      {"newest", state({UpdateStatus::Newest{}}), "00" + version + "06"},
      {"failed", state({UpdateStatus::Failed{"x"}}),
       "00" + version +
           "07"
           "0178"},
      {"refused", UpgradeReply{UpgradeReply::Refused{"no"}},
       "01"
       "026e6f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of(c.reply), c.hex);
    // Decodes the written hex, not the encoder's output, so a mistake made alike in both
    // directions cannot cancel out.
    auto back = decode<UpgradeReply>(bytes_of(c.hex));
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_TRUE(*back == c.reply);
  }
}

TEST(UpgradeMessages, UnknownIndexesDoNotDecode) {
  EXPECT_FALSE(decode<UpgradeRequest>(bytes_of("02")));
  EXPECT_FALSE(decode<UpgradeRequest>(bytes_of("")));
  // Replies have only the indexes 0 and 1, so 2 is the first unknown one.
  EXPECT_FALSE(decode<UpgradeReply>(bytes_of("02")));
  // A state whose status index is 8.
  EXPECT_FALSE(decode<UpgradeReply>(bytes_of("00"
                                             "0131"
                                             "01"
                                             "08")));
}

TEST(UpgradeMessages, VersionTextNamesTheBuild) {
  EXPECT_EQ(upgrade_version_text("1.4.2", 812), "1.4.2 (build 812)");
}

} // namespace
} // namespace quorvel::proto
