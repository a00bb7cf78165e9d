/*
 * Checks the keeper of a device's signed rules: which versions it asks for and accepts, how it
 * saves and loads its log, and what it offers and reports. State goes in through change_state and
 * comes out as shared snapshots, while saving and loading are coroutines that each test runs to
 * their end on a loop of its own. The rules come from one chain of three versions built once for
 * all tests. Most file tests compare the log on disk with the record made from the keeper's state,
 * so they cover the content and not only that a file exists.
 */
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/hex.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include "../../rules_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::rules_keeper_test {
namespace {

using testing::DeviceKeys;
using testing::expect_refusal;
using testing::id_of;
using testing::RulesChainBuilder;

using testing::T0;

// Made once, so each version is signed with the same keys and the pointers given to network_of
// stay valid.
const DeviceKeys& admin() {
  static const DeviceKeys keys = testing::device_keys(1);
  return keys;
}

// Three versions of a network of one admin's device, signed by it.
const RulesChainBuilder& chain() {
  static const RulesChainBuilder built = [] {
    RulesChainBuilder builder;
    const std::vector<const DeviceKeys*> admins = {&admin()};
    const Document document = testing::network_of(admins, 1, true);
    // The document is the same in each version; the headers differ in their times, T0, T0 + 1 and
    // T0 + 2.
    for (std::uint64_t i = 0; i < 3; ++i) {
      builder.add(document, admin(), T0 + i);
    }
    return builder;
  }();
  return built;
}

// Versions count from 1 and the vector from 0, so version(3) reads index 2. The number must be
// from 1 to 3.
const proto::SignedHeader& version(std::size_t number) {
  return chain().versions()[number - 1].header;
}

// The verified rules up to `number`.
std::shared_ptr<const Known> rules_at(std::size_t number) {
  auto known = check_first_rules_version(chain().state(0, number));
  EXPECT_TRUE(known) << known.error().message();
  return known ? std::make_shared<const Known>(std::move(*known)) : nullptr;
}

const base::Bytes office_name = {'o', 'f', 'f', 'i', 'c', 'e'};

// Shared by the keepers of all tests and kept until the program ends, so no keeper can outlive the
// pool it was given.
boost::asio::thread_pool& file_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

struct Keeper {
  // The second id is the control plane's. saved_in reads with the same id, 0xc0, so a log written
  // by this keeper is accepted there, while one made for 0xc1 is another control plane's.
  RulesKeeper keeper{id_of(0xd0), id_of(0xc0), file_pool()};

  Keeper(std::shared_ptr<const Known> known = nullptr,
         std::optional<TicketAnchor> anchor = std::nullopt) {
    // The starting state goes in as a change like any other, so tests that count changes read
    // change_count first and compare with that.
    keeper.change_state([&](KeeperState& state) {
      state.known = std::move(known);
      state.ticket_anchor = anchor;
      state.network_name = office_name;
    });
  }

  // Saves the log as a task of the program does, and waits for the save to end.
  base::Result<void> save() {
    // The loop belongs to this call, and run returns when it has no work left. If the callback was
    // not called by then, saved is still empty and the caller gets an error instead of a success.
    boost::asio::io_context io;
    std::optional<base::Result<void>> saved;
    base::spawn(io.get_executor(), "save", keeper.save_log(),
                [&saved](base::Result<void> result) { saved = std::move(result); });
    io.run();
    return saved ? std::move(*saved) : base::Result<void>(base::Error("the save did not end"));
  }

  // What the log should hold for the state as it is now. Tests compare it with what they read back
  // from the file.
  SavedRules record() const { return rules_log_record(keeper.control(), *keeper.state()); }
};

// The hash ties the anchor to one particular header, so another version with the same number does
// not match it.
TicketAnchor anchor_of(std::size_t number) {
  return {number, hash_rules_header(version(number).header)};
}

TEST(RulesKeeper, AsksForTheVersionsAfterItsNewestOrItsTicketsFirst) {
  struct Case {
    std::string name;
    std::shared_ptr<const Known> rules;
    std::optional<TicketAnchor> anchor;
    std::optional<std::uint64_t> want;
  };
  // The answer is the number after which to ask. A ticket of version 7 gives 6, so that version 7
  // itself is fetched first. A ticket of version 0 gives 0, since going one below would wrap round
  // in an unsigned number. Rules already held count before a ticket: 2, not 6.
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
    EXPECT_EQ(k.keeper.newest_number(), c.want);
  }
}

