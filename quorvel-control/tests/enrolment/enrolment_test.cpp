/*
 * Enrols devices in the three ways the store offers, by join key, by a signed-in person and by an
 * email sign-up, and checks what is let in, made to wait or refused. The tests mostly call the
 * store functions directly on `store_`, then read the effect back through getters or plain SQL on
 * `db_`. The time is an argument of the enrolment calls, so expiry is tested by passing T0 plus an
 * offset instead of waiting. Refusals are compared as whole StoreError values, and several tests
 * also check that a refused call left the rows as they were.
 */
#include "quorvel/control/enrolment/enrolment.h"

#include "../signed_rules_fixture.h"

#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

using testing::T0;
// Equal to the 3600 seconds the tests give as a key's expiry or as the device age limit: 3600 *
// 1000 ms.
constexpr std::uint64_t HOUR_MS = 3'600'000;

// The hostname is what a device's name is made from, so it is the one part that varies here.
proto::DeviceInfo info(const std::string& hostname) {
  return {hostname, "linux", "x86_64", "1.0"};
}

// Shortcuts for setting up a network and for reading single columns, so that the tests can check
// stored state as well as returned values.
class EnrolmentTest : public NetworkStoreTest {
protected:
  // Writes the flag straight into the table. The id is pasted into the SQL text, so pass one of
  // the fixture's constants.
  void approve_devices(const std::string& network) {
    exec("UPDATE networks SET approve_devices = 1 WHERE id = '" + network + "'");
  }
  // A key that cannot be made is reported as a test failure and comes back as an empty
  // MadeJoinKey, because a function that returns a value cannot use ASSERT. The calling test
  // therefore runs on after such a failure.
  MadeJoinKey make_key(const JoinKeyTerms& terms, std::uint64_t now_ms,
                       const proto::Device* maker = nullptr, const std::string& network = OFFICE) {
    base::Result<MadeJoinKey> made = create_join_key(store_, network, terms, maker, now_ms);
    EXPECT_TRUE(made.has_value()) << (made ? ""
                                           : testing::store_error_of(made.error()).to_string());
    return made.value_or(MadeJoinKey{});
  }
  // Gives -1 when the key has no row, which keeps a removed key apart from one that is stored but
  // unused (0).
  std::int64_t uses_of(const MadeJoinKey& key) {
    SQLite::Statement uses(db_, "SELECT uses FROM join_keys WHERE hash = ?1");
    // The table is searched by the 32-byte hash of the key's text, so the text itself is needed
    // here, not the short id.
    const JoinKeyHash hash = join_key_hash(key.key);
    uses.bind(1, hash.data(), 32);
    return uses.executeStep() ? uses.getColumn(0).getInt64() : -1;
  }
  // The moment a device's age is counted from. A store error makes value() throw, which fails the
  // test.
  std::int64_t age_start(const proto::EndpointId& id) {
    return get_device_age_start_ms(store_, id).value();
  }
  // Unwraps twice: the outer value() throws on a store error, the inner one when there is no such
  // device.
  proto::Device device(const proto::EndpointId& id, std::uint64_t now_ms = T0) {
    return get_device(store_, id, now_ms).value().value().device;
  }
};

