/*
 * Checks a text file of grants, which pairs each endpoint id with permission bits and, when there
 * is one, an expiry. Writer and parser are tested on strings first, then through save, read and
 * remove in a temporary folder. Ids are made anew in each test, so the expected text is built from
 * them at run time. Permissions and expiries live in two maps, and the permissions decide which
 * ids get a line. Input that cannot be read ends in no grant.
 */
#include "quorvel/agent/control_link/control_peers_file.h"

#include "../new_id.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::agent {
namespace {

using testing::new_id;

// Works character by character in the current C locale, which suits the plain ASCII of hexadecimal
// and base32 ids given to it here.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return std::toupper(c); });
  return text;
}

TEST(ControlPeersFile, WritesOneSortedLinePerGrantWithPermissionWordsAndExpiry) {
  crypto::EndpointId a = new_id();
  crypto::EndpointId b = new_id();
  crypto::EndpointId c = new_id();
  crypto::EndpointId d = new_id();
  crypto::EndpointId orphan = new_id();
  // The bits are exec 0x01, shell 0x02, read 0x04 and write 0x08, so 0x0e becomes
  // "shell,read,write". 127 has its own word, "all". 0x80 lies outside those seven bits and has no
  // word, so it is written as "none".
  const PeerPermissionMap permissions{{a, 127}, {b, 0x07}, {c, 0x80}, {d, 0x0e}};
  // The orphan has an expiry but no permissions, and must not get a line.
  const PeerExpiryMap expiries{{d, 1'700'000'000'000}, {orphan, 5}};

  std::vector<std::pair<crypto::EndpointId, std::string>> want{
      {a, a.to_string() + " all\n"},
      {b, b.to_string() + " exec,shell,read\n"},
      {c, c.to_string() + " none\n"},
      {d, d.to_string() + " shell,read,write 1700000000000\n"},
  };
  // The ids differ on every run, so the expected lines are put in id order here instead of being
  // listed in a fixed one.
  std::ranges::sort(want, {}, [](const auto& entry) { return entry.first; });
  std::string text;
  for (const auto& entry : want) {
    text += entry.second;
  }
  EXPECT_EQ(control_peers_text(permissions, expiries), text);
  EXPECT_EQ(control_peers_text({}, expiries), "");
}

// An empty `bits` in a case means that the line must be refused as a whole. Leniency covers
// spacing, a plus sign, words after the expiry and the case of base32; hexadecimal must be lower
// case. 18446744073709551616 is 2^64, one more than the expiry can hold, and is refused rather
// than wrapped or capped.
TEST(ControlPeersFile, ReadsLinesLenientlyButNeverGrantsMoreThanWritten) {
  const crypto::EndpointId id = new_id();
  const std::string hex = id.to_string();
  const std::string base32 = base::to_base32(id.view());
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::uint8_t> bits;
    std::optional<std::uint64_t> expiry;
  };
  const Case cases[] = {
      {"names and an expiry", hex + " exec,shell,read 17", 0x07, 17},
      {"none with an expiry", hex + " none 5", 0, 5},
      {"a star", hex + " *", 127, std::nullopt},
      {"a plus before the expiry", hex + " all +17", 127, 17},
      {"base32 in lower case", base32 + " read", 0x04, std::nullopt},
      {"base32 in upper case", upper(base32) + " read", 0x04, std::nullopt},
      {"tabs and a carriage return", "\t" + hex + "\t write \t9 extra\r", 0x08, 9},
      {"upper-case hexadecimal", upper(hex) + " all", std::nullopt, std::nullopt},
      {"not a key", std::string(64, '0') + " all", std::nullopt, std::nullopt},
      {"an unknown permission", hex + " exec,fly", std::nullopt, std::nullopt},
      // A line cut short or damaged grants nothing, rather than everything or forever.
      {"no permissions word", hex, std::nullopt, std::nullopt},
      {"a negative expiry", hex + " all -17", std::nullopt, std::nullopt},
      {"a sign alone", hex + " all +", std::nullopt, std::nullopt},
      {"an expiry past 64 bits", hex + " all 18446744073709551616", std::nullopt, std::nullopt},
      {"an expiry with letters", hex + " all 12ab", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ControlPeers peers = parse_control_peers_text(c.line);
    // A refused line must leave nothing in either map, not even an expiry without its permissions.
    if (!c.bits) {
      EXPECT_TRUE(peers.permissions.empty());
      EXPECT_TRUE(peers.expiries.empty());
      continue;
    }
    // Comparing the whole map also shows that no second id came out of the line.
    EXPECT_EQ(peers.permissions, (PeerPermissionMap{{id, *c.bits}}));
    if (c.expiry) {
      EXPECT_EQ(peers.expiries, (PeerExpiryMap{{id, *c.expiry}}));
    } else {
      EXPECT_TRUE(peers.expiries.empty());
    }
  }
}