TEST(RulesKeeper, TakesOnlyTheVersionsItAskedFor) {
  proto::SignedHeader other_third = version(3);
  // Changing the time alone gives the header another hash while its number stays 3, so only a
  // comparison by hash can tell it from the version asked for.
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
  // With only a ticket, just the version it names is taken; even the genuine version before it is
  // refused. With rules at 2, version 3 passes, and so does version 2 if it is the same as the one
  // held. A different version 2 is reported as a conflict and not as something that was not asked
  // for.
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
       "there are two different versions 2 of the rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k(c.rules, c.anchor);
    const auto checked = k.keeper.check_received_version(c.received);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      expect_refusal(checked, c.want);
    }
  }
}

TEST(RulesKeeper, TakesFromOtherDevicesOnlyVersionsThatAdminsSigned) {
  // A version made with the recovery key is signed by a key that no version lists.
  proto::SignedHeader by_recovery = version(3);
  // Only the signer is replaced, by an id that is not in the document's list of devices. The
  // number stays 3, so the version is new to a keeper at 2 and already held by one at 3.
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
  // Whether a signer is looked at depends on what the keeper holds. At 2, the foreign signer of
  // version 3 is refused; at 3, that version is held already and is passed on. A properly signed
  // header after a refused one does not help the list. Without rules there is no list of admins to
  // compare with, so the headers go to the save as they are.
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
    // Collects the number of headers at each call of the save. One entry equal to the fetched
    // count shows that the save ran once and got the whole list, held versions included: 3 in the
    // first case, not 1.
    std::vector<std::size_t> saved;
    const auto stored =
        k.keeper.store_fetched(c.fetched, [&](RulesKeeper& keeper, const proto::TrustState& s) {
          EXPECT_EQ(&keeper, &k.keeper);
          saved.push_back(s.headers.size());
          return base::Result<bool>(true);
        });
    if (c.want.empty()) {
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_TRUE(*stored);
      EXPECT_EQ(saved, std::vector<std::size_t>{c.fetched.headers.size()});
    } else {
      expect_refusal(stored, c.want);
      EXPECT_EQ(stored.error().kind(), base::ErrorKind::PermissionDenied);
      // A refusal has to come before the save is called, so that nothing of a refused list is
      // stored.
      EXPECT_TRUE(saved.empty());
    }
  }
  // What the save gives is the answer.
  Keeper k(rules_at(2));
  const auto refused = k.keeper.store_fetched(
      fetched({version(3)}), [](RulesKeeper&, const proto::TrustState&) -> base::Result<bool> {
        return base::Error("the network keeps changing");
      });
  expect_refusal(refused, "the network keeps changing");
}

TEST(RulesKeeper, AReadersSnapshotStaysWholeWhileANewVersionIsStored) {
  Keeper k(rules_at(2));
  // Both snapshots are taken before the change, and copies of the headers and document beside
  // them, so that a change made in place would show up as a difference.
  const std::shared_ptr<const KeeperState> state = k.keeper.state();
  const std::shared_ptr<const Known> known = k.keeper.known();
  const std::vector<proto::SignedHeader> headers = known->headers;
  const base::Bytes document = known->document_bytes;

  const std::shared_ptr<const Known> newer = rules_at(3);
  k.keeper.change_state([&](KeeperState& next) {
    next.known = newer;
    next.problem = "the control plane does not answer";
  });
  // The reader still holds version 2 as it took it, with the state around it.
  EXPECT_EQ(known->headers, headers);
  EXPECT_EQ(known->document_bytes, document);
  // The newest header names the digest of its document, so this fails if a reader could see the
  // document of one version beside the header of another.
  EXPECT_EQ(document_digest(known->document_bytes), known->newest().header.document);
  EXPECT_EQ(state->known, known);
  EXPECT_EQ(state->problem, std::nullopt);
  // Readers from now on see the new version.
  EXPECT_EQ(k.keeper.known(), newer);
  EXPECT_EQ(k.keeper.newest_number(), 3u);
  EXPECT_EQ(k.keeper.state()->problem, "the control plane does not answer");
}