// Walks a table of terms. A refused case must add no row, and an accepted one must show the
// expected kind, role and person in the network's list of keys.
TEST_F(EnrolmentTest, KeysAreMadeOnTheirTermsAndRefusedOnBadOnes) {
  add_person(1, OFFICE, "ann@example.com", "admin");
  add_person(2, OFFICE, "bo@example.com", "member");
  struct Case {
    const char* name;
    JoinKeyTerms terms;
    // When empty, the key must be made, and the fields below say how it is listed. Their defaults
    // describe a plain machine key that belongs to nobody.
    std::optional<StoreError> refusal;
    proto::DeviceKind kind = proto::DeviceKind::Agent;
    proto::MemberRole role = proto::MemberRole::Member;
    std::optional<std::string> person;
  };
  // Shared by two cases: an expiry one second over the week, and no expiry at all, which counts as
  // too long for an admin key.
  const auto too_long = StoreError::invalid(std::string(mesh::ADMIN_INVITES_LAST_A_WEEK));
  const Case cases[] = {
      {"a machine for a person",
       {.person = "ann@example.com"},
       StoreError::invalid(std::string(mesh::MACHINES_BELONG_TO_NOBODY))},
      {"a person who is not here",
       {.person = "Zed@example.com", .client = true},
       StoreError::not_found("person Zed@example.com (add them with `qv user add`)")},
      {"a reusable machine key for ever", {.reusable = true}, std::nullopt},
      {"for a member",
       {.person = " BO@example.com", .client = true, .member = false},
       std::nullopt,
       proto::DeviceKind::Client,
       proto::MemberRole::Member,
       "bo@example.com"},
      {"for an admin, a week",
       {.person = "ann@example.com", .expiry = 604800, .client = true},
       std::nullopt,
       proto::DeviceKind::Client,
       proto::MemberRole::Admin,
       "ann@example.com"},
      {"for an admin, a week and a second",
       {.person = "ann@example.com", .expiry = 604801, .client = true},
       too_long},
      {"an admin key for ever", {.client = true, .member = false}, too_long},
      {"a reusable admin key",
       {.expiry = 60, .client = true, .member = false, .reusable = true},
       StoreError::invalid(std::string(mesh::ADMIN_KEYS_NOT_REUSABLE))},
      {"an admin key for a minute",
       {.expiry = 60, .client = true, .member = false},
       std::nullopt,
       proto::DeviceKind::Client,
       proto::MemberRole::Admin},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Keys of earlier cases stay stored, so a refusal is checked against the count just before the
    // call, not against zero.
    const std::int64_t before = count_rows("join_keys");
    base::Result<MadeJoinKey> made = create_join_key(store_, OFFICE, test.terms, nullptr, T0);
    if (test.refusal) {
      EXPECT_EQ(testing::store_error_of(made.error()), *test.refusal);
      EXPECT_EQ(count_rows("join_keys"), before);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().chain_text();
    // "qvk-" is 4 characters and the rest is 48 hex digits, which stand for 24 bytes.
    ASSERT_EQ(made->key.size(), 52u);
    EXPECT_TRUE(made->key.starts_with("qvk-"));
    // Decoding what follows the prefix shows that it consists of hex digits.
    EXPECT_TRUE(base::from_hex(std::string_view(made->key).substr(4)).has_value());
    // An expiry of 0 means the key has no end. Otherwise seconds become milliseconds: 60 gives T0
    // + 60000.
    EXPECT_EQ(made->expires_ms, test.terms.expiry == 0
                                    ? std::nullopt
                                    : std::optional<std::uint64_t>(T0 + test.terms.expiry * 1000));
    EXPECT_TRUE(is_join_key_usable(store_, made->key, T0));
    const std::vector<proto::JoinKeyInfo> keys = list_join_keys(store_, OFFICE, T0).value();
    // A key is listed under the first 12 hex digits of its hash, so whoever holds the key can work
    // out its id.
    const std::string id = base::to_hex(join_key_hash(made->key)).substr(0, 12);
    // The list also holds the keys of earlier cases, so the new one is looked up by id and not by
    // position.
    const auto listed = std::find_if(keys.begin(), keys.end(),
                                     [&](const proto::JoinKeyInfo& key) { return key.id == id; });
    ASSERT_NE(listed, keys.end());
    EXPECT_EQ(listed->kind, test.kind);
    EXPECT_EQ(listed->role, test.role);
    EXPECT_EQ(listed->user, test.person);
    EXPECT_EQ(listed->reusable, test.terms.reusable);
  }
}

// Runs several keys through first use, second use, expiry and revocation in a network that
// approves devices, then checks the use counts and the clearing out of dead keys.
TEST_F(EnrolmentTest, UsesExpiryAndRevocationDecideWhetherAKeyEnrols) {
  approve_devices(OFFICE);
  const MadeJoinKey single = make_key({.client = true}, T0);
  const MadeJoinKey reusable = make_key({.client = true, .reusable = true}, T0);
  const MadeJoinKey hour = make_key({.expiry = 3600, .client = true, .reusable = true}, T0);
  const MadeJoinKey revoked = make_key({.reusable = true}, T0);
  const std::string revoked_id = base::to_hex(join_key_hash(revoked.key)).substr(0, 12);

  // The id is accepted with spaces around it, and the answer carries it without them.
  ASSERT_EQ(revoke_join_key(store_, OFFICE, fmt::format(" {} ", revoked_id), T0).value().id,
            revoked_id);
  // Revoking a second time is a not-found refusal, not a silent success.
  EXPECT_EQ(testing::store_error_of(revoke_join_key(store_, OFFICE, revoked_id, T0).error()),
            StoreError::not_found("join key " + revoked_id));

  // The steps share one store and depend on their order: "single use, again" is refused because
  // the step before it spent the key. Their devices differ, so that no step is a repeated
  // enrolment of a known device.
  struct Step {
    const char* name;
    // Null stands for a key the store has not made.
    const MadeJoinKey* key;
    // Whitespace put after the key, as pasting may leave it. It must not keep a valid key from
    // matching.
    std::string typed_suffix;
    std::uint8_t device;
    std::uint64_t now_ms;
    std::optional<proto::DeviceStatus> status; // none: refused as an invalid key
  };
  // The hour key still works at T0 + 3,599,999 ms and is refused at T0 + 3,600,000 ms, so the
  // moment of expiry itself is already too late.
  const Step steps[] = {
      // A single-use key from an admin lets the computer in although the network approves.
      {"single use, first", &single, "\n", 1, T0, proto::DeviceStatus::Active},
      {"single use, again", &single, "", 2, T0, std::nullopt},
      // A reusable key does not: the computer waits.
      {"reusable, first", &reusable, "", 3, T0, proto::DeviceStatus::Pending},
      {"reusable, second", &reusable, " ", 4, T0 + 1, proto::DeviceStatus::Pending},
      {"an hour, just before", &hour, "", 5, T0 + HOUR_MS - 1, proto::DeviceStatus::Pending},
      {"an hour, exactly then", &hour, "", 6, T0 + HOUR_MS, std::nullopt},
      {"revoked", &revoked, "", 7, T0, std::nullopt},
      {"never made", nullptr, "", 8, T0, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The made-up key has the 52 characters of a real one, so it is not refused for its length.
    const std::string key =
        (step.key != nullptr ? step.key->key : "qvk-" + std::string(48, '0')) + step.typed_suffix;
    const std::int64_t devices = count_rows("devices");
    base::Result<DeviceRow> enrolled =
        enrol_with_join_key(store_, key, device_id(step.device), info("host"), step.now_ms);
    if (!step.status) {
      // Spent, expired, revoked and unknown keys get the same refusal, so the answer does not tell
      // which of these it was.
      EXPECT_EQ(testing::store_error_of(enrolled.error()), StoreError(StoreError::InvalidKey{}));
      EXPECT_EQ(count_rows("devices"), devices);
      continue;
    }
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error().chain_text();
    EXPECT_EQ(enrolled->network, OFFICE);
    EXPECT_EQ(enrolled->device.status, *step.status);
  }
  // Refused attempts are not counted: the single-use key was tried twice and stands at 1, the hour
  // key likewise. The revoked key gives -1 because its row is gone.
  EXPECT_EQ(uses_of(single), 1);
  EXPECT_EQ(uses_of(reusable), 2);
  EXPECT_EQ(uses_of(hour), 1);
  EXPECT_EQ(uses_of(revoked), -1);

  // The next key made clears out the spent and the expired ones, of every network.
  const MadeJoinKey home = make_key({.expiry = 1, .reusable = true}, T0, nullptr, HOME);
  // By this time the hour key has just expired and the HOME key, which ran for one second, is long
  // past its end. The single-use key goes because it is spent. The reusable key has no expiry and
  // keeps both its row and its count of 2.
  make_key({.reusable = true}, T0 + HOUR_MS);
  EXPECT_EQ(uses_of(single), -1);
  EXPECT_EQ(uses_of(hour), -1);
  EXPECT_EQ(uses_of(home), -1);
  EXPECT_EQ(uses_of(reusable), 2);
}

// A key made by a member's own computer is accepted under signed rules, where one made without a
// maker is refused, and it hands the maker's age on to the new computer.
TEST_F(EnrolmentTest, AMembersOwnKeyCarriesItsAgeAndWorksUnderSignedRules) {
  add_person(2, OFFICE, "bo@example.com", "member");
  add_device(device_id(1), OFFICE, "bo-laptop", "client");
  // There is one device row so far, so no WHERE is needed. 5000 is far from T0, which makes an
  // inherited age start easy to tell from a new one.
  exec("UPDATE devices SET user_id = 2, renewed_ms = 5000");
  // Read after the update, so that the maker passed to create_join_key carries its person.
  const proto::Device maker = device(device_id(1));
  // Signed last, once the people, the device and its age are in place.
  sign_rules(OFFICE);

  base::Result<MadeJoinKey> own = create_join_key(
      store_, OFFICE, {.person = "bo@example.com", .expiry = 3600, .client = true}, &maker, T0);
  ASSERT_TRUE(own.has_value()) << own.error().chain_text();
  // The maker is listed as its device name with the person in brackets.
  EXPECT_EQ(list_join_keys(store_, OFFICE, T0).value().at(0).created_by,
            "bo-laptop (bo@example.com)");
  // The same call with a null maker is refused, so it is the maker that makes the difference under
  // signed rules.
  EXPECT_EQ(testing::store_error_of(
                create_join_key(store_, OFFICE, {.client = true}, nullptr, T0).error()),
            StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)));

  // The new computer waits for the signed rules and starts its age where the maker's stands.
  base::Result<DeviceRow> enrolled =
      enrol_with_join_key(store_, own->key, device_id(2), info("bo-phone"), T0);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().chain_text();
  EXPECT_EQ(enrolled->device.status, proto::DeviceStatus::Pending);
  EXPECT_EQ(enrolled->device.user, "bo@example.com");
  // 5000 and not T0: adding a computer with one's own key gains no fresh age.
  EXPECT_EQ(age_start(device_id(2)), 5000);
}

