#include "quorvel/control/trust/give_request.h"

#include "trust_service_fixture.h"

#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/trust/restore_request.h"
#include "quorvel/control/trust/rules_change_words.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_signing.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/proto/signed_rules_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using mesh::testing::RulesChainBuilder;
using proto::ControlError;
using proto::ControlErrorCode;
using proto::TrustReply;
using proto::TrustRequest;
using testing::admin_keys;
using testing::control_records;
using testing::OFFICE;
using testing::refusal_of;
using testing::SignedTrustServiceTest;
using testing::T0;

const TrustReply DONE{TrustReply::Done{}};

TrustReply behind(std::uint64_t newest) {
  return TrustReply{TrustReply::Behind{newest}};
}

ControlError invalid(std::string_view text) {
  return {ControlErrorCode::Invalid, std::string(text)};
}

ControlError versions_lost(std::uint64_t first, std::uint64_t last) {
  return {
      ControlErrorCode::Internal,
      fmt::format("the control plane lost versions {} to {} of the rules, and other devices know "
                  "them already. Use an admin's device that knows them first, and then try again",
                  first, last)};
}

// A device of nobody's that signs versions and is no admin of the office.
const mesh::testing::DeviceKeys& outsider_keys() {
  static const mesh::testing::DeviceKeys keys = mesh::testing::device_keys(7);
  return keys;
}

class GiveRequestTest : public SignedTrustServiceTest {
protected:
  // The people directory of the next version, as `verified` makes it.
  base::Bytes directory_bytes() const {
    mesh::Directory directory;
    directory.salt.fill(7);
    directory.people = people_;
    return *mesh::encode_directory(directory);
  }

  // Signs the next version of `document` with the directory `people_` make, unstored.
  void sign_next(mesh::Document document, const mesh::testing::DeviceKeys& signer = admin_keys(),
                 RulesChainBuilder::Options options = {std::nullopt, false}) {
    document.directory = mesh::directory_digest(directory_bytes());
    chain_.add(document, signer, ++time_ms_, options);
  }

  // Versions `first` to `last` of `chain`, with the directory of `people_` or without one.
  proto::RulesVersions bundle(std::uint64_t first, std::uint64_t last, bool with_directory = true,
                              const RulesChainBuilder* chain = nullptr) {
    const RulesChainBuilder& from = chain == nullptr ? chain_ : *chain;
    proto::TrustState state = from.state(first - 1, last);
    proto::RulesVersions made{state.headers, state.document, {}, state.seals};
    if (with_directory) {
      made.directory = directory_bytes();
    }
    return made;
  }

  // Verifies every signed version as one chain and stores it, for a network without signed
  // rules yet.
  void must_store_signed() {
    proto::TrustState state = chain_.state();
    state.directory = directory_bytes();
    base::Result<mesh::Known> known = mesh::check_first_rules_version(state);
    ASSERT_TRUE(known) << known.error().chain_text();
    auto stored =
        store_signed_rules(store_, OFFICE, state.headers,
                           std::make_shared<const mesh::Known>(std::move(*known)), time_ms_);
    ASSERT_TRUE(stored) << stored.error().chain_text();
    current_ = *stored;
  }

  // Forgets the versions signed after the `count` first ones.
  void drop_unstored(std::size_t count) { chain_.versions().resize(count); }

  // The versions are copied into the request first: g++ 12 would destroy a temporary that a
  // coroutine takes by value within a co_await twice.
  asio::awaitable<std::optional<TrustReply>> give(transport::Endpoint& device,
                                                  const proto::RulesVersions& versions) {
    TrustRequest request{TrustRequest::Give{versions}};
    co_return co_await answer(device, std::move(request));
  }

  // The versions are copied into the request first: g++ 12 would destroy a temporary that a
  // coroutine takes by value within a co_await twice.
  asio::awaitable<std::optional<TrustReply>> restore(transport::Endpoint& device,
                                                     const proto::RulesVersions& versions) {
    TrustRequest request{TrustRequest::Restore{versions}};
    co_return co_await answer(device, std::move(request));
  }

  // The newest version the store holds, none without signed rules.
  std::string stored_newest() { return rows("SELECT MAX(number) FROM trust_headers"); }
  static std::string newest_is(std::uint64_t number) { return std::to_string(number) + "\n"; }

  std::uint64_t time_ms_ = T0 + 1000;
};

