/*
 * Checks the two faces of a store error: the full text for logs and the reduced control error that
 * is sent to a device. A StoreError becomes a base::Error, may gain layers of context on the way
 * up, and is then turned into a control error that looks beneath those layers. Refusals reach the
 * device in their own words, while database and outside failures become one fixed text and their
 * details go to the log. The last test follows this path from a real SQLite failure.
 */
#include "quorvel/control/store/store_error.h"

#include "../network_fixture.h"

#include "quorvel/control/enrolment/enrolment.h"
#include "quorvel/control/people/store/join_keys.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::control {
namespace {

using proto::ControlErrorCode;

TEST(StoreError, ShowsItsTextAndReachesDevicesAsItsControlError) {
  struct Case {
    const char* name;
    StoreError error;
    std::string text;
    ControlErrorCode code;
    std::string wire;
  };
  // The database case is the only one whose text and wire differ; the refusals are sent word for
  // word. not_found puts the id inside the text, so device and 7 give device 7 not found.
  const Case cases[] = {
      {"invalid key", StoreError::InvalidKey{}, "join key is invalid, already used or expired",
       ControlErrorCode::InvalidKey, "join key is invalid, already used or expired"},
      {"already enrolled", StoreError::AlreadyEnrolled{},
       "this device is already enrolled in another network", ControlErrorCode::Forbidden,
       "this device is already enrolled in another network"},
      {"not found", StoreError::not_found(MISSING_DEVICE, "7"), "device 7 not found",
       ControlErrorCode::NotFound, "device 7 not found"},
      {"invalid", StoreError::invalid("a device can have at most 32 tags"),
       "a device can have at most 32 tags", ControlErrorCode::Invalid,
       "a device can have at most 32 tags"},
      // A device never learns what the database said.
      {"database", StoreError::db(DbError{5, 5, "database is locked"}),
       "database: database is locked", ControlErrorCode::Internal, "control plane storage error"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.error.to_string(), test.text);
    // The formatter has to agree with to_string, since messages are built both ways.
    EXPECT_EQ(fmt::format("{}", test.error), test.text);
    EXPECT_EQ(to_control_error_passing_refusals(test.error.to_error()),
              (proto::ControlError{test.code, test.wire}));
  }
}

TEST(StoreError, DatabaseFailureCarriesSqlitesErrorAsItsCause) {
  const StoreError locked = StoreError::db(DbError{5, 5, "database is locked"});
  ASSERT_NE(locked.cause(), nullptr);
  EXPECT_EQ(locked.cause()->message, "database is locked");
  const base::Error error = locked.to_error();
  // The chain runs from the outermost layer inwards. SQLite's message appears twice because the
  // store error's own text already includes that of its cause, which anything printing the whole
  // chain has to allow for.
  EXPECT_EQ(error.chain(),
            (std::vector<std::string>{"database: database is locked", "database is locked"}));
  EXPECT_TRUE(error.is(base::ErrorKind::Busy));
  // The typed store error stays reachable inside the general error, which is how the conversion
  // for devices can tell a refusal from a failure.
  ASSERT_NE(error.reason<StoreError>(), nullptr);
  EXPECT_EQ(*error.reason<StoreError>(), locked);

  // A refusal that no failure led to has no cause, and its chain is a single layer.
  EXPECT_EQ(StoreError::invalid("x").cause(), nullptr);
  EXPECT_EQ(StoreError::not_found(MISSING_NETWORK).to_error().chain(),
            (std::vector<std::string>{"network not found"}));
}

TEST(StoreError, RefusalMadeByAFailureKeepsItAsItsOwnLayers) {
  const base::Error cause =
      base::Error("entropy pool gone", base::ErrorKind::Io).context("reading the generator");
  const StoreError refused = StoreError::invalid(std::string(NO_RANDOMNESS), cause);
  // to_string joins the refusal and the layers of its cause into one line, outermost first.
  EXPECT_EQ(refused.to_string(), "no randomness: reading the generator: entropy pool gone");
  const base::Error error = refused.to_error().context("making network lab");
  // Here the refusal's layer holds only its own words, so nothing is repeated, unlike the database
  // error above.
  EXPECT_EQ(error.chain(),
            (std::vector<std::string>{"making network lab", "no randomness",
                                      "reading the generator", "entropy pool gone"}));
  // The kind was set on the innermost error and must survive both the refusal and the added
  // context.
  EXPECT_TRUE(error.is(base::ErrorKind::Io));
  ASSERT_NE(error.reason<StoreError>(), nullptr);
  EXPECT_EQ(*error.reason<StoreError>(), refused);
  // A device receives the whole text, as before the cause was kept apart.
  EXPECT_EQ(to_control_error_passing_refusals(error),
            (proto::ControlError{proto::ControlErrorCode::Invalid, refused.to_string()}));
  // Equality looks at the cause as well as the text: an error with the same words but no cause is
  // a different one.
  EXPECT_NE(refused, StoreError::invalid(refused.to_string()));
}

TEST(StoreError, ContextAboveAFailureLeavesWhatTheDeviceReceives) {
  struct Case {
    const char* name;
    base::Error error;
    proto::ControlError passing_refusals;
    std::string logged;
  };
  // What a device gets for anything that is not a refusal. It is also the expected answer of
  // to_internal_control_error for every case below.
  const proto::ControlError internal{ControlErrorCode::Internal,
                                     std::string(proto::CONTROL_STORAGE_ERROR)};
  const Case cases[] = {
      {"a refusal beneath context",
       StoreError::invalid("a device can have at most 32 tags")
           .to_error()
           .context("tagging device {}", "laptop"),
       {ControlErrorCode::Invalid, "a device can have at most 32 tags"},
       "tagging device laptop: a device can have at most 32 tags"},
      {"a database failure beneath context, its message logged once",
       StoreError::db(DbError{5, 5, "database is locked"})
           .to_error()
           .context("enrolling device {}", 7),
       internal, "enrolling device 7: database: database is locked"},
      {"a failure from outside the store", base::Error("the disk is full").context("saving"),
       internal, "saving: the disk is full"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ::testing::internal::CaptureStderr();
    // The two conversions differ for a refusal: this one sends its text without the context
    // tagging device laptop, while the next hides even that.
    EXPECT_EQ(to_control_error_passing_refusals(test.error), test.passing_refusals);
    EXPECT_EQ(to_internal_control_error(test.error), internal);
    // GoogleTest allows one capture of stderr at a time, so it must end here, before the next case
    // starts its own.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(test.logged), std::string::npos) << logged;
    // Logging the whole chain would print database is locked a second time after a colon. The
    // expected text followed by a colon must therefore not appear.
    EXPECT_EQ(logged.find(test.logged + ": "), std::string::npos) << logged;
  }
}

// A suite of its own, because GoogleTest does not let TEST and TEST_F share a suite name and
// StoreError is used with TEST.
class StoreFailureTest : public testing::NetworkStoreTest {};

TEST_F(StoreFailureTest, DatabaseFailureWhileEnrollingIsLoggedAndNeverSentToTheDevice) {
  constexpr std::uint64_t NOW = 1'700'000'000'000;
  // The key is made before the trigger exists and used at the same NOW, so enrolment is not turned
  // away for an expired key.
  const MadeJoinKey key = create_join_key(store_, testing::OFFICE, {}, nullptr, NOW).value();
  // SQLite itself refuses the device's row.
  db_.exec("CREATE TRIGGER refuse BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'the disk "
           "gave up'); END");
  // Enrolment gets as far as inserting the device, where RAISE(ABORT) fails the statement with the
  // trigger's text as SQLite's message.
  const base::Result<DeviceRow> enrolled = enrol_with_join_key(
      store_, key.key, testing::device_id(7), {"box", "linux", "x86_64", "1.0"}, NOW);
  ASSERT_FALSE(enrolled.has_value());
  // Makes sure the failure is the database's and not a refusal, whose text would rightly be sent
  // to the device.
  ASSERT_TRUE(testing::store_error_of(enrolled.error()).is<StoreError::Db>())
      << enrolled.error().chain_text();

  ::testing::internal::CaptureStderr();
  // The capture surrounds only this call, so the logged line must come from the conversion and not
  // from the enrolment before it.
  const proto::ControlError sent = to_control_error_passing_refusals(enrolled.error());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sent, (proto::ControlError{ControlErrorCode::Internal,
                                       std::string(proto::CONTROL_STORAGE_ERROR)}));
  EXPECT_NE(logged.find("database: the disk gave up"), std::string::npos) << logged;
}

} // namespace
} // namespace quorvel::control