// Reads as a device of control plane 0xc0 would, the one the Keeper above belongs to.
base::Result<SavedRules> saved_in(const std::filesystem::path& folder) {
  return read_rules_log_file(folder, RULES_LOG_FILE_NAME, id_of(0xc0));
}

// A missing file, an unreadable one and one of another control plane have to be told apart, as
// callers treat them differently: NotFound means there is no log yet, InvalidData that there is
// one that must not be used.
TEST(RulesKeeper, ReadingTheLogSaysWhyThereIsNone) {
  const base::testing::TempFolder folder;
  const std::string path = (folder.path() / RULES_LOG_FILE_NAME).string();
  const base::Result<SavedRules> missing = saved_in(folder.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound)) << missing.error().chain_text();

  std::ofstream(folder.path() / RULES_LOG_FILE_NAME) << "damaged";
  const base::Result<SavedRules> damaged = saved_in(folder.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "reading " + path);
  // The path is in the outer message and the cause comes after it. Only the presence of a cause is
  // checked here, not its wording.
  EXPECT_GE(damaged.error().chain().size(), 2u);

  KeeperState other;
  other.known = rules_at(1);
  other.network_name = office_name;
  ASSERT_TRUE(write_rules_log_file(folder.path(), RULES_LOG_FILE_NAME,
                                   rules_log_record(id_of(0xc1), other)));
  const base::Result<SavedRules> foreign = saved_in(folder.path());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().chain(),
            (std::vector<std::string>{"reading " + path, std::string(ANOTHER_CONTROL_PLANES_LOG)}));
  EXPECT_TRUE(foreign.error().is(base::ErrorKind::InvalidData));
}

TEST(RulesKeeper, WritesItsLogUnlessTheFileHoldsNewerRulesOfTheNetwork) {
  struct Case {
    std::string name;
    // What is in the folder before; none: nothing.
    std::function<void(const std::filesystem::path&)> before;
    std::shared_ptr<const Known> rules;
    // Whether the keeper's record replaces what was there.
    bool written;
  };
  const auto log_of = [](const std::shared_ptr<const Known>& known, const base::Bytes& name,
                         proto::EndpointId control = id_of(0xc0)) {
    // Captured by value, because the function runs later in the loop, when the arguments given to
    // log_of are gone.
    return [known, name, control](const std::filesystem::path& folder) {
      KeeperState other;
      other.known = known;
      other.network_name = name;
      ASSERT_TRUE(
          write_rules_log_file(folder, RULES_LOG_FILE_NAME, rules_log_record(control, other)));
    };
  };
  // The file is kept only if it is newer and also has the same network name and control plane. An
  // equal version is written again, since the record holds more than the rules. A keeper without
  // any rules also leaves a newer log alone.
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
    // With no file this holds an error. It is looked at only in the cases where the file has to
    // stay as it was.
    const auto file_before = sys::read_file(folder.path() / RULES_LOG_FILE_NAME);
    // The ticket and the claim set below are in none of the logs prepared by the cases, so a file
    // equal to k.record() can only have come from this save, even where the versions are the same.
    Keeper k(c.rules, TicketAnchor{4, {}});
    k.keeper.set_folder(folder.path());
    k.keeper.change_state(
        [](KeeperState& state) { state.own_claim = OwnClaim{proto::Place::App, {}}; });
    ASSERT_TRUE(k.save());
    // Leaving a newer log in place counts as saved too: the save succeeds and the flag is set in
    // both kinds of case.
    EXPECT_TRUE(k.keeper.state()->saved);
    if (c.written) {
      const base::Result<SavedRules> saved = saved_in(folder.path());
      ASSERT_TRUE(saved) << saved.error().chain_text();
      EXPECT_EQ(*saved, k.record());
    } else {
      const auto file_after = sys::read_file(folder.path() / RULES_LOG_FILE_NAME);
      ASSERT_TRUE(file_before && file_after);
      EXPECT_EQ(*file_after, *file_before);
    }
  }
}

