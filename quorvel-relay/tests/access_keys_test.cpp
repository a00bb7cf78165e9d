/*
 * Tests the access key file, the decision whether a request may use the relay, and the links that
 * carry a key. The file tests work in temporary folders and go through load_access_keys: making a
 * missing file, parsing, refusing bad content and reporting paths that cannot be used. The
 * KeyAccess tests pass header values and a request target to key_access_check. Tables of cases
 * share one test body, and SCOPED_TRACE names the case that failed.
 */
#include "quorvel/relay/access_keys.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/sys/state_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::relay {
namespace {

constexpr std::string_view KEY_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// KEY_B and KEY_C contain lower-case letters, which a generated key does not. The loader has to
// take such keys from a file all the same.
constexpr std::string_view KEY_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view KEY_C = "Ccccccccccccccccccccc1";

// The file type bits are masked off, so folders and files both compare with a plain octal mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// A failed ASSERT here leaves only this helper; the calling test is marked as failed but runs on.
void write(const std::filesystem::path& path, std::string_view text) {
  ASSERT_TRUE(sys::create_and_write_file(path, base::as_bytes(text), sys::FileSecrecy::Secret));
}

// 52 characters is what unpadded base32 needs for 32 bytes: 256 bits at 5 per character, rounded
// up. The alphabet has no 0, 1, 8 or 9.
bool is_base32_key(std::string_view key) {
  return key.size() == 52 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
         });
}

TEST(AccessKeys, MissingFileAndFolderAreMadeWithOneFreshKey) {
  base::testing::TempFolder temp;
  // Two levels are missing below the temporary folder, so the parents have to be made as well.
  std::filesystem::path state = temp.path() / "Quorvel" / "relay";
  std::filesystem::path file = state / ACCESS_KEYS_FILE;

  auto keys = load_access_keys(file);
  ASSERT_TRUE(keys) << keys.error().chain_text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_TRUE(is_base32_key(keys->front())) << keys->front();
  // The file holds the key and a newline, nothing else.
  EXPECT_EQ(base::as_text(sys::read_file(file).value()), keys->front() + "\n");
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // With a key, the link gains a slash between the host and the "#".
  EXPECT_EQ(relay_link("https://relay.example", *keys), "https://relay.example/#" + keys->front());

  // The next start reads the same key back.
  auto again = load_access_keys(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *keys);
}

TEST(AccessKeys, FreshKeysDiffer) {
  std::string first = new_access_key();
  EXPECT_TRUE(is_base32_key(first));
  EXPECT_NE(first, new_access_key());
}

TEST(AccessKeys, FileIsReadLineByLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // The comment case ends without a newline, so a key on an unfinished last line has to be found
  // too. KEY_A behind a "#" in the same text shows that a key can be switched off by commenting it
  // out.
  const std::vector<Case> cases = {
      {"one key", std::string(KEY_A) + "\n", {std::string(KEY_A)}},
      {"spaces around and CRLF", "   " + std::string(KEY_B) + " \t\r\n", {std::string(KEY_B)}},
      {"comments and blank lines",
       "# the relay's keys\n\n#" + std::string(KEY_A) + "\n  # also a comment\n" +
           std::string(KEY_C),
       {std::string(KEY_C)}},
      {"several in file order, duplicates kept",
       std::string(KEY_B) + "\n" + std::string(KEY_A) + "\r\n" + std::string(KEY_B) + "\n",
       {std::string(KEY_B), std::string(KEY_A), std::string(KEY_B)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder temp;
    std::filesystem::path file = temp.path() / ACCESS_KEYS_FILE;
    write(file, c.text);
    auto keys = load_access_keys(file);
    ASSERT_TRUE(keys) << keys.error().chain_text();
    EXPECT_EQ(*keys, c.want);
  }
}

TEST(AccessKeys, BadFilesAreRefusedWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string want; // with {} for the path
  };
  const std::string no_key(NO_KEY_IN_FILE);
  const std::string bad_key(BAD_KEYS_IN_FILE);
  // The 19-character case starts with a good key: one bad line has to refuse the file, instead of
  // loading the lines that are fine.
  const std::vector<Case> cases = {
      {"empty", "", no_key},
      {"only comments and blanks", "\n  \n# a comment\r\n#\n", no_key},
      {"19 characters", std::string(KEY_A) + "\n" + std::string(19, 'x') + "\n", bad_key},
      {"a hyphen", "abcdefghijklmno-pqrstuvwxyz01234\n", bad_key},
      {"a space inside", "abcdefghijklmno pqrstuvwxyz01234\n", bad_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempFolder temp;
    std::filesystem::path file = temp.path() / ACCESS_KEYS_FILE;
    write(file, c.text);
    auto keys = load_access_keys(file);
    ASSERT_FALSE(keys);
    // fmt::runtime is needed as the format text is picked at run time. Comparing the whole chain
    // also shows that no further layer is wrapped around the message.
    EXPECT_EQ(keys.error().chain_text(), fmt::format(fmt::runtime(c.want), file.string()));
  }
}

TEST(AccessKeys, UnreadableFilesAreNotReplaced) {
  base::testing::TempFolder temp;
  // A folder under the key file's name exists but cannot be read as a file. It must give an error,
  // not count as missing and lead to a fresh key.
  std::filesystem::path folder_named_so = temp.path() / "a" / ACCESS_KEYS_FILE;
  std::filesystem::create_directories(folder_named_so);
  auto keys = load_access_keys(folder_named_so);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "reading " + folder_named_so.string());

  std::filesystem::path latin1 = temp.path() / ACCESS_KEYS_FILE;
  // The byte E9 followed by a space is not valid UTF-8, so this file opens but its content is no
  // text.
  write(latin1, "caf\xe9 and more letters here\n");
  keys = load_access_keys(latin1);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "reading " + latin1.string());
}

