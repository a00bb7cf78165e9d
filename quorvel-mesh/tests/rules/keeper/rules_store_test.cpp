#include "quorvel/mesh/rules/keeper/rules_store.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include "../../rules_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::rules_store_test {
namespace {

using testing::DeviceKeys;
using testing::expect_refusal;
using testing::id_of;
using testing::RulesChainBuilder;

using testing::T0;

const DeviceKeys& admin() {
  static const DeviceKeys keys = testing::device_keys(1);
  return keys;
}

const base::Bytes& directory_bytes() {
  static const base::Bytes bytes = *encode_directory({{}, {{1, "ada@example.org", "Ada", 0}}});
  return bytes;
}

// Four versions of a network of one admin's device, with its people directory.
const RulesChainBuilder& chain() {
  static const RulesChainBuilder built = [] {
    RulesChainBuilder builder;
    const std::vector<const DeviceKeys*> admins = {&admin()};
    Document document = testing::network_of(admins, 1, true);
    document.directory = directory_digest(directory_bytes());
    for (std::uint64_t i = 0; i < 4; ++i) {
      builder.add(document, admin(), T0 + i);
    }
    return builder;
  }();
  return built;
}

// Versions first..last (1-based, inclusive) as the control plane sends them.
proto::TrustState versions(std::size_t first, std::size_t last) {
  proto::TrustState state = chain().state(first - 1, last);
  state.directory = directory_bytes();
  return state;
}

proto::RulesVersions rules_versions(std::size_t first, std::size_t last) {
  proto::TrustState state = versions(first, last);
  return {state.headers, state.document, state.directory, state.seals};
}

boost::asio::thread_pool& file_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

template <class T> base::Result<T> run(boost::asio::awaitable<base::Result<T>> task) {
  boost::asio::io_context io;
  std::optional<base::Result<T>> result;
  base::spawn(io.get_executor(), "store", std::move(task),
              [&result](base::Result<T> done) { result = std::move(done); });
  io.run();
  return result ? std::move(*result) : base::Result<T>(base::Error("the task did not end"));
}

struct Keeper {
  RulesKeeper keeper{id_of(0xd0), id_of(0xc0), file_pool()};