TEST(RulesKeeper, SavesNothingWithoutAFolderOrWithDamagedRules) {
  Keeper without_folder(rules_at(1));
  // Having no folder is no failure, but the flag stays false, so the state is not taken for one
  // that is on disk.
  EXPECT_TRUE(without_folder.save());
  EXPECT_FALSE(without_folder.keeper.state()->saved);

  const base::testing::TempFolder folder;
  std::ofstream(folder.path() / RULES_LOG_FILE_NAME) << "kept";
  Keeper damaged(rules_at(1));
  damaged.keeper.set_folder(folder.path());
  // A load problem blocks saving, so the damaged file is not overwritten and its content stays
  // "kept".
  damaged.keeper.change_state([](KeeperState& state) { state.load_problem = "the file is short"; });
  expect_refusal(damaged.save(), "the saved rules are damaged: the file is short");
  EXPECT_EQ(sys::read_file(folder.path() / RULES_LOG_FILE_NAME).value(),
            base::Bytes({'k', 'e', 'p', 't'}));

  // A folder that is a file cannot take the log: the failure is returned, the flag stays.
  Keeper unwritable(rules_at(1));
  unwritable.keeper.set_folder(folder.path() / RULES_LOG_FILE_NAME);
  EXPECT_FALSE(unwritable.save());
  EXPECT_FALSE(unwritable.keeper.state()->saved);
}

TEST(RulesKeeper, OffersANewestVersionToAPeerOncePerTenMinutes) {
  const base::Clock::time_point t0{std::chrono::hours(1)};
  const auto peer = id_of(0xa1);
  Keeper k(rules_at(2));
  // The limit is 600 seconds from the last offer that was made: 599 is too early, 600 is allowed.
  // The offer at 600 starts a new period, so 601 is refused again. Each peer has its own period,
  // which is why 0xa2 gets its offer at 599.
  EXPECT_TRUE(k.keeper.offer_newest_to(peer, t0));
  EXPECT_FALSE(k.keeper.offer_newest_to(peer, t0 + std::chrono::seconds(599)));
  EXPECT_TRUE(k.keeper.offer_newest_to(id_of(0xa2), t0 + std::chrono::seconds(599)));
  EXPECT_TRUE(k.keeper.offer_newest_to(peer, t0 + std::chrono::seconds(600)));
  EXPECT_FALSE(k.keeper.offer_newest_to(peer, t0 + std::chrono::seconds(601)));
  // A newer version is offered at once.
  k.keeper.change_state([](KeeperState& state) { state.known = rules_at(3); });
  // Only 2 seconds after the last offer, but that one was of version 2. The limit then holds for
  // version 3 as well, so 603 is refused.
  EXPECT_TRUE(k.keeper.offer_newest_to(peer, t0 + std::chrono::seconds(602)));
  EXPECT_FALSE(k.keeper.offer_newest_to(peer, t0 + std::chrono::seconds(603)));

  // Without versions there is nothing to offer, and nothing is recorded: the first version
  // the keeper takes is offered at once.
  Keeper empty;
  EXPECT_FALSE(empty.keeper.offer_newest_to(peer, t0));
  empty.keeper.change_state([](KeeperState& state) { state.known = rules_at(1); });
  EXPECT_TRUE(empty.keeper.offer_newest_to(peer, t0 + std::chrono::seconds(1)));
}

