#include "quorvel/proto/permissions.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::proto {
namespace {
using testing::expect_wire_form;
using testing::hex;

TEST(Permissions, AreOneByteOfBitsInPermissionOrder) {
  const Permissions exec_read = decode<Permissions>(hex("05")).value();
  for (std::uint32_t i = 0; i < variant_count(Permission{}); ++i) {
    const auto permission = static_cast<Permission>(i);
    SCOPED_TRACE(std::string(to_string(permission)));
    EXPECT_EQ(exec_read.contains(permission),
              permission == Permission::Exec || permission == Permission::Read);
    EXPECT_TRUE(ALL_PERMISSIONS.contains(permission));
  }
  Permissions built;
  built.insert(Permission::Usb);
  built.insert(Permission::Shell);
  expect_wire_form(built, "42");
  expect_wire_form(ALL_PERMISSIONS, "7f");
}

} // namespace
} // namespace quorvel::proto
