/*
 * Checks how a rules keeper asks for, takes, saves and offers signed rules, using one static chain
 * of three signed versions. rules_at cuts verified rules from that chain, version gives a single
 * header to alter, and the Keeper struct wraps a fresh RulesKeeper so that cases do not share
 * state. Most tests walk a table of cases and build a keeper for each one. The saving tests also
 * set the keeper's folder to a temporary one, because a keeper without a folder writes nothing and
 * still reports success.
 */
#include "quorvel/mesh/rules_keeper.h"

#include "quorvel/mesh/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/base/state_file.h"
#include "quorvel/base/testing/temp_folder.h"

#include "rules_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

using testing::DeviceKeys;
using testing::expect_refusal;
using testing::id_of;
using testing::RulesChainBuilder;

// The chain's versions are added with the times T0, T0 + 1 and T0 + 2, so tests can alter a time
// by a millisecond and get a header that differs from the real one.
constexpr std::uint64_t T0 = 1'700'000'000'000;

// The keys are made on the first call and live until the program ends. chain() stores a pointer to
// them, so this has to return a reference to the static object and not a copy.
const DeviceKeys& admin() {
  static const DeviceKeys keys = testing::device_keys(1);
  return keys;
}

// Three versions of a network of one admin's device, signed by it.
const RulesChainBuilder& chain() {
  // The lambda runs once, on the first call. Later calls share the result, so headers handed out
  // by reference stay valid through all tests and must be copied before a test changes them.
  static const RulesChainBuilder built = [] {
    RulesChainBuilder builder;
    const std::vector<const DeviceKeys*> admins = {&admin()};
    const Document document = testing::network_of(admins, 1, true);
    // The same document is added each time; only the time moves on.
    for (std::uint64_t i = 0; i < 3; ++i) {
      builder.add(document, admin(), T0 + i);
    }
    return builder;
  }();
  return built;
}

// Numbers start at 1 while the vector starts at 0: version(3) reads index 2. The number must be
// from 1 to 3, since 0 would wrap round to a huge index and nothing checks it.
const proto::SignedHeader& version(std::size_t number) {
  return chain().versions()[number - 1].header;
}

// The verified rules up to `number`.
std::shared_ptr<const Known> rules_at(std::size_t number) {
  // A chain that fails its check is recorded as a test failure, but the caller goes on with a null
  // pointer, which the keeper treats as having no rules.
  auto known = check_first_rules_version(chain().state(0, number));
  EXPECT_TRUE(known) << known.error().message();
  return known ? std::make_shared<const Known>(std::move(*known)) : nullptr;
}

const base::Bytes office_name = {'o', 'f', 'f', 'i', 'c', 'e'};

// A keeper with the control id 0xc0, the same id that saved_in and log_of use by default. The
// folder, the load problem and the own claim stay unset for the tests that need them to fill in.
struct Keeper {
  RulesKeeper keeper{id_of(0xd0), id_of(0xc0)};

  Keeper(std::shared_ptr<const Known> rules = nullptr,
         std::optional<TicketAnchor> anchor = std::nullopt) {
    keeper.state.rules = std::move(rules);
    keeper.state.ticket_anchor = anchor;
    keeper.state.network_name = office_name;
  }
};

// Pairs the number with the hash of that very header, so another header with the same number does
// not fit the anchor.
TicketAnchor anchor_of(std::size_t number) {
  return {number, hash_rules_header(version(number).header)};
}

