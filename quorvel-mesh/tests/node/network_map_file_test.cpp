/*
 * Checks that a stored network map is handed back only to the network whose id stands in front of
 * it. The test builds the file by hand, the id's bytes followed by the encoded record, and reads
 * it with the right id, another id, a cut-off id and a damaged record. The steps share one
 * temporary folder, so their order matters.
 */
#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;

// A record that stands in for the network map.
struct SavedMap {
  std::string name;
  std::uint32_t size = 0;
  friend bool operator==(const SavedMap&, const SavedMap&) = default;
};

void write_bytes(const fs::path& path, const base::Bytes& bytes) {
  ASSERT_TRUE(sys::create_and_write_file(path, bytes, sys::FileSecrecy::Plain));
}

TEST(NetworkMapFile, IsReadOnlyForTheNetworkItWasSavedFor) {
  base::testing::TempFolder folder;
  const fs::path file = folder.path() / NETWORK_MAP_FILE;
  NetworkId network{};
  network.fill(7);
  NetworkId other{};
  other.fill(8);
  const SavedMap map{"home", 42};

  EXPECT_EQ(read_network_map_file<SavedMap>(folder.path(), network), std::nullopt);
  // Removal with no file present has to pass quietly, so it runs before the first write.
  remove_network_map_file(folder.path());

  base::Bytes saved(network.begin(), network.end());
  const base::Bytes record = proto::encode(map).value();
  saved.insert(saved.end(), record.begin(), record.end());
  write_bytes(file, saved);
  EXPECT_EQ(read_network_map_file<SavedMap>(folder.path(), network), map);
  EXPECT_EQ(read_network_map_file<SavedMap>(folder.path(), other), std::nullopt);

  write_bytes(file, base::Bytes(network.begin(), network.begin() + 31));
  EXPECT_EQ(read_network_map_file<SavedMap>(folder.path(), network), std::nullopt);

  // The id is whole and matches, so the empty result must come from the record: a lone 0xff does
  // not decode.
  base::Bytes damaged(network.begin(), network.end());
  damaged.push_back(0xff);
  write_bytes(file, damaged);
  EXPECT_EQ(read_network_map_file<SavedMap>(folder.path(), network), std::nullopt);

  remove_network_map_file(folder.path());
  EXPECT_FALSE(fs::exists(file));
}

} // namespace
} // namespace quorvel::mesh
