/*
 * Tests the files behind the offers directly: the offered networks, the refused ones, the exit
 * offer and its markers. Some tests write raw text to see how it is read, others make changes
 * through the functions and compare what is left on disk. Adding and withdrawing return false when
 * there was nothing to change and keep errors for real failures. Damage is treated differently in
 * the two lists: a bad offers file is an error, a bad refusals file an answer that refuses
 * nothing.
 */
#include "quorvel/agent/offers/offer_files.h"

#include "../file_text.h"
#include "offered_net.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

using testing::net;
using testing::read_text;

class OfferFiles : public ::testing::Test {
protected:
  // Binary mode keeps carriage returns and odd bytes as given. Opening the stream empties the
  // file, so each call replaces the whole text.
  void write(std::string_view name, const std::string& text) {
    std::ofstream(folder_.path() / name, std::ios::binary) << text;
  }
  base::Result<std::vector<proto::Subnet>> offers() {
    return read_network_list_file(folder_.path(), SUBNET_OFFERS_FILE);
  }

  base::testing::TempFolder folder_;
};

TEST_F(OfferFiles, ReadsTheNetworksOfAListOnceEachInFileOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<proto::Subnet> want;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"the header alone", std::string(SUBNET_OFFERS_HEADER), {}},
      {"blanks and a comment around a network", "  10.1.0.0/16\t# office\n", {net("10.1.0.0/16")}},
      {"carriage returns, no final line feed, empty lines",
       "# header\r\n10.1.0.0/16\r\n\r\nfd00::/64",
       {net("10.1.0.0/16"), net("fd00::/64")}},
      {"equal networks once",
       "10.0.0.5\n192.168.1.0/24\n10.0.0.5/32\n",
       {net("10.0.0.5"), net("192.168.1.0/24")}},
      {"lengths differ", "10.0.0.0/8\n10.0.0.0/16\n", {net("10.0.0.0/8"), net("10.0.0.0/16")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder; a case without text would otherwise read the file of the case
    // before it.
    fs::remove(folder_.path() / SUBNET_OFFERS_FILE);
    if (c.text) {
      write(SUBNET_OFFERS_FILE, *c.text);
    }
    auto read = offers();
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, c.want);
  }
}

TEST_F(OfferFiles, ABadLineOrTextThatIsNotUtf8SpoilsTheWholeFile) {
  const std::string path = (folder_.path() / SUBNET_OFFERS_FILE).string();
  // The first line is valid, yet it is not returned: one bad line fails the whole read.
  write(SUBNET_OFFERS_FILE, "10.1.0.0/16\nnot a network\n");
  auto bad_line = offers();
  ASSERT_FALSE(bad_line);
  EXPECT_EQ(bad_line.error().chain().front(), "in " + path);
  // The byte e9 opens a three-byte sequence in UTF-8, and a line feed cannot continue it. It
  // stands in a comment and still fails the read, under "reading" and not "in" as for a bad line.
  write(SUBNET_OFFERS_FILE, "10.1.0.0/16 # caf\xe9\n");
  auto not_text = offers();
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().chain().front(), "reading " + path);
}

TEST_F(OfferFiles, AddingAndWithdrawingKeepTheFileWholeAndItsHeader) {
  EXPECT_EQ(add_subnet_offer(folder_.path(), net("192.168.1.5")).value(), true);
  EXPECT_EQ(add_subnet_offer(folder_.path(), net("10.1.0.0/16")).value(), true);
  EXPECT_EQ(add_subnet_offer(folder_.path(), net("192.168.1.5/32")).value(), false);
  const fs::path file = folder_.path() / SUBNET_OFFERS_FILE;
  // A single host is written as its address alone.
  EXPECT_EQ(read_text(file), std::string("# Networks that Quorvel may make reachable through this "
                                         "machine, if an admin approves them.\n") +
                                 "192.168.1.5\n10.1.0.0/16\n");
  EXPECT_FALSE(fs::exists(folder_.path() / "subnet_offers.new"));

  // A network that is not listed gives false here; the withdraw command turns that into its error.
  EXPECT_EQ(withdraw_subnet_offer(folder_.path(), net("10.9.0.0/16")).value(), false);
  EXPECT_EQ(withdraw_subnet_offer(folder_.path(), net("192.168.1.5")).value(), true);
  EXPECT_EQ(read_text(file), std::string("# Networks that Quorvel may make reachable through this "
                                         "machine, if an admin approves them.\n") +
                                 "10.1.0.0/16\n");

  // A reserved network is refused before the file is read.
  write(SUBNET_OFFERS_FILE, "not a network\n");
  // The file now holds a bad line, so reading it first would have produced a different error from
  // the one expected below.
  auto reserved = add_subnet_offer(folder_.path(), net("127.0.0.0/8"));
  ASSERT_FALSE(reserved);
  EXPECT_NE(reserved.error().message().find("127.0.0.0/8 cannot be offered: "), std::string::npos);
}