TEST_F(GiveRequestTest, NewVersionsAreKeptRecordedAndAnnounced) {
  must_store_chain(office_with_box(), 2, T0);
  mesh::Document document = office_with_box();
  document.devices[1].name = "box-2";
  sign_next(document);
  document.devices[1].name = "box-3";
  sign_next(document);
  sign_next(document);
  run([&]() -> asio::awaitable<void> {
    auto changes = control_->live()->changes.subscribe(io_.get_executor());
    transport::Endpoint admin = co_await client(admin_key());

    // One version from the newest version's signer: only what it changed is recorded.
    EXPECT_EQ(co_await give(admin, bundle(3, 3)), DONE);
    EXPECT_EQ(stored_newest(), newest_is(3));
    EXPECT_EQ(control_records(db_),
              std::vector<std::string>{std::string("renamed device box to box-2")});

    // Two more, handed in with one already held: the range as well.
    EXPECT_EQ(co_await give(admin, bundle(3, 5)), DONE);
    EXPECT_EQ(stored_newest(), newest_is(5));
    const std::vector<std::string> records = control_records(db_);
    EXPECT_EQ(records, (std::vector<std::string>{
                           std::string("renamed device box to box-2"),
                           std::string("gave the control plane versions 4 to 5 of the rules"),
                           std::string("renamed device box-2 to box-3"),
                       }));

    const std::vector<std::string> networks = co_await announced(changes);
    EXPECT_EQ(networks, (std::vector<std::string>{OFFICE, OFFICE}));

    // Every device now gets the newest version.
    transport::Endpoint box = co_await client(box_key());
    std::optional<TrustReply> reply = co_await versions_after(box, 4);
    const proto::TrustState* state = testing::state_of(reply);
    CO_ASSERT_TRUE(state != nullptr && state->headers.size() == 1);
    EXPECT_EQ(state->headers[0].header.number, 5u);
  });
}

TEST_F(GiveRequestTest, NumbersAreAnsweredBeforeAnythingIsVerified) {
  must_store_chain(office_with_box(), 3, T0);
  sign_next(office_with_box());
  sign_next(office_with_box());
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    proto::RulesVersions other_third = bundle(3, 3);
    other_third.headers[0].header.time_ms += 1;
    proto::RulesVersions broken_fifth = bundle(5, 5);
    broken_fifth.headers[0].sig.clear();
    struct Case {
      const char* name;
      proto::RulesVersions versions;
      TrustReply want;
    };
    const Case cases[] = {
        {"ending at the newest held", bundle(2, 3), DONE},
        {"ending below it", bundle(1, 2), behind(3)},
        {"another version of the newest number", other_third, behind(3)},
        // Versions in between are missing, so nothing is checked.
        {"starting past the next one", broken_fifth, behind(3)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(co_await give(box, c.versions), c.want);
    }
    EXPECT_EQ(stored_newest(), newest_is(3));
    EXPECT_TRUE(control_records(db_).empty());
  });
}

TEST_F(GiveRequestTest, VersionsTheChecksRefuseAreNotKept) {
  mesh::Document known = office_with_box();
  // An access rule from the machine that was there before stays allowed.
  using proto::Selector;
  known.access = {{7, {Selector{Selector::Device{"box"}}, Selector{Selector::Any{}}, {1}}}};
  known.https.known = true;
  known.next = 8;
  must_store_chain(known, 2, T0);
  const std::size_t stored = chain_.versions().size();

  struct Case {
    const char* name;
    std::function<void(mesh::Document&)> change;
    const mesh::testing::DeviceKeys* signer;
    ControlError want;
  };
  const Case cases[] = {
      {"signed by a device that may not", [](mesh::Document&) {}, &outsider_keys(),
       invalid(std::string("version 3 of the rules was not signed by an admin's device"))},
      {"for a network of another name", [](mesh::Document& d) { d.name = "office-2"; },
       &admin_keys(), invalid(NETWORK_HAS_ANOTHER_NAME)},
      {"a new rule that lets a machine do more than reach ports",
       [](mesh::Document& d) {
         d.access.push_back(
             {8, {Selector{Selector::Device{"box"}}, Selector{Selector::Any{}}, {0x03}}});
         d.next = 9;
       },
       &admin_keys(),
       invalid(std::string(
           "machines get ports only: box is a machine, and rule #8 would let it exec,shell on "
           "other devices; let it reach ports of other machines with a rule between machines"))},
      {"a new port rule from a machine",
       [](mesh::Document& d) {
         d.ports.push_back(
             {8, {Selector{Selector::Device{"box"}}, Selector{Selector::Any{}}, {{22, 22}}}});
         d.next = 9;
       },
       &admin_keys(),
       invalid(std::string("box is a machine, and rules for ports are for client devices: rule #8 "
                           "would do nothing; add a rule between machines instead"))},
      {"dropping a section that the version before carried",
       [](mesh::Document& d) { d.https.known = false; }, &admin_keys(),
       invalid(CHANGE_BY_OLDER_PROGRAM)},
  };
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    EXPECT_EQ(refusal_of(co_await give(admin, {})), invalid(NO_VERSION_GIVEN));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      mesh::Document document = known;
      c.change(document);
      sign_next(document, *c.signer);
      EXPECT_EQ(refusal_of(co_await give(admin, bundle(3, 3))), c.want);
      drop_unstored(stored);
    }
    EXPECT_EQ(stored_newest(), newest_is(2));
    EXPECT_TRUE(control_records(db_).empty());

    sign_next(known);
    EXPECT_EQ(co_await give(admin, bundle(3, 3)), DONE);
  });
}