// The result is the number after which versions are wanted. Rules already held decide it; a ticket
// counts only while there are none.
TEST(RulesKeeper, AsksForTheVersionsAfterItsNewestOrItsTicketsFirst) {
  struct Case {
    std::string name;
    std::shared_ptr<const Known> rules;
    std::optional<TicketAnchor> anchor;
    std::optional<std::uint64_t> want;
  };
  // A ticket for version 7 gives 6, so that 7 itself is the first one asked for. For version 0 the
  // answer stays 0, as an unsigned 0 - 1 would wrap round. With rules at 2 and a ticket for 7 the
  // answer is 2, not 6.
  const std::vector<Case> cases = {
      {"nothing", nullptr, std::nullopt, std::nullopt},
      {"the ticket of version 7", nullptr, TicketAnchor{7, {}}, 6},
      {"the ticket of version 0", nullptr, TicketAnchor{0, {}}, 0},
      {"rules at 2", rules_at(2), std::nullopt, 2},
      {"rules at 2 and a ticket", rules_at(2), TicketAnchor{7, {}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k(c.rules, c.anchor);
    EXPECT_EQ(newest_rules_number(k.keeper), c.want);
  }
}

// Without rules, the ticket's anchor picks the one version to take, by number and by hash. With
// rules, the next version passes, and so does a held one if it is the same as before.
TEST(RulesKeeper, TakesOnlyTheVersionsItAskedFor) {
  // Copies, because version returns a reference into the shared chain. Moving the time by one
  // millisecond keeps the number and changes the content, which is what tells a different version
  // from a repeated one.
  proto::SignedHeader other_third = version(3);
  other_third.header.time_ms += 1;
  proto::SignedHeader other_second = version(2);
  other_second.header.time_ms += 1;
  struct Case {
    std::string name;
    std::shared_ptr<const Known> rules;
    std::optional<TicketAnchor> anchor;
    proto::SignedHeader received;
    std::string want;
  };
  // An empty want means accepted. A differing version 2 against rules at 2 gets its own message
  // with the number filled in, as two versions with one number are a conflict and not merely
  // something that was not requested.
  const std::vector<Case> cases = {
      {"the ticket's version", nullptr, anchor_of(3), version(3), ""},
      {"another version with the ticket's number", nullptr, anchor_of(3), other_third,
       std::string(NOT_ASKED_FOR)},
      {"the version before the ticket's", nullptr, anchor_of(3), version(2),
       std::string(NOT_ASKED_FOR)},
      {"no ticket", nullptr, std::nullopt, version(1), std::string(NOT_ASKED_FOR)},
      {"the next version", rules_at(2), std::nullopt, version(3), ""},
      {"a version held", rules_at(2), std::nullopt, version(2), ""},
      {"another version of one held", rules_at(2), std::nullopt, other_second,
       fmt::format(fmt::runtime(TWO_DIFFERENT_VERSIONS), 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k(c.rules, c.anchor);
    const auto checked = check_received_rules_versions(k.keeper, c.received);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      expect_refusal(checked, c.want);
    }
  }
}

// The signer matters only for versions newer than the rules held. One newer header by an unlisted
// key stops the whole batch, even when an admin signed the header after it.
TEST(RulesKeeper, TakesFromOtherDevicesOnlyVersionsThatAdminsSigned) {
  // A version made with the recovery key is signed by a key that no version lists.
  proto::SignedHeader by_recovery = version(3);
  // Only the signer changes; the number stays 3. That is why this header is refused with rules at
  // 1 or 2 and handed on with rules at 3.
  by_recovery.by = id_of(0xee);
  const auto fetched = [](std::vector<proto::SignedHeader> headers) {
    proto::TrustState state;
    state.headers = std::move(headers);
    return state;
  };
  struct Case {
    std::string name;
    std::shared_ptr<const Known> rules;
    proto::TrustState fetched;
    // Empty: handed on to be saved.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the next version", rules_at(2), fetched({version(1), version(2), version(3)}), ""},
      {"a version made with the recovery key", rules_at(2), fetched({version(2), by_recovery}),
       std::string(ONLY_FROM_CONTROL)},
      {"one after the recovery key's", rules_at(1), fetched({by_recovery, version(3)}),
       std::string(ONLY_FROM_CONTROL)},
      // Held versions are not looked at here; checking them is the save's part.
      {"a held one with another signer", rules_at(3), fetched({by_recovery}), ""},
      {"no rules yet", nullptr, fetched({by_recovery}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k(c.rules);
    // Gets the number of headers at each call of the save, so a single comparison shows both how
    // often it ran and whether it was given the whole batch.
    std::vector<std::size_t> saved;
    const auto stored = store_fetched_rules(k.keeper, c.fetched,
                                            [&](RulesKeeper& keeper, const proto::TrustState& s) {
                                              // The save has to work on the caller's keeper
                                              // itself, since a copy would lose its changes.
                                              EXPECT_EQ(&keeper, &k.keeper);
                                              saved.push_back(s.headers.size());
                                              return base::Result<bool>(true);
                                            });
    if (c.want.empty()) {
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_TRUE(*stored);
      // Exactly one call with nothing filtered out: for the first case this is {3}, although
      // versions 1 and 2 are already held.
      EXPECT_EQ(saved, std::vector<std::size_t>{c.fetched.headers.size()});
    } else {
      expect_refusal(stored, c.want);
      EXPECT_EQ(stored.error().kind(), base::ErrorKind::PermissionDenied);
      // The refusal comes before the save, so nothing of a refused batch reaches it.
      EXPECT_TRUE(saved.empty());
    }
  }
  // What the save gives is the answer.
  Keeper k(rules_at(2));
  // Version 3 passes the signer check here, so the error can only come from the save, and its
  // message must arrive unchanged.
  const auto refused =
      store_fetched_rules(k.keeper, fetched({version(3)}),
                          [](RulesKeeper&, const proto::TrustState&) -> base::Result<bool> {
                            return base::Error("the network keeps changing");
                          });
  expect_refusal(refused, "the network keeps changing");
}

// Reads under control id 0xc0, the one that the keepers here are made with.
std::optional<SavedRules> saved_in(const std::filesystem::path& folder) {
  return read_rules_log_file(folder, RULES_LOG_FILE_NAME, id_of(0xc0));
}

// An existing log is kept only if it can be read, is of the same network name and control id, and
// holds a higher version than the keeper. Otherwise the keeper's record takes its place.
TEST(RulesKeeper, WritesItsLogUnlessTheFileHoldsNewerRulesOfTheNetwork) {
  struct Case {
    std::string name;
    // What is in the folder before; none: nothing.
    std::function<void(const std::filesystem::path&)> before;
    std::shared_ptr<const Known> rules;
    // Whether the keeper's record replaces what was there.
    bool written;
  };
  // Makes a step that writes another keeper's log. The arguments are captured by value because the
  // step runs later, inside the loop. A failed ASSERT in it leaves only the step, not the test.
  const auto log_of = [](const std::shared_ptr<const Known>& rules, const base::Bytes& name,
                         proto::EndpointId control = id_of(0xc0)) {
    return [rules, name, control](const std::filesystem::path& folder) {
      Keeper other(rules);
      other.keeper.control = control;
      other.keeper.state.network_name = name;
      ASSERT_TRUE(write_rules_log_file(folder, RULES_LOG_FILE_NAME,
                                       rules_log_record(other.keeper, other.keeper.state)));
    };
  };
  // With rules at 2, a file at 2 is replaced and a file at 3 is kept. A keeper with no rules
  // counts as older than any file with rules. Changing just the name or just the control id makes
  // the version 3 file replaceable.
  const std::vector<Case> cases = {
      {"no file", nullptr, rules_at(1), true},
      {"an older log", log_of(rules_at(1), office_name), rules_at(2), true},
      {"a log as new", log_of(rules_at(2), office_name), rules_at(2), true},
      {"a newer log", log_of(rules_at(3), office_name), rules_at(2), false},
      {"a newer log and no rules here", log_of(rules_at(3), office_name), nullptr, false},
      {"a newer log of another network", log_of(rules_at(3), {'h', 'o', 'm', 'e'}), rules_at(2),
       true},
      {"a newer log of another control plane", log_of(rules_at(3), office_name, id_of(0xc1)),
       rules_at(2), true},
      {"a damaged log",
       [](const std::filesystem::path& folder) {
         std::ofstream(folder / RULES_LOG_FILE_NAME) << "damaged";
       },
       rules_at(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::testing::TempFolder folder;
    if (c.before) {
      c.before(folder.path());
    }
    // Read before the save so that the kept file can be compared byte for byte. Where there is no
    // file this read fails, which does no harm because that case expects a write.
    const auto file_before = base::read_file(folder.path() / RULES_LOG_FILE_NAME);
    // The anchor and the own claim below are missing from the logs that log_of writes. Without
    // them the record for "a log as new" would equal the old file, and a skipped write would go
    // unnoticed.
    Keeper k(c.rules, TicketAnchor{4, {}});
    k.keeper.folder = folder.path();
    k.keeper.state.own_claim = OwnClaim{proto::Place::App, {}};
    ASSERT_TRUE(save_rules_log(k.keeper, k.keeper.state));
    // The flag is set even when the newer file was left alone: the save still counts as done.
    EXPECT_TRUE(k.keeper.state.saved);
    if (c.written) {
      EXPECT_EQ(saved_in(folder.path()), rules_log_record(k.keeper, k.keeper.state));
    } else {
      const auto file_after = base::read_file(folder.path() / RULES_LOG_FILE_NAME);
      ASSERT_TRUE(file_before && file_after);
      EXPECT_EQ(*file_after, *file_before);
    }
  }
}

// Three ways to end without a written log: no folder is a success that leaves the flag unset,
// damaged rules are refused before the file is touched, and a failed write returns its error.
TEST(RulesKeeper, SavesNothingWithoutAFolderOrWithDamagedRules) {
  Keeper without_folder(rules_at(1));
  EXPECT_TRUE(save_rules_log(without_folder.keeper, without_folder.keeper.state));
  EXPECT_FALSE(without_folder.keeper.state.saved);

  const base::testing::TempFolder folder;
  // Any content would do; it only has to be recognisable afterwards, to show that the refused save
  // did not overwrite the file.
  std::ofstream(folder.path() / RULES_LOG_FILE_NAME) << "kept";
  Keeper damaged(rules_at(1));
  damaged.keeper.folder = folder.path();
  // A load problem blocks saving even though this keeper holds good rules, so the damaged file
  // stays as it was found.
  damaged.keeper.state.load_problem = "the file is short";
  expect_refusal(save_rules_log(damaged.keeper, damaged.keeper.state),
                 "the saved rules are damaged: the file is short");
  EXPECT_EQ(base::read_file(folder.path() / RULES_LOG_FILE_NAME).value(),
            base::Bytes({'k', 'e', 'p', 't'}));

  // A folder that is a file cannot take the log: the failure is returned, the flag stays.
  Keeper unwritable(rules_at(1));
  unwritable.keeper.folder = folder.path() / RULES_LOG_FILE_NAME;
  EXPECT_FALSE(save_rules_log(unwritable.keeper, unwritable.keeper.state));
  EXPECT_FALSE(unwritable.keeper.state.saved);
}

// The limit is kept for each peer and each newest version. An offer counts from the time it was
// made: after the one at 600 seconds, 601 is too early again.
TEST(RulesKeeper, OffersANewestVersionToAPeerOncePerTenMinutes) {
  // A fixed time that is passed in, so ten minutes go by without waiting.
  const base::Clock::time_point t0{std::chrono::hours(1)};
  const auto peer = id_of(0xa1);
  Keeper k(rules_at(2));
  EXPECT_TRUE(offer_newest_to_peer(k.keeper, peer, t0));
  EXPECT_FALSE(offer_newest_to_peer(k.keeper, peer, t0 + std::chrono::seconds(599)));
  // Another peer has a limit of its own and is not held back by the offer at t0.
  EXPECT_TRUE(offer_newest_to_peer(k.keeper, id_of(0xa2), t0 + std::chrono::seconds(599)));
  EXPECT_TRUE(offer_newest_to_peer(k.keeper, peer, t0 + std::chrono::seconds(600)));
  EXPECT_FALSE(offer_newest_to_peer(k.keeper, peer, t0 + std::chrono::seconds(601)));
  // A newer version is offered at once.
  k.keeper.state.rules = rules_at(3);
  // Only two seconds after an offer of version 2, yet allowed, because the newest version is now
  // 3.
  EXPECT_TRUE(offer_newest_to_peer(k.keeper, peer, t0 + std::chrono::seconds(602)));
  EXPECT_FALSE(offer_newest_to_peer(k.keeper, peer, t0 + std::chrono::seconds(603)));

  Keeper empty;
  // With no rules there is nothing to offer, and the attempt must not leave an entry that would
  // count as an offer made.
  EXPECT_FALSE(offer_newest_to_peer(empty.keeper, peer, t0));
  EXPECT_TRUE(empty.keeper.offers.empty());
}

// Both problems are set at the end, and the one from loading hides the other.
TEST(RulesKeeper, ShowsTheProblemOfTheSavedRulesFirst) {
  Keeper k;
  EXPECT_EQ(rules_problem_text(k.keeper), std::nullopt);
  k.keeper.state.problem = "the control plane does not answer";
  EXPECT_EQ(rules_problem_text(k.keeper), "the control plane does not answer");
  k.keeper.state.load_problem = "signed_rules is damaged";
  EXPECT_EQ(rules_problem_text(k.keeper), "signed_rules is damaged");
}

} // namespace
} // namespace quorvel::mesh