TEST_F(OfferFiles, AMachineOffersAtMostThirtyTwoNetworks) {
  std::string text;
  for (int i = 0; i < 32; ++i) {
    text += "10." + std::to_string(i) + ".0.0/16\n";
  }
  write(SUBNET_OFFERS_FILE, text);
  // A listed network gives false even in a full list; only a new one, the 33rd, meets the limit.
  EXPECT_EQ(add_subnet_offer(folder_.path(), net("10.5.0.0/16")).value(), false);
  auto more = add_subnet_offer(folder_.path(), net("10.99.0.0/16"));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "a machine can offer at most 32 networks");
  // The refused addition leaves the file as it was, without even adding a header.
  EXPECT_EQ(read_text(folder_.path() / SUBNET_OFFERS_FILE), text);
}

TEST_F(OfferFiles, RefusalsTellAnAnswerFromNoAnswer) {
  // No file means no answer yet, which callers must keep apart from an empty list, an answer that
  // refuses nothing.
  EXPECT_EQ(read_subnet_refused(folder_.path()), std::nullopt);
  write(SUBNET_REFUSED_FILE, std::string("# An admin said no to these.\n") + "10.1.0.0/16\n");
  EXPECT_EQ(read_subnet_refused(folder_.path()),
            std::optional(std::vector<proto::Subnet>{net("10.1.0.0/16")}));
  // Damaged: answered, nothing refused.
  write(SUBNET_REFUSED_FILE, "garbage\n");
  EXPECT_EQ(read_subnet_refused(folder_.path()), std::optional(std::vector<proto::Subnet>{}));
  remove_subnet_refused_file(folder_.path());
  // The second call finds no file and must do no harm.
  remove_subnet_refused_file(folder_.path());
  EXPECT_EQ(read_subnet_refused(folder_.path()), std::nullopt);
}

TEST_F(OfferFiles, TheExitOfferIsARegularFileMadeAndRemovedOnce) {
  EXPECT_EQ(withdraw_exit_offer(folder_.path()).value(), false);
  EXPECT_EQ(offer_exit(folder_.path()).value(), true);
  EXPECT_EQ(offer_exit(folder_.path()).value(), false);
  EXPECT_TRUE(exit_offer_exists(folder_.path()));
  EXPECT_EQ(read_text(folder_.path() / EXIT_OFFER_FILE), EXIT_OFFER_TEXT);
  EXPECT_EQ(EXIT_OFFER_TEXT.size(), 212u);
  EXPECT_EQ(withdraw_exit_offer(folder_.path()).value(), true);
  EXPECT_FALSE(exit_offer_exists(folder_.path()));

  // The name alone is no offer: a directory does not count, nor does the symlink below, although
  // it leads to a regular file. The directory has to go first, since a link cannot be made under a
  // taken name.
  fs::create_directory(folder_.path() / EXIT_OFFER_FILE);
  EXPECT_FALSE(exit_offer_exists(folder_.path()));
  fs::remove(folder_.path() / EXIT_OFFER_FILE);
  write("elsewhere", "x");
  fs::create_symlink(folder_.path() / "elsewhere", folder_.path() / EXIT_OFFER_FILE);
  EXPECT_FALSE(exit_offer_exists(folder_.path()));

  write(EXIT_KNOWN_FILE, "");
  write(EXIT_REFUSED_FILE, "");
  remove_exit_marker_files(folder_.path());
  EXPECT_FALSE(fs::exists(folder_.path() / EXIT_KNOWN_FILE));
  EXPECT_FALSE(fs::exists(folder_.path() / EXIT_REFUSED_FILE));
}

} // namespace
} // namespace quorvel::agent