// A machine relays versions whose people directory it does not have; until an admin's device
// hands in the directory with them, nothing may be kept that skips them.
TEST_F(GiveRequestTest, VersionsOfferedWithoutTheirPeopleAreNotSkippedLater) {
  must_store_chain(office_with_box(), 2, T0);
  const std::size_t stored = chain_.versions().size();
  // Another third version, made by an admin's device that never saw the machine's.
  sign_next(office_with_box());
  const proto::RulesVersions other_third = bundle(3, 3);
  drop_unstored(stored);
  // The versions the machine relays: Ben joined, so their directory is not the one held.
  mesh::Document with_ben = office_with_box();
  with_ben.people.push_back({2, proto::MemberRole::Member});
  with_ben.next = 3;
  people_.push_back({2, "ben@example.com", "Ben", 6});
  sign_next(with_ben);
  sign_next(with_ben);

  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    transport::Endpoint admin = co_await client(admin_key());
    const ControlError people_missing = invalid(PEOPLE_LIST_MISSING);

    EXPECT_EQ(refusal_of(co_await give(box, bundle(3, 3, false))), people_missing);
    EXPECT_EQ(refusal_of(co_await give(admin, other_third)), versions_lost(3, 3));
    // Going further without the directory replaces what is remembered...
    EXPECT_EQ(refusal_of(co_await give(box, bundle(3, 4, false))), people_missing);
    // ...and an offer that does not reach as far is refused, without the directory or with it.
    EXPECT_EQ(refusal_of(co_await give(box, bundle(3, 3, false))), versions_lost(3, 4));
    EXPECT_EQ(refusal_of(co_await give(admin, bundle(3, 3))), versions_lost(3, 4));
    EXPECT_EQ(stored_newest(), newest_is(2));

    // With the remembered version and the directory it is kept.
    EXPECT_EQ(co_await give(admin, bundle(3, 4)), DONE);
    EXPECT_EQ(stored_newest(), newest_is(4));
  });
}