// Follows one computer through repeated sign-ins, refused moves to another network or kind, and a
// change of person.
TEST_F(EnrolmentTest, EnrollingAgainKeepsTheDeviceAndItsLimits) {
  add_person(1, OFFICE, "ann@example.com", "member");
  add_person(2, OFFICE, "bo@example.com", "member");
  approve_devices(OFFICE);
  // Made in HOME, while the computer enrols in OFFICE, so that using it below is an attempt to
  // move between networks.
  const MadeJoinKey machine = make_key({.reusable = true}, T0, nullptr, HOME);

  // The first enrolment of the computer, its description cleaned and its name from it.
  base::Result<DeviceRow> first =
      enrol_signed_in_device(store_, OFFICE, "Ann@Example.com", true, "-app", device_id(1),
                             {"Ann's Laptop.local\n", "linux", "x86_64", "1.0"}, T0 + 10 * HOUR_MS);
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  // The name is the hostname in lower case without ".local", with other characters turned into
  // hyphens and the given suffix added: "Ann's Laptop.local" becomes "ann-s-laptop" and then
  // "ann-s-laptop-app". The stored hostname loses just the trailing newline.
  EXPECT_EQ(first->device.name, "ann-s-laptop-app");
  EXPECT_EQ(first->device.info.hostname, "Ann's Laptop.local");
  // Active although the network approves devices, because the call passed true. The call for bo at
  // the end passes false and gets Pending.
  EXPECT_EQ(first->device.status, proto::DeviceStatus::Active);

  // Signed in again earlier than its age start: the age only moves forward.
  ASSERT_TRUE(enrol_signed_in_device(store_, OFFICE, "ann@example.com", false, "", device_id(1),
                                     info("renamed"), T0)
                  .has_value());
  // The second sign-in came at T0, ten hours before the stored start, and the later of the two is
  // kept.
  EXPECT_EQ(age_start(device_id(1)), static_cast<std::int64_t>(T0 + 10 * HOUR_MS));
  // A new hostname updates the description but not the name, which stays as first given.
  EXPECT_EQ(device(device_id(1)).name, "ann-s-laptop-app");
  EXPECT_EQ(device(device_id(1)).info.hostname, "renamed");
  // The repeat passed false, yet the same person's computer is not sent back to wait.
  EXPECT_EQ(device(device_id(1)).status, proto::DeviceStatus::Active);

  struct Case {
    const char* name;
    // Held as a callable so that the enrolment runs inside the loop, under its own trace, and not
    // while the table is being built.
    std::function<base::Result<DeviceRow>()> enrol;
    StoreError refusal;
  };
  const Case cases[] = {
      {"into another network",
       [&] { return enrol_with_join_key(store_, machine.key, device_id(1), info("x"), T0); },
       StoreError(StoreError::AlreadyEnrolled{})},
      {"as another kind",
       [&] {
         // A machine key for the device's own network, so the network matches and the kind is the
         // one thing left to refuse.
         const MadeJoinKey office_machine = make_key({.reusable = true}, T0);
         return enrol_with_join_key(store_, office_machine.key, device_id(1), info("x"), T0);
       },
       StoreError::invalid("this device is already enrolled as client; remove it first")},
      {"an unknown person",
       [&] {
         return enrol_signed_in_device(store_, OFFICE, "zed@example.com", true, "", device_id(9),
                                       info("x"), T0);
       },
       StoreError::not_found("person zed@example.com")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    base::Result<DeviceRow> refused = test.enrol();
    EXPECT_EQ(testing::store_error_of(refused.error()), test.refusal);
  }
  // The first case tried this key on a device of another network; the count shows that the refusal
  // came without spending it.
  EXPECT_EQ(uses_of(machine), 0) << "a refused enrolment uses no key";

  // Another person signing in on it makes it theirs, to wait again in a network that approves.
  base::Result<DeviceRow> taken = enrol_signed_in_device(store_, OFFICE, "bo@example.com", false,
                                                         "", device_id(1), info("x"), T0 + 1);
  ASSERT_TRUE(taken.has_value()) << taken.error().chain_text();
  EXPECT_EQ(taken->device.user, "bo@example.com");
  EXPECT_EQ(taken->device.status, proto::DeviceStatus::Pending);
  // For a new owner the age starts afresh even if that moves it back, here from T0 + 10 hours to
  // T0 + 1. Moving forward alone holds for the same person signing in again.
  EXPECT_EQ(age_start(device_id(1)), static_cast<std::int64_t>(T0 + 1));
}

// Fills a person's allowance to the last device, then tries one more and one that is already
// counted.
TEST_F(EnrolmentTest, APersonHasAtMostSixtyFourDevices) {
  add_person(1, OFFICE, "ann@example.com", "member");
  // The ids run from 1 to the limit. The limit must stay below 200, because device 200 serves as
  // the one too many.
  for (std::uint8_t i = 1; i <= MAX_DEVICES_PER_PERSON; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    ASSERT_TRUE(enrol_signed_in_device(store_, OFFICE, "ann@example.com", true, "", device_id(i),
                                       info("pc"), T0)
                    .has_value());
  }
  EXPECT_EQ(testing::store_error_of(enrol_signed_in_device(store_, OFFICE, "ann@example.com", true,
                                                           "", device_id(200), info("pc"), T0)
                                        .error()),
            StoreError::invalid("a person can have at most 64 devices; remove one first"));
  // One of the 64 enrolling again is not counted again.
  EXPECT_TRUE(enrol_signed_in_device(store_, OFFICE, "ann@example.com", true, "", device_id(64),
                                     info("pc"), T0 + 1)
                  .has_value());
  // The devices share the hostname "pc", so a number is added to keep the names apart. Enrolling
  // again keeps "pc-64" and does not look for a new number.
  EXPECT_EQ(device(device_id(64)).name, "pc-64");
}

// Contrasts with networks without signed rules: sign-in here neither activates a new device, nor
// hands a device to another person, nor renews its age.
TEST_F(EnrolmentTest, UnderSignedRulesDevicesWaitAndExpiredOnesAskAgain) {
  add_person(1, OFFICE, "ann@example.com", "member");
  add_person(2, OFFICE, "bo@example.com", "member");
  // Enrolled before the rules are signed, so that device 1 is an existing member by the time they
  // apply.
  ASSERT_TRUE(enrol_signed_in_device(store_, OFFICE, "ann@example.com", true, "", device_id(1),
                                     info("laptop"), T0)
                  .has_value());
  // Set before signing, like the other setup. One hour is the limit that the last two sign-ins are
  // measured against.
  exec("UPDATE networks SET max_device_age_secs = 3600");
  sign_rules(OFFICE);

  base::Result<DeviceRow> waiting = enrol_signed_in_device(store_, OFFICE, "ann@example.com", true,
                                                           "", device_id(2), info("phone"), T0);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().chain_text();
  EXPECT_EQ(waiting->device.status, proto::DeviceStatus::Pending);

  // Without signed rules such a sign-in makes the computer the new person's; here it is refused.
  EXPECT_EQ(testing::store_error_of(enrol_signed_in_device(store_, OFFICE, "bo@example.com", true,
                                                           "", device_id(1), info("laptop"), T0)
                                        .error()),
            StoreError::invalid(std::string(DEVICE_OF_SOMEBODY_ELSE)));

  // Reads when the device last asked to be let in again, or nothing if the column is NULL. The
  // check matters because SQLite would turn NULL into 0.
  auto again_ms = [&] {
    SQLite::Statement again(db_, "SELECT again_ms FROM devices WHERE id = ?1");
    again.bind(1, device_id(1).bytes().data(), 32);
    again.executeStep();
    return again.getColumn(0).isNull() ? std::optional<std::int64_t>()
                                       : again.getColumn(0).getInt64();
  };
  // At an age of 3,599,999 ms the device is one millisecond short of the limit.
  ASSERT_TRUE(enrol_signed_in_device(store_, OFFICE, "ann@example.com", true, "", device_id(1),
                                     info("laptop"), T0 + HOUR_MS - 1)
                  .has_value());
  EXPECT_EQ(again_ms(), std::nullopt) << "not expired yet";
  base::Result<DeviceRow> expired = enrol_signed_in_device(
      store_, OFFICE, "ann@example.com", true, "", device_id(1), info("laptop"), T0 + HOUR_MS);
  ASSERT_TRUE(expired.has_value()) << expired.error().chain_text();
  // The call succeeds, but it does not revive the device: the status stays Expired and the request
  // is noted in `again_ms` with its time.
  EXPECT_EQ(expired->device.status, proto::DeviceStatus::Expired);
  EXPECT_EQ(again_ms(), static_cast<std::int64_t>(T0 + HOUR_MS));
  // Without signed rules a later sign-in would move the age start forward; here it stays at T0.
  EXPECT_EQ(age_start(device_id(1)), static_cast<std::int64_t>(T0)) << "the rules decide";
}

// Prepares the numbers held and the counter, enrols machines one after another and compares the
// numbers they receive.
TEST_F(EnrolmentTest, NoTwoDevicesShareAHostNumber) {
  struct Case {
    const char* name;
    // Numbers the file already holds (rows of older versions, or given by signed rules).
    std::vector<std::int64_t> held;
    // Where the search for a free number begins. It may point at a number that is already held.
    std::int64_t next_host;
    std::vector<std::optional<std::int64_t>> want;
  };
  // Second case: from 1 the search passes the held 1 and 2 and gives 3, then 4, then passes 5 and
  // gives 6. Third case: 4092 is free and given, 4093 is held, so the search goes back to the
  // lowest free numbers, which are 1 and, with 2 held, 3.
  const Case cases[] = {
      {"in order", {}, 1, {1, 2, 3}},
      {"past the numbers already held", {1, 2, 5}, 1, {3, 4, 6}},
      {"the last number, then the lowest free", {4093, 2}, 4092, {4092, 1, 3}},
  };
  // Not reset between cases, so no id is used twice: the cases take 3, 6 and 5 ids, 14 in all.
  std::uint8_t fill = 1;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Frees the numbers of the case before, so that `held` alone decides what is taken.
    exec("DELETE FROM devices");
    exec(fmt::format("UPDATE networks SET next_host = {} WHERE id = '{}'", test.next_host, OFFICE));
    for (std::int64_t host : test.held) {
      const proto::EndpointId id = device_id(fill++);
      add_device(id, OFFICE, fmt::format("held-{}", host));
      // The number is written by SQL after the row exists, which allows a held number that
      // `next_host` knows nothing about. The id is written as a hex blob literal.
      exec(fmt::format("UPDATE devices SET host = {} WHERE id = X'{}'", host, id.to_string()));
    }
    std::vector<std::optional<std::int64_t>> got;
    for (std::size_t i = 0; i < test.want.size(); ++i) {
      const proto::EndpointId id = device_id(fill++);
      const MadeJoinKey key = make_key({.reusable = true}, T0);
      ASSERT_TRUE(enrol_with_join_key(store_, key.key, id, info("m"), T0).has_value());
      got.push_back(get_device_host(store_, id).value());
    }
    EXPECT_EQ(got, test.want);
    // Counts the numbers used more than once within a network. NULLs are left out because GROUP BY
    // would put devices without a number into one group.
    EXPECT_EQ(db_.execAndGet("SELECT COUNT(*) FROM (SELECT host FROM devices WHERE host IS NOT "
                             "NULL GROUP BY network, host HAVING COUNT(*) > 1)")
                  .getInt(),
              0);
  }
}

