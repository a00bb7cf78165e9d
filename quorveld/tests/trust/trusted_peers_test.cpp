/*
 * Checks how a trusted peer list is parsed from text, read from a folder and changed by adding an
 * id. The parser tests feed strings straight in, while the file tests put raw bytes on disk with
 * one helper and read them back with another, so a rewrite shows byte by byte. Ids come fresh from
 * new_id, so expected texts are built from the ids at run time. Errors are checked in layers: the
 * outer message names the path, the inner one the line.
 */
#include "quorvel/agent/trust/trusted_peers.h"

#include "../new_id.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quorvel::agent {
namespace {

using base::testing::outcome_of;

using testing::new_id;

std::string upper_case(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return std::toupper(c); });
  return text;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return std::tolower(c); });
  return text;
}

// Binary mode keeps line endings as they are on disk, so comparisons are exact. A file that can't
// be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but runs
// on.
void write_plain_file(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(sys::create_and_write_file(path, base::as_bytes(text), sys::FileSecrecy::Plain));
}

TEST(TrustedPeersText, ReadsIdsBesideCommentsAndBlankLines) {
  const crypto::EndpointId a = new_id();
  const crypto::EndpointId b = new_id();
  const std::string base32 = base::to_base32(base::ByteView(b.bytes()));
  struct Case {
    const char* name;
    std::string text;
    TrustedPeers want;
  };
  // Order and repeats don't matter to the result: the last text holds b twice and then a, yet
  // equals {a, b}. Two texts also end without a newline, so the last line must count without one.
  const Case cases[] = {
      {"header only", "# Endpoint IDs allowed to call this Quorvel agent.\n", {}},
      {"comments and blank lines", "# one\n\n   \n#" + a.to_string() + "\n", {}},
      {"id between blanks before a comment", "  " + a.to_string() + "  # laptop\r\n", {a}},
      {"same id twice", a.to_string() + "\n" + a.to_string(), {a}},
      {"base32 in either case",
       upper_case(base32) + "\n" + lower(base32) + "\n" + a.to_string(),
       {a, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of(parse_trusted_peers_text(c.text)), c.want);
  }
}

TEST(TrustedPeersText, NamesTheLineOfABadIdCountingEveryLine) {
  const crypto::EndpointId a = new_id();
  const std::string text = std::string("# Endpoint IDs allowed to call this Quorvel agent.\n") +
                           a.to_string() + "\n# note\n" + upper_case(a.to_string()) + "\n";
  auto peers = parse_trusted_peers_text(text);
  ASSERT_FALSE(peers);
  EXPECT_TRUE(peers.error().message().starts_with("line 4: invalid endpoint id: "))
      << peers.error().message();
}

TEST(TrustedPeersFile, MissingFileIsEmptyAndADamagedOneNamesItsPath) {
  base::testing::TempFolder folder;
  EXPECT_EQ(outcome_of(read_trusted_peers_file(folder.path() / "none")), TrustedPeers{});

  write_plain_file(folder.path() / TRUSTED_PEERS_FILE, "not an id\n");
  auto damaged = read_trusted_peers_file(folder.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "parsing " + (folder.path() / TRUSTED_PEERS_FILE).string());
  EXPECT_TRUE(damaged.error().chain()[1].starts_with("line 1: invalid endpoint id: "));
  // A damaged file is never overwritten.
  EXPECT_FALSE(add_trusted_peer(folder.path(), new_id()));
  EXPECT_EQ(file_text(folder.path() / TRUSTED_PEERS_FILE), "not an id\n");

  // These bytes can't occur in UTF-8, so the failure belongs to reading, before any line is
  // parsed, and the message starts differently from the one above.
  write_plain_file(folder.path() / TRUSTED_PEERS_FILE, "\xff\xfe\n");
  auto not_utf8 = read_trusted_peers_file(folder.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "reading " + (folder.path() / TRUSTED_PEERS_FILE).string());
}

TEST(TrustedPeersFile, AddingRewritesSortedOnlyWhenTheIdIsNew) {
  base::testing::TempFolder scratch;
  // Neither folder exists yet, so the first add has to create both.
  const std::filesystem::path folder = scratch.path() / "new" / "agent";
  crypto::EndpointId a = new_id();
  crypto::EndpointId b = new_id();
  // Ordering the ids lets the test add the larger one first; appending instead of sorting would
  // then put a after b and fail the last text check.
  if (b < a) {
    std::swap(a, b);
  }

  EXPECT_EQ(outcome_of(add_trusted_peer(folder, b)), true);
  EXPECT_EQ(file_text(folder / TRUSTED_PEERS_FILE),
            std::string("# Endpoint IDs allowed to call this Quorvel agent.\n") + b.to_string() +
                "\n");

  const std::string hand_edited = "# mine\n" + b.to_string() + "  # desk\n";
  write_plain_file(folder / TRUSTED_PEERS_FILE, hand_edited);
  // False means the id was already listed. The file must stay untouched, or the hand-written
  // comments would be lost.
  EXPECT_EQ(outcome_of(add_trusted_peer(folder, b)), false);
  EXPECT_EQ(file_text(folder / TRUSTED_PEERS_FILE), hand_edited);

  // A new id rewrites the whole file, so "# mine" and "# desk" give way to the standard header.
  EXPECT_EQ(outcome_of(add_trusted_peer(folder, a)), true);
  EXPECT_EQ(file_text(folder / TRUSTED_PEERS_FILE),
            std::string("# Endpoint IDs allowed to call this Quorvel agent.\n") + a.to_string() +
                "\n" + b.to_string() + "\n");
  EXPECT_EQ(outcome_of(read_trusted_peers_file(folder)), (TrustedPeers{a, b}));
}

} // namespace
} // namespace quorvel::agent
