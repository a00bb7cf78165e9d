#include "quorvel/control/people/store/people.h"

#include "../../network_fixture.h"

#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::device_id;
using testing::NetworkStoreTest;
using testing::OFFICE;

class PeopleTest : public NetworkStoreTest {};

TEST_F(PeopleTest, PeopleReadWithTheirDeviceCounts) {
  db_.exec(std::string("INSERT INTO users (id, network, email, name, role, created_ms) VALUES "
                       "(1, '") +
           OFFICE + "', 'max@example.com', 'Max', 'Admin', -1), (2, '" + OFFICE +
           "', 'ada@example.com', 'Ada', 'admin', 7)");
  add_device(device_id(1), OFFICE, "a", "client");
  add_device(device_id(2), OFFICE, "b", "client");
  db_.exec("UPDATE devices SET user_id = 2");

  base::Result<std::vector<UserRow>> people = list_users(store_, OFFICE);
  ASSERT_TRUE(people.has_value()) << people.error().chain_text();
  ASSERT_EQ(people->size(), 2u);
  EXPECT_EQ(people->at(0),
            (UserRow{2, {"ada@example.com", "Ada", proto::MemberRole::Admin, 2, 7}}));
  // "Admin" is not the stored word, and a time before 1970 reads as 0.
  EXPECT_EQ(people->at(1),
            (UserRow{1, {"max@example.com", "Max", proto::MemberRole::Member, 0, 0}}));

  EXPECT_EQ(find_user_by_email(store_, OFFICE, "  ADA@example.com\n").value(), people->at(0));
  EXPECT_EQ(find_user_by_email(store_, OFFICE, "bob@example.com").value(), std::nullopt);
  EXPECT_EQ(find_user_by_email(store_, testing::HOME, "ada@example.com").value(), std::nullopt);
}

} // namespace
} // namespace quorvel::control