// Versions signed with the recovery key are outside the chain of signers: only a rules admin
// whom they name may have them kept, and a machine's offer of them is remembered.
TEST_F(GiveRequestTest, VersionsSignedWithTheRecoveryKeyAreKeptOnlyFromARulesAdminTheyName) {
  const mesh::testing::DeviceKeys& first_code = mesh::testing::device_keys(8);
  const mesh::testing::DeviceKeys& second_code = mesh::testing::device_keys(9);
  sign_next(office_with_box(), admin_keys(), {first_code.id(), false});
  sign_next(office_with_box(), admin_keys(), {first_code.id(), false});
  must_store_signed();
  const std::size_t stored = chain_.versions().size();
  // The code takes the network back for admin-1 and makes another code, twice at other times.
  sign_next(office_with_box(), first_code, {second_code.id(), false});
  const proto::RulesVersions third = bundle(3, 3);
  drop_unstored(stored);
  sign_next(office_with_box(), first_code, {second_code.id(), false});
  const proto::RulesVersions other_third = bundle(3, 3);
  // After that one, the second code does the same, also twice.
  sign_next(office_with_box(), second_code, {std::nullopt, false});
  const proto::RulesVersions fourth = bundle(4, 4);
  drop_unstored(stored + 1);
  sign_next(office_with_box(), second_code, {first_code.id(), false});
  const proto::RulesVersions other_fourth = bundle(4, 4);

  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    transport::Endpoint phone = co_await client(phone_key());
    transport::Endpoint box = co_await client(box_key());
    const ControlError needs_admin{ControlErrorCode::Forbidden,
                                   std::string(RECOVERY_NEEDS_ADMIN_SIGN_IN)};

    // A person's device that the versions do not name is refused, and nothing is remembered.
    EXPECT_EQ(refusal_of(co_await give(phone, third)), needs_admin);
    EXPECT_EQ(co_await give(admin, other_third), DONE);
    EXPECT_EQ(stored_newest(), newest_is(3));
    // Even one version is worth its own record when it came from outside the chain.
    EXPECT_EQ(control_records(db_).front(), "gave the control plane versions 3 to 3 of the rules");

    // A machine is refused too, but what it offered is remembered.
    EXPECT_EQ(refusal_of(co_await give(box, fourth)), needs_admin);
    EXPECT_EQ(refusal_of(co_await give(admin, other_fourth)), versions_lost(4, 4));
    EXPECT_EQ(co_await give(admin, fourth), DONE);
    EXPECT_EQ(stored_newest(), newest_is(4));
  });
}

// Ben, a member, proved the recovery code on his laptop: the one version that makes it the only
// admin's device is kept from it, and only that.
TEST_F(GiveRequestTest, ARecoveringDeviceMayHandInOneVersionThatNamesItAlone) {
  const mesh::testing::DeviceKeys& code = mesh::testing::device_keys(8);
  const mesh::testing::DeviceKeys& old_code = mesh::testing::device_keys(9);
  const proto::EndpointId laptop = testing::seeded_key(0x46).public_id();
  add_device(laptop, OFFICE, "ben-laptop", "client");
  set(laptop, "approved = 1");
  mesh::Document with_ben = office_with_box();
  with_ben.people.push_back({2, proto::MemberRole::Member});
  mesh::Member ben_laptop = testing::member(laptop, "ben-laptop", proto::Place::App);
  ben_laptop.owner = 2;
  with_ben.devices.push_back(ben_laptop);
  with_ben.next = 3;
  people_.push_back({2, "ben@example.com", "Ben", 6});
  sign_next(with_ben, admin_keys(), {code.id(), false});
  sign_next(with_ben, admin_keys(), {code.id(), false});
  must_store_signed();
  const std::size_t stored = chain_.versions().size();
  // A version of the chain, which names admin-1.
  sign_next(with_ben, admin_keys(), {std::nullopt, false});
  const proto::RulesVersions in_chain = bundle(3, 3);
  drop_unstored(stored);
  // The code makes Ben an admin and his laptop the only admin's device.
  mesh::Document taken = with_ben;
  taken.people[1].role = proto::MemberRole::Admin;
  taken.devices[0].role = proto::MemberRole::Member;
  taken.devices.back().role = proto::MemberRole::Admin;
  sign_next(taken, code, {std::nullopt, false});
  const proto::RulesVersions taken_back = bundle(3, 3);

  const proto::EndpointId key = code.id();
  const proto::EndpointId old_key = old_code.id();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint device = co_await client(testing::seeded_key(0x46));
    const ControlServer& control = *control_;
    const ControlError needs_admin{ControlErrorCode::Forbidden,
                                   std::string(RECOVERY_NEEDS_ADMIN_SIGN_IN)};
    auto proved = [&](const proto::EndpointId& proof) -> asio::awaitable<void> {
      auto note = [&control, &laptop, proof] {
        control.store_jobs()->recovering.note(laptop, proof);
      };
      co_await base::run_blocking(control.store().strand, std::move(note));
    };

    // Without a proof of the newest version's code it is a member's device like any other.
    EXPECT_EQ(refusal_of(co_await give(device, taken_back)), needs_admin);
    co_await proved(old_key);
    EXPECT_EQ(refusal_of(co_await give(device, taken_back)), needs_admin);

    co_await proved(key);
    EXPECT_EQ(refusal_of(co_await give(device, in_chain)), invalid(RECOVERY_NAMES_ONLY_ITSELF));
    EXPECT_EQ(stored_newest(), newest_is(2));
    EXPECT_EQ(co_await give(device, taken_back), DONE);
    EXPECT_EQ(stored_newest(), newest_is(3));
    const std::vector<std::string> records = control_records(db_);
    EXPECT_EQ(std::ranges::count(
                  records, std::string("gave the control plane versions 3 to 3 of the rules")),
              0);
    EXPECT_FALSE(records.empty());

    // The proof is used up.
    std::optional<proto::EndpointId> left;
    auto look = [&] {
      left = control.store_jobs()->recovering.lookup(laptop);
    };
    co_await base::run_blocking(control.store().strand, std::move(look));
    EXPECT_EQ(left, std::nullopt);
  });
}

