/*
 * Checks how relay URLs are parsed, refused and compared. Accepted texts are split into scheme,
 * host, port and path, with defaults filled in, while the URL keeps its text as written and
 * comparison follows that text.
 */
#include "quorvel/transport/addresses/relay_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::transport {
namespace {

TEST(RelayUrl, ReadsTheParts) {
  struct Case {
    std::string text;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string path;
  };
  const Case cases[] = {
      {"https://relay.example.net", true, "relay.example.net", 443, "/"},
      {"https://Relay.Example.NET:8443/", true, "relay.example.net", 8443, "/"},
      {"HTTP://127.0.0.1:3340/relay", false, "127.0.0.1", 3340, "/relay"},
      {"https://[::1]:9000", true, "::1", 9000, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<RelayUrl> url = RelayUrl::parse(c.text);
    ASSERT_TRUE(url) << url.error().chain_text();
    // The text stays as written even where a part is normalised: `Relay.Example.NET` keeps its
    // capitals here while host() gives lower case, and a missing port reads as 443.
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->secure(), c.secure);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
  }
}

TEST(RelayUrl, RefusesWhatIsNoRelay) {
  // Ports 0 and 65536 lie just outside the valid 1 to 65535; the last two texts have no host.
  for (const char* text : {"", "relay.example.net", "ftp://relay.example.net",
                           "https://user@relay.example.net", "https://relay.example.net/?token=x",
                           "https://relay.example.net/#key", "https://relay.example.net:0",
                           "https://relay.example.net:65536", "https:///path", "https://:443"}) {
    SCOPED_TRACE(text);
    base::Result<RelayUrl> url = RelayUrl::parse(text);
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().is(base::ErrorKind::InvalidInput));
    EXPECT_NE(url.error().message().find("not a relay URL"), std::string::npos);
  }
}

TEST(RelayUrl, TwoTextsAreTwoRelays) {
  // A relay map is keyed by the text, so a trailing slash names another entry.
  base::Result<RelayUrl> bare = RelayUrl::parse("https://relay.example.net");
  base::Result<RelayUrl> slash = RelayUrl::parse("https://relay.example.net/");
  ASSERT_TRUE(bare && slash);
  EXPECT_NE(*bare, *slash);
  // The bare text is a prefix of the other, so it sorts first.
  EXPECT_LT(*bare, *slash);
}

} // namespace
} // namespace quorvel::transport