// A plain file sits where the state folder belongs. The error has to name that path, not the key
// file below it.
TEST(AccessKeys, FolderThatCannotBeMadeIsNamed) {
  base::testing::TempFolder temp;
  std::filesystem::path blocker = temp.path() / "state";
  write(blocker, "a file where the folder should be");
  auto keys = load_access_keys(blocker / ACCESS_KEYS_FILE);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "creating " + blocker.string());
}

// The request is made of views, so the strings behind them have to outlive the call. The tests
// therefore keep composed values in named variables.
AccessAnswer check(const KeyAccess& access, std::vector<std::string_view> authorization,
                   std::string_view target = "/relay") {
  return key_access_check(access, {std::move(authorization), target});
}

TEST(KeyAccess, AdmitsDevicesPresentingAnyOfTheKeys) {
  KeyAccess access({std::string(KEY_A), std::string(KEY_B), std::string(KEY_C)});
  const std::string bearer_c = "Bearer " + std::string(KEY_C);
  const std::string lower = "bearer " + std::string(KEY_B);
  const std::string mixed = "BeArEr " + std::string(KEY_A);
  const std::string token_b = "/relay?x=1&token=" + std::string(KEY_B);
  const std::string basic = "Basic " + std::string(KEY_A);
  const std::string two_spaces = "Bearer  " + std::string(KEY_A);
  // KEY_A without its first character is the same letter repeated, one shorter. A comparison that
  // stopped at the shorter length would let it in.
  const std::string wrong = "Bearer " + std::string(KEY_A).substr(1);
  const std::string token_a = "/relay?token=" + std::string(KEY_A);
  const std::string second_token = "/relay?token&token=" + std::string(KEY_A);
  const std::string bad_byte = "Bearer " + std::string(KEY_A) + "\x01";
  const std::string tab = "Bearer\t" + std::string(KEY_A);

  struct Case {
    const char* name;
    std::vector<std::string_view> authorization;
    std::string_view target;
    bool allowed;
  };
  // A value with another scheme, or with no space after the scheme, is passed over and the search
  // goes on; the tab case is admitted by the `bearer_c` behind it. A Bearer value settles the
  // matter, so a wrong one is refused despite a good token. Of two spaces only the first is cut,
  // leaving a key that begins with a space. After the control byte neither the next header nor the
  // token helps.
  const std::vector<Case> cases = {
      {"third key as bearer", {bearer_c}, "/relay", true},
      {"scheme in lower case", {lower}, "/relay", true},
      {"scheme in mixed case", {mixed}, "/relay", true},
      {"token parameter", {}, token_b, true},
      {"basic scheme falls back to the token", {basic}, token_b, true},
      {"a value without space is passed over", {"Bearer", bearer_c}, "/relay", true},
      {"two spaces make the key start with one", {two_spaces}, "/relay", false},
      {"wrong key", {wrong}, "/relay", false},
      {"the header is judged before the token", {wrong}, token_a, false},
      {"only the first token parameter counts", {}, second_token, false},
      {"no key at all", {}, "/relay", false},
      {"basic alone", {basic}, "/relay", false},
      {"a control character ends the search", {bad_byte, bearer_c}, token_a, false},
      {"a tab is visible enough", {tab, bearer_c}, "/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessAnswer answer = check(access, c.authorization, c.target);
    EXPECT_EQ(answer.allowed, c.allowed);
    // Each refusal in the table gives the same reason, so the answer does not tell a wrong key
    // from a missing one.
    if (!c.allowed) {
      EXPECT_EQ(answer.reason, ACCESS_KEY_NEEDED);
    }
  }
}

TEST(KeyAccess, TokenIsFormDecoded) {
  KeyAccess access({"abc def ghi jkl mno pqr"});
  // Not a valid file key, but it shows that "+" and "%20" both read as a space.
  EXPECT_TRUE(check(access, {}, "/relay?token=abc+def%20ghi+jkl+mno+pqr").allowed);
  EXPECT_FALSE(check(access, {}, "not a target ?token=abc").allowed);
}

// The formatted form gives only the number of keys, so a KeyAccess that ends up in a log line does
// not reveal them.
TEST(KeyAccess, DebugFormNamesNoKey) {
  KeyAccess access({std::string(KEY_A), std::string(KEY_B)});
  EXPECT_EQ(fmt::format("{}", access), "KeyAccess(2 keys)");
}

TEST(RelayLink, OpenRelaysAreTheirAddressAndLinksSplitAtTheFirstHash) {
  // Without keys the address comes back unchanged, with no slash added.
  EXPECT_EQ(relay_link("http://localhost:3340", {}), "http://localhost:3340");

  struct Case {
    const char* link;
    const char* address;
    const char* key;
  };
  // In the first case the outer whitespace goes, and the split at the first "#" leaves the second
  // one inside the key. A lone "#" at the end gives an empty key, just like a link without any.
  const Case cases[] = {
      {"  https://relay.example/#KEY123#more \n", "https://relay.example/", "KEY123#more"},
      {"https://relay.example", "https://relay.example", ""},
      {"https://relay.example/#", "https://relay.example/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    RelayLinkParts parts = split_relay_link(c.link);
    EXPECT_EQ(parts.address, c.address);
    EXPECT_EQ(parts.key, c.key);
  }
}

} // namespace
} // namespace quorvel::relay