TEST_F(GiveRequestTest, OnlyAnAdminDeviceTurnsSignedRulesOnOrGivesThemBack) {
  sign_next(office_with_box());
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint box = co_await client(box_key());
    transport::Endpoint phone = co_await client(phone_key());
    const ControlError forbidden{ControlErrorCode::Forbidden,
                                 std::string(proto::ONLY_ADMIN_DEVICES)};
    for (transport::Endpoint* device : {&box, &phone}) {
      EXPECT_EQ(refusal_of(co_await give(*device, bundle(1, 1))), forbidden);
      EXPECT_EQ(refusal_of(co_await restore(*device, bundle(1, 1))), forbidden);
    }
    EXPECT_EQ(stored_newest(), "NULL\n");
  });
}

TEST_F(GiveRequestTest, RestoreGivesBackAWholeChainOnlyWhileTheStoreHasNone) {
  for (int i = 0; i < 3; ++i) {
    sign_next(office_with_box());
  }
  // A chain of another network name, and one that admin-1 does not sign.
  auto chain_of = [&](mesh::Document document, const mesh::testing::DeviceKeys& signer) {
    RulesChainBuilder made;
    document.directory = mesh::directory_digest(directory_bytes());
    made.add(document, signer, ++time_ms_, {std::nullopt, false});
    return bundle(1, 1, true, &made);
  };
  mesh::Document renamed = office_with_box();
  renamed.name = "office-2";
  const mesh::testing::DeviceKeys* others[] = {&outsider_keys()};
  proto::RulesVersions broken = bundle(1, 3);
  broken.headers[1].sig[0] ^= 1;
  const ControlError not_ours = invalid(NOT_THIS_NETWORKS_RULES);
  struct Case {
    const char* name;
    proto::RulesVersions versions;
    ControlError want;
  };
  const Case cases[] = {
      {"a broken chain", broken,
       invalid(std::string("version 2 of the rules has a wrong signature"))},
      {"without the people directory", bundle(1, 3, false), not_ours},
      {"that does not start at the first version", bundle(2, 3), invalid(mesh::NO_FIRST_VERSION)},
      {"of another network name", chain_of(renamed, admin_keys()), not_ours},
      {"whose newest version the caller does not sign",
       chain_of(mesh::testing::network_of(others, 0, false), outsider_keys()), not_ours},
  };
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(refusal_of(co_await restore(admin, c.versions)), c.want);
    }
    EXPECT_EQ(stored_newest(), "NULL\n");

    EXPECT_EQ(co_await restore(admin, bundle(1, 3)), DONE);
    EXPECT_EQ(stored_newest(), newest_is(3));
    EXPECT_EQ(
        control_records(db_),
        std::vector<std::string>{std::string(
            "gave the control plane version 3 of the signed rules, which it did not know about")});
    // Once it has them, it keeps its own.
    EXPECT_EQ(co_await restore(admin, bundle(1, 3)), behind(3));
    EXPECT_EQ(control_records(db_).size(), 1u);
  });
}

// The office as its tables stand before its rules are signed: Ada, an admin, with her laptop
// "admin-1" at host 1, and one rule.
class FirstVersionTest : public testing::TrustServiceTest {
protected:
  FirstVersionTest() {
    exec(fmt::format("UPDATE networks SET range_v4 = 3323072512, range_v6 = 278180770546693 "
                     "WHERE id = '{}'",
                     OFFICE));
    exec(fmt::format("INSERT INTO users (id, network, email, name, role, created_ms) VALUES (1, "
                     "'{}', 'ada@example.com', 'Ada', 'admin', 5)",
                     OFFICE));
    enrol_admin();
    set(admin_keys().id(), "user_id = 1, host = 1");
  }