  base::Result<bool> store(proto::TrustState received) {
    return run(store_rules_versions(keeper, std::move(received)));
  }
  base::Result<bool> add(proto::RulesVersions received) {
    return run(add_newer_rules(keeper, std::move(received)));
  }
  std::optional<std::uint64_t> newest() const {
    const auto known = keeper.known();
    return known ? std::optional(known->newest_number()) : std::nullopt;
  }
};

TicketAnchor anchor_of(std::size_t number) {
  return {number, hash_rules_header(chain().versions()[number - 1].header.header)};
}

TEST(RulesStore, TakesTheFirstRulesItHearsOfOrTheOnesItsTicketIsFor) {
  struct Case {
    std::string name;
    std::optional<TicketAnchor> anchor;
    proto::TrustState received;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"no ticket", std::nullopt, versions(2, 3), std::nullopt},
      {"the ticket's version first", anchor_of(2), versions(2, 3), std::nullopt},
      {"one version before the ticket's", anchor_of(2), versions(1, 3),
       std::string(NOT_THE_TICKETS_RULES)},
      {"nothing received", std::nullopt, proto::TrustState{}, std::string(NO_RULES_TO_START_WITH)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k;
    k.keeper.change_state([&](KeeperState& state) { state.ticket_anchor = c.anchor; });
    const base::Result<bool> stored = k.store(c.received);
    if (c.refusal) {
      expect_refusal(stored, *c.refusal);
      EXPECT_EQ(k.newest(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_TRUE(*stored);
    EXPECT_EQ(k.newest(), 3u);
    EXPECT_EQ(k.keeper.state()->network_name, base::Bytes(chain().versions()[2].rules.name.begin(),
                                                          chain().versions()[2].rules.name.end()));
  }
}

TEST(RulesStore, SignalsAndSavesOnlyWhatChanged) {
  const base::testing::TempFolder folder;
  Keeper k;
  k.keeper.set_folder(folder.path());
  const std::filesystem::path log = folder.path() / RULES_LOG_FILE_NAME;
  const std::uint64_t changes = k.keeper.change_count();

  EXPECT_EQ(k.store(versions(1, 2)), true);
  EXPECT_EQ(k.keeper.change_count(), changes + 1);
  EXPECT_TRUE(k.keeper.state()->saved);
  ASSERT_TRUE(std::filesystem::exists(log));

  // The same again changes nothing and writes nothing.
  std::filesystem::remove(log);
  EXPECT_EQ(k.store(versions(1, 2)), false);
  EXPECT_EQ(k.keeper.change_count(), changes + 1);

  // A new list beside unchanged rules wakes the watchers and is kept, but is not saved.
  proto::TrustState waiting = versions(1, 2);
  waiting.waiting.push_back(proto::Waiting{.id = id_of(0x77), .name = "laptop"});
  waiting.sealing = true;
  EXPECT_EQ(k.store(waiting), false);
  EXPECT_EQ(k.keeper.change_count(), changes + 2);
  EXPECT_EQ(k.keeper.state()->waiting->size(), 1u);
  EXPECT_TRUE(k.keeper.state()->sealing);
  EXPECT_FALSE(std::filesystem::exists(log));

  // An empty directory never takes away the one the keeper has.
  ASSERT_FALSE(k.keeper.known()->directory_bytes.empty());
  proto::TrustState without_directory = versions(3, 3);
  without_directory.directory.clear();
  EXPECT_EQ(k.store(without_directory), true);
  EXPECT_EQ(k.newest(), 3u);
  EXPECT_EQ(k.keeper.known()->directory_bytes, directory_bytes());
  EXPECT_TRUE(k.keeper.known()->directory);
  EXPECT_TRUE(std::filesystem::exists(log));
}

TEST(RulesStore, StoresNothingWhileTheSavedRulesAreDamaged) {
  Keeper k;
  k.keeper.change_state([](KeeperState& state) { state.load_problem = "signed_rules is damaged"; });
  expect_refusal(k.store(versions(1, 2)), "the saved rules are damaged: signed_rules is damaged");
  EXPECT_EQ(k.newest(), std::nullopt);
}

TEST(RulesStore, AddsOnlyANewerChain) {
  Keeper k;
  expect_refusal(k.add(rules_versions(1, 2)), NO_SIGNED_RULES_YET);
  ASSERT_EQ(k.store(versions(1, 2)), true);
  EXPECT_EQ(k.add(rules_versions(2, 2)), false);
  const std::uint64_t changes = k.keeper.change_count();
  EXPECT_EQ(k.add(rules_versions(3, 4)), true);
  EXPECT_EQ(k.newest(), 4u);
  EXPECT_EQ(k.keeper.change_count(), changes + 1);
  proto::RulesVersions forked = rules_versions(4, 4);
  forked.headers[0].header.time_ms += 1;
  EXPECT_FALSE(k.add(forked));
  EXPECT_EQ(k.newest(), 4u);
}

TEST(RulesStore, GathersPagesThatFollowEachOther) {
  const auto headers = [](std::size_t first, std::size_t last) {
    return versions(first, last).headers;
  };
  Keeper k;
  k.keeper.change_state([](KeeperState& state) { state.ticket_anchor = anchor_of(2); });

  // A lone page is the store's to check.
  GatheredVersions lone;
  ASSERT_TRUE(append_versions_part(k.keeper, lone, headers(1, 4), false));
  EXPECT_EQ(lone.headers.size(), 4u);

  GatheredVersions gathered;
  expect_refusal(append_versions_part(k.keeper, gathered, {}, true), EMPTY_RULES_PART);
  expect_refusal(append_versions_part(k.keeper, gathered, headers(1, 2), true), NOT_ASKED_FOR);
  ASSERT_TRUE(append_versions_part(k.keeper, gathered, headers(2, 3), true));
  expect_refusal(append_versions_part(k.keeper, gathered, {}, true), EMPTY_RULES_PART);
  // A page that skips a version ends the gathering there.
  EXPECT_FALSE(append_versions_part(k.keeper, gathered, headers(1, 1), true));
  ASSERT_TRUE(append_versions_part(k.keeper, gathered, headers(4, 4), false));
  ASSERT_TRUE(append_versions_part(k.keeper, gathered, {}, false));
  EXPECT_EQ(gathered.headers, headers(2, 4));
}

} // namespace
} // namespace quorvel::mesh::rules_store_test