TEST(RulesKeeper, ShowsTheProblemOfTheSavedRulesFirst) {
  Keeper k;
  EXPECT_EQ(k.keeper.problem_text(), std::nullopt);
  k.keeper.change_state(
      [](KeeperState& state) { state.problem = "the control plane does not answer"; });
  EXPECT_EQ(k.keeper.problem_text(), "the control plane does not answer");
  // Both problems are set now, and the one of the saved rules hides the other.
  k.keeper.change_state([](KeeperState& state) { state.load_problem = "signed_rules is damaged"; });
  EXPECT_EQ(k.keeper.problem_text(), "signed_rules is damaged");
}

// Runs one of the keeper's asynchronous calls to its end.
template <class Task> void finish(Task task) {
  boost::asio::io_context io;
  base::spawn(io.get_executor(), "keeper", std::move(task), [](auto) {});
  io.run();
}

// The folder is taken by value, so the coroutine owns it while it is suspended. The keeper is only
// referred to and has to live until finish returns.
boost::asio::awaitable<base::Result<void>> given_folder(RulesKeeper& keeper,
                                                        std::filesystem::path folder) {
  auto using_folder = keeper.use_folder(std::move(folder));
  co_await std::move(using_folder);
  co_return base::ok();
}

boost::asio::awaitable<base::Result<void>> reset_check(RulesKeeper& keeper) {
  co_await keeper.reset_if_saved_rules_gone();
  co_return base::ok();
}

// A function of its own so that ASSERT_TRUE can be used from the lambdas of the cases; a failure
// leaves only this function.
void write_log(const std::filesystem::path& folder, const SavedRules& log) {
  ASSERT_TRUE(write_rules_log_file(folder, RULES_LOG_FILE_NAME, log));
}

// With known as null, the record still has the control plane and the network's name, but no
// versions. unsealed_log starts from that.
SavedRules log_of(std::shared_ptr<const Known> known, proto::EndpointId control = id_of(0xc0)) {
  KeeperState state;
  state.known = std::move(known);
  state.network_name = office_name;
  return rules_log_record(control, state);
}

// Versions 1 and 2 sealed, and version 3 without its seal.
SavedRules unsealed_log() {
  RulesChainBuilder builder;
  const std::vector<const DeviceKeys*> admins = {&admin()};
  const Document document = testing::network_of(admins, 1, true);
  builder.add(document, admin(), T0);
  builder.add(document, admin(), T0 + 1);
  builder.add(document, admin(), T0 + 2, {.seal = false});
  const proto::TrustState state = builder.state();
  // The headers, document, directory and seals are copied from the builder's state by hand, so the
  // log can hold a newest version that has no seal.
  SavedRules log = log_of(nullptr);
  log.headers = state.headers;
  log.document = state.document;
  log.directory = state.directory;
  log.seals = state.seals;
  return log;
}

