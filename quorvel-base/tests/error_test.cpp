/*
 * Covers Error and Result, from building a failure to showing and comparing it. An error starts
 * with its root message and kind, and context() puts an outer message in front while the kind and
 * a typed reason stay. error_report() spreads the messages over lines, whereas chain_text() and
 * fmt join them with colons on one. Small helpers such as parse_port() and storage_error() supply
 * the failures that the tests wrap, copy and compare.
 */
#include "quorvel/base/error.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

// Fails on empty text and gives 443 for all other text, which is enough to get a Result of either
// outcome.
Result<int> parse_port(std::string_view text) {
  if (text.empty()) {
    return Error("the text is empty", ErrorKind::InvalidInput);
  }
  return 443;
}

// The empty text makes the inner call fail, so the context is always added: the chain is "reading
// relay.toml", then "the text is empty".
Result<int> read_settings() {
  return parse_port("").context("reading {}", "relay.toml");
}

TEST(Error, ReportListsEachCauseUnderTheOuterMessage) {
  // The calls go from the cause outwards, so the message added last comes first in the report, and
  // the one from the constructor stays the root cause.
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

TEST(Error, ReportEscapesControlCharactersSoEachMessageKeepsItsLine) {
  // A raw line break in the middle message would look like one more cause in the report, so it is
  // shown as a backslash and an n. Other control characters appear as their hex number in braces.
  Error error = Error("denied\x1b").context("opening {}", "/a\nb").context("reading the state");
  EXPECT_EQ(error_report(error), "Error: reading the state\n"
                                 "\n"
                                 "Caused by:\n"
                                 "    opening /a\\nb\n"
                                 "    denied\\u{1b}");
  // U+202E is no control character but reverses the direction of the text after it on a display,
  // so it is escaped as well.
  EXPECT_EQ(error_report(Error("name\u202etxt")), "Error: name\\u{202e}txt");
}

TEST(Error, RefusalFillsItsTextOnlyWhenGivenValues) {
  constexpr std::string_view ROLE_REFUSED = "{} cannot be {}";
  Error filled = refusal(ErrorKind::InvalidInput, ROLE_REFUSED, "bob", "an admin");
  EXPECT_EQ(filled.message(), "bob cannot be an admin");
  EXPECT_EQ(filled.kind(), ErrorKind::InvalidInput);

  // A text without values is shown as it is, so braces that a peer sent stay.
  Error unfilled = refusal(ErrorKind::InvalidData, "unexpected {x}");
  EXPECT_EQ(unfilled.message(), "unexpected {x}");
  EXPECT_EQ(unfilled.kind(), ErrorKind::InvalidData);
}

TEST(Result, ContextWrapsOnlyFailures) {
  Result<int> failed = read_settings();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"reading relay.toml", "the text is empty"}));
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidInput);

  // The call succeeds, so context() must pass the value through and drop its text.
  Result<int> fine = parse_port("x").context("never shown");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 443);
}

TEST(Result, ComparesByValueOrByError) {
  EXPECT_TRUE(Result<int>(443) == Result<int>(443));
  EXPECT_FALSE(Result<int>(443) == Result<int>(80));
  // Two errors made apart are equal when their content is. The next line compares the same root
  // failure with and without a context, and the extra message makes them differ.
  EXPECT_TRUE(parse_port("") == parse_port(""));
  EXPECT_FALSE(parse_port("") == read_settings());
  EXPECT_FALSE(Result<int>(443) == parse_port(""));
  EXPECT_TRUE(Result<void>() == ok());
}

TEST(Error, FormatsAsItsChainOnOneLine) {
  Error error = Error("early eof").context("reading control response");
  EXPECT_EQ(fmt::format("{}", error), "reading control response: early eof");
}

// Two reason types of one layout, so that a mix-up of their identities would go unnoticed by
// the values alone.
struct StorageFailure {
  int code = 0;
  friend bool operator==(const StorageFailure&, const StorageFailure&) = default;
};
struct FramingFailure {
  int code = 0;
  friend bool operator==(const FramingFailure&, const FramingFailure&) = default;
};

// The reason is attached on top of an error that already has a context, and belongs to the error
// as a whole, not to one message of its chain.
Error storage_error(int code) {
  return Error("database is locked", ErrorKind::Busy)
      .context("control plane storage error")
      .with_reason(StorageFailure{code});
}

TEST(Error, ReasonIsFoundOnlyAsItsOwnTypeAndOutlivesContextAndCopies) {
  // The context is added after the reason and the copy is made last, so the loop below checks that
  // the reason survives both steps.
  Error error = storage_error(5).context("enrolling device {}", "laptop");
  Error copy = error;

  for (const Error* each : {&error, &copy}) {
    ASSERT_NE(each->reason<StorageFailure>(), nullptr);
    EXPECT_EQ(each->reason<StorageFailure>()->code, 5);
    // Both structs hold a single int, so a lookup that ignored the type would return a pointer to
    // the 5 here instead of null.
    EXPECT_EQ(each->reason<FramingFailure>(), nullptr);
    EXPECT_TRUE(each->has_reason());
  }
  EXPECT_EQ(error.chain(),
            (std::vector<std::string>{"enrolling device laptop", "control plane storage error",
                                      "database is locked"}));
  EXPECT_EQ(error.kind(), ErrorKind::Busy);

  Error plain("the text is empty");
  EXPECT_EQ(plain.reason<StorageFailure>(), nullptr);
  EXPECT_FALSE(plain.has_reason());

  // Context added through a Result must keep the reason just as context added to the Error itself
  // does.
  Result<int> failed = Result<int>(storage_error(7)).context("reading {}", "rules");
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().reason<StorageFailure>(), nullptr);
  EXPECT_EQ(failed.error().reason<StorageFailure>()->code, 7);
}

TEST(Error, ReasonReplacesAnEarlierOne) {
  // An error holds one reason at a time: after this call the StorageFailure can no longer be
  // found.
  Error error = storage_error(5).with_reason(FramingFailure{9});
  EXPECT_EQ(error.reason<StorageFailure>(), nullptr);
  ASSERT_NE(error.reason<FramingFailure>(), nullptr);
  EXPECT_EQ(error.reason<FramingFailure>()->code, 9);
}

TEST(Error, EqualityComparesReasonsByTypeAndValue) {
  Error same_text("database is locked", ErrorKind::Busy);
  struct Case {
    const char* name;
    Error a;
    Error b;
    bool equal;
  };
  // The unequal pairs differ in one respect only. In the case of another type, the messages, the
  // kind and even the code 5 agree, so the type of the reason alone must make them unequal.
  Case cases[] = {
      {"equal reasons made apart", storage_error(5), storage_error(5), true},
      {"a copy", storage_error(5), Error(storage_error(5)), true},
      {"other value", storage_error(5), storage_error(6), false},
      {"other type of one layout",
       Error("database is locked", ErrorKind::Busy)
           .context("control plane storage error")
           .with_reason(FramingFailure{5}),
       storage_error(5), false},
      {"reason against none", storage_error(5).context("x"),
       Error("database is locked", ErrorKind::Busy)
           .context("control plane storage error")
           .context("x"),
       false},
      {"no reasons", same_text, same_text, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Compared the other way round too, since a check that looks only at the left side's reason
    // would miss one that only the right side has.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

} // namespace
} // namespace quorvel::base
