#include "quorvel/base/error.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

Result<int> parse_port(std::string_view text) {
  if (text.empty()) {
    return Error("the text is empty", ErrorKind::InvalidInput);
  }
  return 443;
}

Result<int> read_settings() {
  return parse_port("").context("reading {}", "relay.toml");
}

TEST(Error, ReportListsEachCauseUnderTheOuterMessage) {
  Error error = Error("connection refused", ErrorKind::ConnectionRefused)
                    .context("connecting to {}", "192.0.2.1:443")
                    .context("opening relay connection to {}", "https://relay.example");
  EXPECT_EQ(error_report(error), "Error: opening relay connection to https://relay.example\n"
                                 "\n"
                                 "Caused by:\n"
                                 "    connecting to 192.0.2.1:443\n"
                                 "    connection refused");
  EXPECT_EQ(error.chain_text(), "opening relay connection to https://relay.example: connecting "
                                "to 192.0.2.1:443: connection refused");
  EXPECT_EQ(error.kind(), ErrorKind::ConnectionRefused);
  EXPECT_EQ(error.root_cause(), "connection refused");
}

TEST(Error, ReportOfASingleMessageHasNoCauses) {
  EXPECT_EQ(error_report(Error("the control plane does not answer")),
            "Error: the control plane does not answer");
}

TEST(Result, ContextWrapsOnlyFailures) {
  Result<int> failed = read_settings();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"reading relay.toml", "the text is empty"}));
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidInput);

  Result<int> fine = parse_port("x").context("never shown");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 443);
}

TEST(Error, FormatsAsItsChainOnOneLine) {
  Error error = Error("early eof").context("reading control response");
  EXPECT_EQ(fmt::format("{}", error), "reading control response: early eof");
}

} // namespace
} // namespace quorvel::base