  // The first version that describes those tables, with the rule that lets everyone do
  // everything, which the store gives each unsigned network once when it opens.
  mesh::Document matching() {
    mesh::Document document = office_document();
    document.devices[0].host = 1;
    using proto::Selector;
    document.access = {{2, {Selector{Selector::Any{}}, Selector{Selector::Any{}}, {127}}}};
    document.next = 3;
    document.dns = get_dns_settings(store_, OFFICE).value().settings;
    return document;
  }

  // The first version of `document`, signed by `signer`, with the directory or without.
  proto::RulesVersions first_of(mesh::Document document,
                                const mesh::testing::DeviceKeys& signer = admin_keys(),
                                bool with_directory = true,
                                std::optional<proto::EndpointId> recovery = {}) {
    mesh::Directory directory;
    directory.salt.fill(7);
    directory.people = people_;
    const base::Bytes directory_bytes = *mesh::encode_directory(directory);
    document.directory = mesh::directory_digest(directory_bytes);
    chain_ = {};
    chain_.add(document, signer, T0, {recovery, false});
    proto::TrustState state = chain_.state();
    return {state.headers, state.document, with_directory ? directory_bytes : base::Bytes{}, {}};
  }

  // The versions are copied into the request first: g++ 12 would destroy a temporary that a
  // coroutine takes by value within a co_await twice.
  asio::awaitable<std::optional<TrustReply>> give(transport::Endpoint& device,
                                                  const proto::RulesVersions& versions) {
    TrustRequest request{TrustRequest::Give{versions}};
    co_return co_await answer(device, std::move(request));
  }
};

TEST_F(FirstVersionTest, TurnsSignedRulesOnWithOneVersionThatStillDescribesTheTables) {
  auto resigned = [&](std::function<void(proto::Header&)> change) {
    proto::RulesVersions versions = first_of(matching());
    proto::Header header = versions.headers[0].header;
    change(header);
    versions.headers[0] = mesh::sign_rules_header(admin_keys().ed, header);
    return versions;
  };
  proto::RulesVersions two = first_of(matching());
  {
    mesh::Document document = matching();
    document.directory = mesh::directory_digest(two.directory);
    chain_.add(document, admin_keys(), T0 + 1, {std::nullopt, false});
    two.headers.push_back(chain_.versions().back().header);
    two.document = chain_.versions().back().document;
  }
  const ControlError no_first = invalid(NO_FIRST_VERSION_OF_RULES);
  struct Case {
    const char* name;
    proto::RulesVersions versions;
  };
  const Case cases[] = {
      {"numbered 2", resigned([](proto::Header& h) { h.number = 2; })},
      {"after another version", resigned([](proto::Header& h) { h.before.fill(1); })},
      {"signed by another device", first_of(matching(), outsider_keys())},
      {"with a second version", two},
      {"without the people directory", first_of(matching(), admin_keys(), false)},
  };
  mesh::Document other_host = matching();
  other_host.devices[0].host = 2;
  const mesh::testing::DeviceKeys& code = mesh::testing::device_keys(8);
  const proto::RulesVersions first = first_of(matching(), admin_keys(), true, code.id());

  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(refusal_of(co_await give(admin, c.versions)), no_first);
    }
    // The tables changed since the device drafted: it drafts again from them.
    EXPECT_EQ(co_await give(admin, first_of(other_host)), behind(0));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM trust"), "0\n");
    EXPECT_TRUE(control_records(db_).empty());

    EXPECT_EQ(co_await give(admin, first), DONE);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM trust_headers"), "1\n");
    EXPECT_EQ(control_records(db_), std::vector<std::string>{fmt::format(
                                        "turned on signed rules with a recovery code: from now on "
                                        "only admins' devices change the network (fingerprint {})",
                                        mesh::hash_signers(first.headers[0].header))});
  });
}

TEST(GiveRequestHelpersTest, BundleHasAVersionOnlyWithItsNumberAndHeaderHash) {
  proto::SignedHeader third;
  third.header.number = 3;
  third.header.time_ms = 10;
  const proto::Bytes32 hash = mesh::hash_rules_header(third.header);
  const std::vector<proto::SignedHeader> headers = {third};
  EXPECT_TRUE(bundle_has_version(headers, 3, hash));
  EXPECT_FALSE(bundle_has_version(headers, 4, hash));
  proto::Bytes32 other = hash;
  other[0] ^= 1;
  EXPECT_FALSE(bundle_has_version(headers, 3, other));
  EXPECT_FALSE(bundle_has_version({}, 3, hash));
}

} // namespace
} // namespace quorvel::control