// Uses a file of its own instead of the fixture, because it has to be written in an older layout
// before the store opens it.
TEST(EnrolmentOfOlderFiles, DevicesOfAnOlderFileAndNewOnesGetNumbersOfTheirOwn) {
  base::testing::TempFolder folder;
  const std::filesystem::path path = folder.path() / "control.db";
  // A file of the time host numbers came, where two devices hold numbers and `next_host` lags.
  const auto& migrations = detail::column_migrations();
  // Finds the step that added `host` by its name, so the test does not depend on its position in
  // the list.
  std::size_t host_step = 0;
  while (!(migrations[host_step].table == "devices" && migrations[host_step].column == "host")) {
    ++host_step;
  }
  // The index counts from 0, so one more is needed for the host step itself to be among those
  // applied.
  testing::make_older_file(path, host_step + 1);
  {
    // The inner block closes this connection before the store opens the file.
    SQLite::Database db = testing::raw_database(path);
    // Numbers 1 and 3 leave a gap at 2, and "laptop" is left without a number.
    db.exec("UPDATE devices SET host = 1 WHERE name = 'printer'");
    db.exec("UPDATE devices SET host = 3 WHERE name = 'build'");
  }
  Store store = testing::must_open(path);
  base::Result<MadeJoinKey> key = create_join_key(store, OFFICE, {.reusable = true}, nullptr, T0);
  ASSERT_TRUE(key.has_value()) << key.error().chain_text();
  ASSERT_TRUE(enrol_with_join_key(store, key->key, device_id(0x77), info("nas"), T0).has_value());

  // A separate connection, so it reads what has been committed to the file.
  SQLite::Database db = testing::raw_database(path);
  std::map<std::string, std::int64_t> hosts;
  SQLite::Statement rows(db, "SELECT name, host FROM devices WHERE network = ?1");
  rows.bind(1, OFFICE);
  while (rows.executeStep()) {
    hosts[rows.getColumn(0).getString()] = rows.getColumn(1).getInt64();
  }
  // The numbers already held stay, "laptop" gets the free 2 and the newly enrolled "nas" the next
  // one, 4. A device still without a number would read as 0 and fail the comparison.
  EXPECT_EQ(hosts, (std::map<std::string, std::int64_t>{
                       {"printer", 1}, {"build", 3}, {"laptop", 2}, {"nas", 4}}));
}