// The first line gives the id 127 and expiry 40, the last one only "read". The result is 0x04, so
// permissions are replaced and not merged, while 40 stays because the later line names no expiry.
// The blank line and the missing final newline do no harm.
TEST(ControlPeersFile, LaterLineReplacesPermissionsAndKeepsAnEarlierExpiry) {
  const crypto::EndpointId id = new_id();
  const crypto::EndpointId other = new_id();
  const std::string text =
      id.to_string() + " all 40\n\n" + other.to_string() + " exec\n" + id.to_string() + " read";
  const ControlPeers peers = parse_control_peers_text(text);
  EXPECT_EQ(peers.permissions, (PeerPermissionMap{{id, 0x04}, {other, 0x01}}));
  EXPECT_EQ(peers.expiries, (PeerExpiryMap{{id, 40}}));
}

TEST(ControlPeersFile, SavedFileReadsBackAndEmptyMapsLeaveAnEmptyFile) {
  base::testing::TempFolder folder;
  const crypto::EndpointId a = new_id();
  const crypto::EndpointId b = new_id();
  // Zero permissions are still an entry: b must come back with 0 and its expiry 99, not vanish.
  const PeerPermissionMap permissions{{a, 0x13}, {b, 0}};
  const PeerExpiryMap expiries{{b, 99}};
  ASSERT_TRUE(save_control_peers_file(folder.path(), permissions, expiries));
  EXPECT_EQ(read_control_peers_file(folder.path()), (ControlPeers{permissions, expiries}));

  // Saving empty maps overwrites the earlier grants with a file of zero bytes; the file is not
  // deleted, and it reads back as no grants.
  ASSERT_TRUE(save_control_peers_file(folder.path(), {}, {}));
  const std::filesystem::path path = folder.path() / CONTROL_PEERS_FILE_NAME;
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(read_control_peers_file(folder.path()), ControlPeers{});

  remove_control_peers_file(folder.path());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing a file that is already gone must pass quietly.
  remove_control_peers_file(folder.path());
}

TEST(ControlPeersFile, FileThatIsNotUtf8ReadsAsNoGrants) {
  base::testing::TempFolder folder;
  const crypto::EndpointId a = new_id();
  // The bytes 0xff and 0xfe never occur in UTF-8. The first line is valid by itself, yet its grant
  // is dropped too, since the file is judged as a whole.
  std::string text = a.to_string() + " all\n\xff\xfe\n";
  ASSERT_TRUE(sys::write_state_file(folder.path() / CONTROL_PEERS_FILE_NAME, base::as_bytes(text),
                                    sys::FileSecrecy::Plain));
  EXPECT_EQ(read_control_peers_file(folder.path()), ControlPeers{});
}

TEST(ControlPeersFile, SaveIntoAMissingFolderFailsNamingTheFile) {
  base::testing::TempFolder folder;
  // The folder "gone" was never created, and saving does not create it.
  auto saved = save_control_peers_file(folder.path() / "gone", {}, {});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().chain_text().find("control_peers"), std::string::npos);
}

} // namespace
} // namespace quorvel::agent
