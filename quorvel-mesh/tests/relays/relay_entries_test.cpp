/*
 * Runs relay entries, as a person would type them, through parse_relay_entry and
 * parse_relay_entries and compares the URL, the access key or the full error text. One table
 * drives the single-entry test, and its refused rows also pin which check speaks first when an
 * entry has two things wrong: a missing key, then an unreadable URL, then the key's characters,
 * then the scheme. The list test builds on the same parser and checks that order and duplicates
 * survive and that one refused entry refuses the whole list.
 */
#include "quorvel/mesh/relays/relay_entries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

// An empty `error` marks a row that must succeed. `url` and `key` are compared only then, so
// refused rows leave them blank.
struct EntryCase {
  std::string entry;
  // On success: the URL's text and the key.
  std::string url;
  std::optional<std::string> key;
  // On failure: the whole chain's text.
  std::string error;
};

TEST(RelayEntry, ReadsUrlAndKeyOrRefusesInOrder) {
  // Taken from the URL parser itself, so the row that uses it pins only the text put in front and
  // not the parser's own wording.
  const std::string bad_url =
      transport::RelayUrl::parse("ftp://relay.example").error().chain_text();
  // The entry is trimmed, Unicode spaces included, and then split at its first #. So "#ab#cd"
  // gives the key "ab#cd", refused for its inner #, while " ...#abc# " ends in # once trimmed and
  // counts as having no key.
  const std::vector<EntryCase> cases = {
      {"https://relay.example/", "https://relay.example/", std::nullopt, ""},
      {"  https://relay.example:8443 \t\n", "https://relay.example:8443", std::nullopt, ""},
      {"https://relay.example#K3yOnly9", "https://relay.example", "K3yOnly9", ""},
      {"\u00a0https://relay.example#abc\u2003", "https://relay.example", "abc", ""},
      // Keys over plain http only to relays on this machine.
      {"http://127.0.0.9:3340#abc", "http://127.0.0.9:3340", "abc", ""},
      {"http://[::1]:3340#abc", "http://[::1]:3340", "abc", ""},
      {"http://localhost:3340#abc", "http://localhost:3340", "abc", ""},
      {"http://relay.example#abc", "", std::nullopt,
       "relay http://relay.example has an access key, so it needs an https:// address"},
      {"http://128.0.0.1#abc", "", std::nullopt,
       "relay http://128.0.0.1 has an access key, so it needs an https:// address"},
      {"http://[::2]#abc", "", std::nullopt,
       "relay http://[::2] has an access key, so it needs an https:// address"},
      // A missing key is found on the whole text, before anything else.
      {"https://relay.example#", "", std::nullopt,
       "the access key after # is missing in the relay https://relay.example"},
      {" https://relay.example#abc# ", "", std::nullopt,
       "the access key after # is missing in the relay https://relay.example"},
      {"ftp://relay.example#", "", std::nullopt,
       "the access key after # is missing in the relay ftp://relay.example"},
      // An unreadable URL comes before the key's characters.
      {"ftp://relay.example#a-b", "", std::nullopt,
       "invalid relay URL ftp://relay.example: " + bad_url},
      {"https://relay.example#a-b", "", std::nullopt,
       "the access key of relay https://relay.example may hold only letters and digits"},
      {"https://relay.example#ab#cd", "", std::nullopt,
       "the access key of relay https://relay.example may hold only letters and digits"},
      // The key's characters come before the scheme.
      {"http://relay.example#k\u00e9y", "", std::nullopt,
       "the access key of relay http://relay.example may hold only letters and digits"},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.entry);
    auto config = parse_relay_entry(c.entry);
    // A refused row ends at the `continue`, since the expectations further down read a value that
    // a failed result doesn't have.
    if (!c.error.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().chain_text(), c.error);
      EXPECT_EQ(config.error().kind(), base::ErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(config) << config.error().chain_text();
    EXPECT_EQ(config->url.text(), c.url);
    EXPECT_EQ(config->access_key, c.key);
    // An entry has no way to name a QUIC port, so each accepted one must carry the defaults.
    EXPECT_EQ(config->quic, transport::QuicDiscovery{});
    EXPECT_EQ(config->quic.port, 7842);
  }
}

TEST(RelayEntry, ListKeepsOrderAndFailsWhole) {
  auto configs =
      parse_relay_entries({"https://b.example", "https://a.example#k", "https://b.example"});
  ASSERT_TRUE(configs);
  ASSERT_EQ(configs->size(), 3u);
  EXPECT_EQ((*configs)[0].url.text(), "https://b.example");
  EXPECT_EQ((*configs)[1].access_key, "k");
  EXPECT_EQ((*configs)[2].url.text(), "https://b.example");

  // Only the third entry is bad, yet no configs come back for the first two. The error is the same
  // text the single-entry parser gives.
  auto refused = parse_relay_entries({"https://a.example", "https://b.example", "https://c#"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "the access key after # is missing in the relay https://c");

  // An empty list is a success with no relays, not a failure.
  auto none = parse_relay_entries({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

} // namespace
} // namespace quorvel::mesh
