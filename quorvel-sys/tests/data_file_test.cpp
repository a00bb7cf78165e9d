#include "quorvel/sys/data_file.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <vector>

namespace quorvel::sys {
namespace {

using base::testing::TempFolder;

// A reader that takes what is in memory at once and reads the rest, as a download does: the
// two kinds of read share the position, so the file comes out whole and in order, and both end
// with 0 at its end.
TEST(DataFile, CachedAndPlainReadsShareThePosition) {
  TempFolder folder;
  const std::filesystem::path path = folder.path() / "installer";
  std::vector<std::uint8_t> bytes(300'001);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 257);
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  base::Result<DataFile> file = DataFile::open_for_reading(path);
  ASSERT_TRUE(file) << file.error().chain_text();
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(65536);
  // Turn about: a cached read (a plain one where the bytes are not in memory), a plain read.
  for (bool cached_turn = true;; cached_turn = !cached_turn) {
    std::optional<std::size_t> count;
    if (cached_turn) {
      base::Result<std::optional<std::size_t>> cached = file->read_cached(buffer);
      ASSERT_TRUE(cached) << cached.error().chain_text();
      count = *cached;
    }
    if (!count) {
      base::Result<std::size_t> read = file->read(buffer);
      ASSERT_TRUE(read) << read.error().chain_text();
      count = *read;
    }
    if (*count == 0) {
      break;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
  EXPECT_EQ(got, bytes);
  base::Result<std::optional<std::size_t>> at_end = file->read_cached(buffer);
  ASSERT_TRUE(at_end);
  EXPECT_TRUE(!*at_end || **at_end == 0);
}

} // namespace
} // namespace quorvel::sys
