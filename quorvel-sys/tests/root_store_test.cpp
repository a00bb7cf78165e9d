/*
 * Feeds small hand-written bundles to a `RootStore` and compares the decoded certificate bytes,
 * which here are plain text such as "abc" because the store only undoes the base64. Broken blocks
 * are skipped without an error, while a missing bundle is an error. The same reading is then
 * repeated through a thread pool and an event loop, and at the end the machine's own bundle is
 * read if there is one.
 */
#include "quorvel/sys/root_store.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

base::Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

class RootStoreTest : public ::testing::Test {
protected:
  RootStore store_with(const std::string& text) const {
    const auto path = folder_.path() / "ca-certificates.crt";
    // The stream is a temporary, so the text is flushed and the file closed before the store is
    // made. Each call replaces the same file.
    std::ofstream(path, std::ios::binary) << text;
    return RootStore::at(path);
  }

  base::testing::TempFolder folder_;
};

TEST_F(RootStoreTest, ReadsEveryCertificateBlockOfTheBundleInOrder) {
  // Text around and between the blocks, line breaks inside them, every padding length.
  const auto store = store_with("# comment\n"
                                "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"
                                "between\n"
                                "-----BEGIN CERTIFICATE-----\r\nYW\r\nJjZA==\r\n"
                                "-----END CERTIFICATE-----\r\n"
                                "-----BEGIN CERTIFICATE-----\nYWJjZGU=\n-----END CERTIFICATE-----");
  ASSERT_TRUE(store.is_available());
  auto certificates = store.certificates();
  ASSERT_TRUE(certificates) << certificates.error().chain_text();
  // Lengths 3, 4 and 5 need no, two and one padding characters: "YWJj", "YWJjZA==" (split by a
  // line break above) and "YWJjZGU=".
  EXPECT_EQ(*certificates,
            (std::vector<base::Bytes>{bytes_of("abc"), bytes_of("abcd"), bytes_of("abcde")}));
}

TEST_F(RootStoreTest, LeavesOutBlocksThatAreNotBase64) {
  struct Case {
    std::string name;
    std::string body;
  };
  // In the last case "ZB" carries 12 bits, 011001 000001: the first eight are "d" and the
  // remaining 0001 should be zero, as in "ZA==". In the case before it, a single "Z" carries six
  // bits, too few for a byte.
  const std::vector<Case> cases = {
      {"character outside the alphabet", "YW*j"},
      {"missing padding", "YWJjZA"},
      {"too much padding", "YWJjZGU=="},
      {"data after padding", "YQ==YQ=="},
      {"a lone character in the last group", "YWJjZ"},
      {"non-zero bits left over", "YWJjZB=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = store_with("-----BEGIN CERTIFICATE-----\n" + c.body +
                                  "\n-----END CERTIFICATE-----\n"
                                  "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n");
    auto certificates = store.certificates();
    ASSERT_TRUE(certificates);
    // The good block after the bad one shows that reading goes on past a bad block.
    EXPECT_EQ(*certificates, std::vector<base::Bytes>{bytes_of("abc")});
  }
}

TEST_F(RootStoreTest, UnfinishedBlockIsNoCertificate) {
  // A block without its END line is dropped, and the answer is an empty list, not an error.
  auto certificates = store_with("-----BEGIN CERTIFICATE-----\nYWJj\n").certificates();
  ASSERT_TRUE(certificates);
  EXPECT_TRUE(certificates->empty());
}

TEST_F(RootStoreTest, MissingBundleIsAStoreThatIsNotAvailable) {
  const auto store = RootStore::at(folder_.path() / "nothing-here.crt");
  EXPECT_FALSE(store.is_available());
  auto certificates = store.certificates();
  ASSERT_FALSE(certificates);
  // A missing bundle has to stay distinct from one without certificates, which succeeds with an
  // empty list.
  EXPECT_TRUE(certificates.error().is(base::ErrorKind::Unsupported));
  EXPECT_EQ(certificates.error().message(), ROOT_STORE_NOT_AVAILABLE);
  // A folder in the bundle's place is no store either.
  EXPECT_FALSE(RootStore::at(folder_.path()).is_available());
}

// `read_certificates` on a pool of one thread, driven from an event loop.
base::Result<std::vector<base::Bytes>> read_on_pool(const RootStore& store) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // The answer comes back from the pool, so the loop must not run out of work first.
  auto guard = boost::asio::make_work_guard(io);
  std::optional<base::Result<std::vector<base::Bytes>>> answer;
  // The handler captures locals by reference and the coroutine uses the caller's store. Both hold
  // because `io.run()` below returns only after the handler has released the guard, while this
  // function and the caller's argument still live.
  boost::asio::co_spawn(
      io, read_certificates(pool, store),
      [&](std::exception_ptr, base::Result<std::vector<base::Bytes>> certificates) {
        answer = std::move(certificates);
        guard.reset();
      });
  io.run();
  pool.join();
  EXPECT_TRUE(answer.has_value());
  // If no answer was stored, the caller gets an ordinary error to report instead of an access to
  // an empty optional.
  return answer.value_or(base::Error("no answer"));
}

TEST_F(RootStoreTest, ReadsOnAPoolWhatItReadsInPlace) {
  auto read =
      read_on_pool(store_with("-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, std::vector<base::Bytes>{bytes_of("abc")});

  auto missing = read_on_pool(RootStore::at(folder_.path() / "nothing-here.crt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), ROOT_STORE_NOT_AVAILABLE);
}

TEST(MachineRootStore, ReadsTheSystemBundleWhereItExists) {
  const auto store = RootStore::machine();
  if (!store.is_available()) {
    GTEST_SKIP() << "no compiled certificate bundle on this machine";
  }
  auto certificates = store.certificates();
  ASSERT_TRUE(certificates) << certificates.error().chain_text();
  ASSERT_FALSE(certificates->empty());
  // Every entry starts as a DER SEQUENCE does.
  for (const auto& der : *certificates) {
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(der[0], 0x30);
  }
}

} // namespace
} // namespace quorvel::sys