// The first sign-up of an address makes a network with that person as admin, and later ones find
// it again.
TEST_F(EnrolmentTest, ASignUpByEmailMakesTheNetworkOnceAndLetsTheFirstComputerIn) {
  base::Result<EmailEnrolment> first =
      enrol_by_email(store_, " Ann@Example.com", device_id(1), info("laptop"), T0);
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  EXPECT_TRUE(first->made_network);
  const std::string network = first->device.network;
  // The address is trimmed and put in lower case before it names the network.
  EXPECT_EQ(first->device.network_name, "ann@example.com");
  EXPECT_EQ(first->device.device.name, "laptop-app");
  // The new network approves devices, as checked below, but its first computer does not wait,
  // since nobody is there yet to approve it.
  EXPECT_EQ(first->device.device.status, proto::DeviceStatus::Active);
  EXPECT_EQ(first->device.device.role, proto::MemberRole::Admin);
  const UserRow admin = find_user_by_email(store_, network, "ann@example.com").value().value();
  EXPECT_EQ(admin.user.role, proto::MemberRole::Admin);
  EXPECT_TRUE(get_network_settings(store_, network).value().approve_devices);
  const StoredDnsSettings dns = get_dns_settings(store_, network).value();
  EXPECT_EQ(dns.revision, 1u);
  // The DNS domain is worked out from the network's name together with its id.
  EXPECT_EQ(dns.settings.domain, make_network_name("ann@example.com", network));
  EXPECT_EQ(find_email_sign_in_network(store_, "ANN@example.com").value(), network);

  // The next computer of the address, in other letters, comes into the same network and waits.
  base::Result<EmailEnrolment> second =
      enrol_by_email(store_, "ann@EXAMPLE.com", device_id(2), info("phone"), T0);
  ASSERT_TRUE(second.has_value()) << second.error().chain_text();
  EXPECT_FALSE(second->made_network);
  EXPECT_EQ(second->device.network, network);
  EXPECT_EQ(second->device.device.status, proto::DeviceStatus::Pending);

  // A device of another network cannot sign up; a network named like the address makes the
  // next one's name end in 2.
  add_device(device_id(3), HOME, "desk", "client");
  EXPECT_EQ(testing::store_error_of(
                enrol_by_email(store_, "bo@example.com", device_id(3), info("desk"), T0).error()),
            StoreError(StoreError::AlreadyEnrolled{}));
  // Sharing the name does not make this the address's sign-in network, so bo gets a separate one,
  // with a number to tell them apart.
  add_network("c0ffeec0ffeec0ff", "bo@example.com");
  base::Result<EmailEnrolment> named =
      enrol_by_email(store_, "bo@example.com", device_id(4), info("desk"), T0);
  ASSERT_TRUE(named.has_value()) << named.error().chain_text();
  EXPECT_EQ(named->device.network_name, "bo@example.com 2");
}

// Fails the sign-up through its source of random bytes and compares the rows of the file before
// and after.
TEST_F(EnrolmentTest, ASignUpThatFailsLeavesNoNetworkBehind) {
  // Stands in for the random source and fails at the first request for bytes.
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Result<void> {
    return std::unexpected(base::Error("no entropy"));
  };
  const std::string before = testing::dump_rows(path_);
  // The refusal carries a fixed text and keeps the source's own error as its cause.
  EXPECT_EQ(testing::store_error_of(
                enrol_by_email(store_, "ann@example.com", device_id(1), info("laptop"), T0, broken)
                    .error()),
            StoreError::invalid(std::string(NO_RANDOMNESS), base::Error("no entropy")));
  EXPECT_EQ(testing::dump_rows(path_), before);
}

} // namespace
} // namespace quorvel::control