TEST(RulesKeeper, LoadsTheLogOfTheFolderItIsGiven) {
  const std::string unsealed_anchor_hash = [] {
    // The case below builds the unsealed log a second time, so this hash matches only as long as
    // the builder gives the same headers for the same keys, document and times.
    const SavedRules log = unsealed_log();
    return base::to_hex(hash_rules_header(log.headers.back().header));
  }();
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> before;
    // The load's problem text; "{}" is the log's path.
    std::optional<std::string> problem;
    std::optional<std::uint64_t> newest;
    std::optional<std::uint64_t> anchored;
  };
  // Swapping the last two headers gives the order 1, 3, 2, so the chain breaks at version 3, which
  // follows 1. The log without the last seal is no problem to report: no rules are held, but
  // version 3 becomes the ticket anchor, so the keeper asks for versions from 3 on.
  const std::vector<Case> cases = {
      {"rules", [](const auto& folder) { write_log(folder, log_of(rules_at(2))); }, std::nullopt, 2,
       std::nullopt},
      {"another control plane's log",
       [](const auto& folder) { write_log(folder, log_of(rules_at(2), id_of(0xc1))); },
       "{} is damaged", std::nullopt, std::nullopt},
      {"a damaged file",
       [](const auto& folder) { std::ofstream(folder / RULES_LOG_FILE_NAME) << "damaged"; },
       "{} is damaged", std::nullopt, std::nullopt},
      {"a broken chain",
       [](const auto& folder) {
         SavedRules log = log_of(rules_at(3));
         std::swap(log.headers[1], log.headers[2]);
         write_log(folder, log);
       },
       "version 3 of the rules does not come after version 1", std::nullopt, std::nullopt},
      {"a newest version without its seal",
       [](const auto& folder) { write_log(folder, unsealed_log()); }, std::nullopt, std::nullopt,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::testing::TempFolder folder;
    c.before(folder.path());
    Keeper k;
    // A load has to count as exactly one change, whether it gives rules, an anchor or a problem,
    // so that watchers do not see a state that is half loaded.
    const std::uint64_t changes = k.keeper.change_count();
    finish(given_folder(k.keeper, folder.path()));
    const auto state = k.keeper.state();
    EXPECT_EQ(k.keeper.change_count(), changes + 1);
    EXPECT_TRUE(state->saved);
    const std::string path = (folder.path() / RULES_LOG_FILE_NAME).string();
    // The format text is known only at run time, which fmt takes through fmt::runtime. A text
    // without "{}" ignores the path and stays as it is.
    EXPECT_EQ(state->load_problem, c.problem
                                       ? std::optional(fmt::format(fmt::runtime(*c.problem), path))
                                       : std::nullopt);
    EXPECT_EQ(state->known ? std::optional(state->known->newest_number()) : std::nullopt, c.newest);
    EXPECT_EQ(state->ticket_anchor ? std::optional(state->ticket_anchor->number) : std::nullopt,
              c.anchored);
    if (c.anchored) {
      // The anchor has to name the very header from the log, not only its number.
      EXPECT_EQ(base::to_hex(state->ticket_anchor->head), unsealed_anchor_hash);
    }
    if (c.problem) {
      // The damaged file stays for people to look at.
      const auto file_before = sys::read_file(path);
      expect_refusal(k.save(),
                     fmt::format("the saved rules are damaged: {}", *state->load_problem));
      EXPECT_EQ(sys::read_file(path), file_before);
    }
  }
}

TEST(RulesKeeper, KeepsNewerRulesThanTheLogAndWritesAMissingOne) {
  const base::testing::TempFolder folder;
  // The log holds version 1 and the keeper version 3, so loading must not take the keeper back to
  // older rules.
  write_log(folder.path(), log_of(rules_at(1)));
  Keeper newer(rules_at(3));
  finish(given_folder(newer.keeper, folder.path()));
  EXPECT_EQ(newer.keeper.known()->newest_number(), 3u);

  // With the same folder spelled otherwise nothing is read again.
  std::filesystem::remove(folder.path() / RULES_LOG_FILE_NAME);
  // The log was removed just before, and a keeper that took this path for a new folder would write
  // it again. That it stays missing shows that both spellings are seen as one folder.
  finish(given_folder(newer.keeper, folder.path() / "." / ""));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / RULES_LOG_FILE_NAME));

  // A keeper with something to keep writes its log into a folder without one at once; an
  // empty keeper writes nothing.
  const base::testing::TempFolder other;
  // A ticket without any rules is already something to keep. The folder "a" does not exist yet and
  // is made by the write.
  Keeper anchored(nullptr, anchor_of(2));
  finish(given_folder(anchored.keeper, other.path() / "a"));
  EXPECT_EQ(saved_in(other.path() / "a").value(), anchored.record());
  Keeper empty;
  finish(given_folder(empty.keeper, other.path() / "b"));
  EXPECT_FALSE(std::filesystem::exists(other.path() / "b" / RULES_LOG_FILE_NAME));
}

