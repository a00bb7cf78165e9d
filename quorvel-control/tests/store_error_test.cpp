/*
 * Checks the two faces of StoreError: the text shown locally and the code and message sent to a
 * device. For most kinds the two texts agree, but a database failure goes out as a generic storage
 * error. The second test follows such a failure through its cause into the error chain.
 */
#include "quorvel/control/store_error.h"

#include <gtest/gtest.h>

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
    // The fmt formatter is a separate route to the text and has to agree with to_string().
    EXPECT_EQ(fmt::format("{}", test.error), test.text);
    EXPECT_EQ(store_error_to_control_error(test.error),
              (proto::ControlError{test.code, test.wire}));
  }
}

TEST(StoreError, DatabaseFailureCarriesSqlitesErrorAsItsCause) {
  const StoreError locked = StoreError::db(DbError{5, 5, "database is locked"});
  ASSERT_NE(locked.cause(), nullptr);
  EXPECT_EQ(locked.cause()->message, "database is locked");
  const base::Error error = locked.to_error();
  // The outer layer repeats the cause's message behind the "database: " prefix, and the bare
  // message follows as its own layer.
  EXPECT_EQ(error.chain(),
            (std::vector<std::string>{"database: database is locked", "database is locked"}));
  // SQLite's code 5 is SQLITE_BUSY, and that meaning must survive the conversion so that callers
  // can recognise a lock conflict.
  EXPECT_TRUE(error.is(base::ErrorKind::Busy));

  EXPECT_EQ(StoreError::invalid("x").cause(), nullptr);
  // Without an id the text leaves the number out, and without a cause the chain has a single
  // layer.
  EXPECT_EQ(StoreError::not_found(MISSING_NETWORK).to_error().chain(),
            (std::vector<std::string>{"network not found"}));
}

} // namespace
} // namespace quorvel::control
