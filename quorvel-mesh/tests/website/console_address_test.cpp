/*
 * Runs parse_console_address over tables of typed addresses: accepted ones are compared with their
 * normal form, refused ones with the complete message. The two tables meet at the limits, so a
 * label of 63 characters, a host of 253 and port 65535 pass, while 64, 254 and 65536 are refused.
 * A change to a limit therefore needs both tables changed.
 */
#include "quorvel/mesh/website/console_address.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::mesh {
namespace {

// Spaces and tabs around the text and slashes at its end are dropped, and scheme and host become
// lower case. A port is kept as typed, and none is added where none was given.
TEST(ConsoleAddress, ComesBackInItsNormalForm) {
  struct Case {
    std::string typed;
    std::string normal;
  };
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const Case cases[] = {
      {" \tHTTPS://Console.Example.COM:8443///  ", "https://console.example.com:8443"},
      {"https://console.example.com", "https://console.example.com"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://a.example:65535", "https://a.example:65535"},
      {"https://a.example:1", "https://a.example:1"},
      {"https://x-1.example", "https://x-1.example"},
      {"https://" + label63 + ".example", "https://" + label63 + ".example"},
      {"https://" + host253, "https://" + host253},
  };
  for (const Case& c : cases) {
    auto parsed = parse_console_address(c.typed);
    ASSERT_TRUE(parsed) << c.typed << ": " << parsed.error().chain_text();
    EXPECT_EQ(*parsed, c.normal);
  }
}

TEST(ConsoleAddress, RefusalsShowTheTextAsTypedAndTheReason) {
  struct Case {
    std::string typed;
    std::string_view reason;
  };
  const std::string label64(64, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 62 = 254 characters. Every label is within its own limit, so the
  // total length is what gets refused.
  const std::string host254 = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(63, 'a') + "." + std::string(62, 'b');
  const Case cases[] = {
      {"https://", WEBSITE_NEEDS_HTTPS},
      {"console.example.com", WEBSITE_NEEDS_HTTPS},
      {"ftp://console.example.com", WEBSITE_NEEDS_HTTPS},
      {" https ://console.example.com", WEBSITE_NEEDS_HTTPS},
      {"https://a.example:0", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:080", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:+80", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:65536", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:99999999999999999999", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:80/console", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example:80:81", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://a.example/console", WEBSITE_HOST_NOT_A_NAME},
      {"https://-a.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://a-.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://a..example", WEBSITE_HOST_NOT_A_NAME},
      {"https://.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://a.example.", WEBSITE_HOST_NOT_A_NAME},
      {"https://:443", WEBSITE_HOST_NOT_A_NAME},
      {"https://a b.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://a_b.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://ü.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://user@a.example", WEBSITE_HOST_NOT_A_NAME},
      {"https://[::1]", WEBSITE_PORT_NOT_A_NUMBER},
      {"https://[fe80]", WEBSITE_HOST_NOT_A_NAME},
      {"https://" + label64 + ".example", WEBSITE_HOST_NOT_A_NAME},
      {"https://" + host254, WEBSITE_HOST_NOT_A_NAME},
      {"http://localhost:8080", WEBSITE_PLAIN_ONLY_LOCAL},
      {"http://127.0.0.2", WEBSITE_PLAIN_ONLY_LOCAL},
      {"http://console.example.com", WEBSITE_PLAIN_ONLY_LOCAL},
  };
  for (const Case& c : cases) {
    auto parsed = parse_console_address(c.typed);
    ASSERT_FALSE(parsed) << c.typed << " gave " << *parsed;
    EXPECT_TRUE(parsed.error().is(base::ErrorKind::InvalidInput));
    // The typed text is put in unchanged, spaces included, so this table can't hold quotes,
    // backslashes or line breaks, which the message escapes. Such text belongs in the test below.
    EXPECT_EQ(parsed.error().chain_text(),
              fmt::format("\"{}\" is not the address of a website: {}", c.typed, c.reason));
  }
}

// Quotes and the backslash each get a backslash in front, and the line break becomes \n, which
// keeps the message on one line. The outer spaces stay, as the message shows the text before
// trimming.
TEST(ConsoleAddress, TheTypedTextIsEscapedInTheRefusal) {
  auto parsed = parse_console_address(" \"a\"\\b\n ");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(
      parsed.error().chain_text(),
      "\" \\\"a\\\"\\\\b\\n \" is not the address of a website: it has to begin with https://");
}

} // namespace
} // namespace quorvel::mesh