TEST(RulesKeeper, ForgetsItsRulesWhenTheSavedLogIsRemoved) {
  const base::testing::TempFolder folder;
  Keeper k(rules_at(2), anchor_of(1));
  k.keeper.set_folder(folder.path());
  ASSERT_TRUE(k.save());
  // The log is still there, so the check changes nothing. The second call, after the file is
  // removed, is the one that clears the state.
  finish(reset_check(k.keeper));
  EXPECT_TRUE(k.keeper.known());

  std::filesystem::remove(folder.path() / RULES_LOG_FILE_NAME);
  const std::uint64_t changes = k.keeper.change_count();
  finish(reset_check(k.keeper));
  const auto state = k.keeper.state();
  // Rules and ticket go together in one change. The network's name is kept, so the state is empty
  // but still belongs to the same network.
  EXPECT_EQ(k.keeper.change_count(), changes + 1);
  EXPECT_FALSE(state->holds_anything());
  EXPECT_EQ(state->network_name, office_name);

  // A state that was never written is written now instead.
  Keeper unsaved(rules_at(1));
  unsaved.keeper.set_folder(folder.path());
  finish(reset_check(unsaved.keeper));
  EXPECT_EQ(unsaved.keeper.known()->newest_number(), 1u);
  EXPECT_EQ(saved_in(folder.path()).value(), unsaved.record());
}

TEST(RulesKeeper, ReportsEachNewProblemOnce) {
  Keeper k;
  const std::uint64_t changes = k.keeper.change_count();
  // Clearing a problem that is not there is no change, and neither is reporting the same text
  // twice. Only the first report and the clearing after it count, which makes 2 in all.
  k.keeper.report_problem(std::nullopt);
  EXPECT_EQ(k.keeper.change_count(), changes);
  k.keeper.report_problem("the control plane does not answer");
  k.keeper.report_problem("the control plane does not answer");
  EXPECT_EQ(k.keeper.change_count(), changes + 1);
  EXPECT_EQ(k.keeper.problem_text(), "the control plane does not answer");
  k.keeper.report_problem(std::nullopt);
  EXPECT_EQ(k.keeper.change_count(), changes + 2);
  EXPECT_EQ(k.keeper.problem_text(), std::nullopt);
}

TEST(RulesKeeper, ReplacesItsStateAndLogWhole) {
  const base::testing::TempFolder folder;
  Keeper k(rules_at(1));
  k.keeper.set_folder(folder.path() / "state");
  KeeperState next;
  // The new state has a ticket and no rules, so the version 1 held before has to be gone from the
  // log afterwards.
  next.ticket_anchor = anchor_of(2);
  // The log is encoded beforehand because replace_state_and_log takes the bytes to write together
  // with the state they belong to.
  const SavedRules log = rules_log_record(k.keeper.control(), next);
  auto content = proto::encode(log);
  ASSERT_TRUE(content);
  // The lambda has a name because the coroutine uses its captures through the closure, which has
  // to live until finish returns. A temporary lambda called on the spot would be gone too early.
  auto replace_with_next = [&]() -> boost::asio::awaitable<base::Result<void>> {
    auto replacing = k.keeper.replace_state_and_log(next, *content);
    co_await std::move(replacing);
    co_return base::ok();
  };
  finish(replace_with_next());
  EXPECT_EQ(k.keeper.state()->ticket_anchor, anchor_of(2));
  EXPECT_EQ(saved_in(folder.path() / "state").value(), log);
  // No file with the ending .new may stay beside the log after the replacement.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "state" / "signed_rules.new"));

  auto replace_with_nothing = [&]() -> boost::asio::awaitable<base::Result<void>> {
    // Without content, the log is removed instead of being written empty, so the folder looks like
    // one that has held no rules.
    auto replacing = k.keeper.replace_state_and_log(KeeperState{}, std::nullopt);
    co_await std::move(replacing);
    co_return base::ok();
  };
  finish(replace_with_nothing());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "state" / RULES_LOG_FILE_NAME));
}

} // namespace
} // namespace quorvel::mesh::rules_keeper_test
