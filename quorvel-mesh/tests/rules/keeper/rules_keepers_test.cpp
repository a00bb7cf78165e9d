#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../../rules_fixture.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::id_of;

proto::Bytes32 filled_digest(std::uint8_t byte) {
  proto::Bytes32 digest{};
  digest.fill(byte);
  return digest;
}

// Gives `keeper` rules whose post-quantum section records `keys`; without a section when
// `keys` is absent.
void give_rules(RulesKeeper& keeper, std::optional<std::vector<proto::KeyDigest>> keys) {
  auto known = std::make_shared<Known>();
  if (keys) {
    known->document.pq = PostQuantum{*keys, std::nullopt, false};
  }
  keeper.change_state([&](KeeperState& state) { state.known = known; });
}

class RulesKeepersTest : public ::testing::Test {
protected:
  boost::asio::thread_pool files_{1};
  RulesKeepers keepers_;
  const proto::EndpointId own_ = id_of(1);
  const proto::EndpointId peer_ = id_of(2);
};

TEST_F(RulesKeepersTest, OneKeeperPerDeviceAndNetwork) {
  auto first = keepers_.open(own_, id_of(0xc1), files_);
  EXPECT_EQ(keepers_.open(own_, id_of(0xc1), files_), first);
  EXPECT_NE(keepers_.open(own_, id_of(0xc2), files_), first);
  EXPECT_NE(keepers_.open(peer_, id_of(0xc1), files_), first);
  EXPECT_EQ(first->device(), own_);
  EXPECT_EQ(first->control(), id_of(0xc1));
}

TEST_F(RulesKeepersTest, FindingGivesOnlyAKeeperThatWasOpened) {
  EXPECT_EQ(keepers_.find(own_, id_of(0xc1)), nullptr);
  // Looking did not make one: a later open still makes the first.
  EXPECT_EQ(keepers_.find(own_, id_of(0xc1)), nullptr);
  auto opened = keepers_.open(own_, id_of(0xc1), files_);
  EXPECT_EQ(keepers_.find(own_, id_of(0xc1)), opened);
  EXPECT_EQ(keepers_.find(own_, id_of(0xc2)), nullptr);
  EXPECT_EQ(keepers_.find(peer_, id_of(0xc1)), nullptr);
}

TEST_F(RulesKeepersTest, TheFirstOwnKeeperWhoseRulesRecordThePeerAnswers) {
  EXPECT_EQ(keepers_.recorded_pq_key_digest(own_, peer_), std::nullopt) << "no keepers";

  // Another device's rules, and own keepers without rules or without the peer, say nothing.
  give_rules(*keepers_.open(id_of(9), id_of(0xc0), files_), {{{peer_, filled_digest(0x99)}}});
  keepers_.open(own_, id_of(0xc1), files_);
  give_rules(*keepers_.open(own_, id_of(0xc2), files_), std::nullopt);
  give_rules(*keepers_.open(own_, id_of(0xc3), files_), {{{id_of(3), filled_digest(0x33)}}});
  EXPECT_EQ(keepers_.recorded_pq_key_digest(own_, peer_), std::nullopt);

  give_rules(*keepers_.open(own_, id_of(0xc4), files_),
             {{{id_of(3), filled_digest(0x34)}, {peer_, filled_digest(0x24)}}});
  give_rules(*keepers_.open(own_, id_of(0xc5), files_), {{{peer_, filled_digest(0x25)}}});
  EXPECT_EQ(keepers_.recorded_pq_key_digest(own_, peer_), filled_digest(0x24));
  EXPECT_EQ(keepers_.recorded_pq_key_digest(own_, id_of(3)), filled_digest(0x33));

  // Newer rules of a keeper are what counts.
  give_rules(*keepers_.open(own_, id_of(0xc1), files_), {{{peer_, filled_digest(0x21)}}});
  EXPECT_EQ(keepers_.recorded_pq_key_digest(own_, peer_), filled_digest(0x21));
}

TEST_F(RulesKeepersTest, ForgettingTheSavedRulesEmptiesTheKeepersOfThatFolder) {
  const base::testing::TempFolder folder;
  const std::shared_ptr<RulesKeeper> here = keepers_.open(own_, id_of(0xc0), files_);
  const std::shared_ptr<RulesKeeper> elsewhere = keepers_.open(own_, id_of(0xc1), files_);
  here->set_folder(folder.path() / "state");
  elsewhere->set_folder(folder.path() / "other");
  for (const auto& keeper : {here, elsewhere}) {
    give_rules(*keeper, std::nullopt);
    keeper->change_state([](KeeperState& state) { state.network_name = {'o'}; });
    keeper->set_in_step(true);
  }
  std::filesystem::create_directories(folder.path() / "state");
  std::ofstream(folder.path() / "state" / RULES_LOG_FILE_NAME) << "saved";
  const std::uint64_t changes = here->change_count();

  keepers_.forget_saved_rules(folder.path() / "state" / "");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "state" / RULES_LOG_FILE_NAME));
  EXPECT_FALSE(here->state()->holds_anything());
  EXPECT_TRUE(here->state()->network_name.empty());
  EXPECT_EQ(here->change_count(), changes + 1);
  // The folder and the flag stay.
  EXPECT_EQ(here->folder(), folder.path() / "state");
  EXPECT_TRUE(here->in_step());
  EXPECT_TRUE(elsewhere->known());
}

TEST_F(RulesKeepersTest, TheLookupOverEveryNetworkTakesTheFirstKeeperOfAnyDevice) {
  EXPECT_EQ(keepers_.recorded_pq_key_digest(peer_), std::nullopt) << "no keepers";
  keepers_.open(own_, id_of(0xc1), files_);
  give_rules(*keepers_.open(id_of(9), id_of(0xc0), files_), {{{id_of(3), filled_digest(0x93)}}});
  EXPECT_EQ(keepers_.recorded_pq_key_digest(peer_), std::nullopt) << "no rules record the peer";

  give_rules(*keepers_.open(id_of(9), id_of(0xc2), files_), {{{peer_, filled_digest(0x92)}}});
  give_rules(*keepers_.open(own_, id_of(0xc3), files_), {{{peer_, filled_digest(0x13)}}});
  EXPECT_EQ(keepers_.recorded_pq_key_digest(peer_), filled_digest(0x92));
  EXPECT_EQ(keepers_.recorded_pq_key_digest(own_, peer_), filled_digest(0x13));
}

} // namespace
} // namespace quorvel::mesh
