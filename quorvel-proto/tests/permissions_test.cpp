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

TEST(PermissionSetText, NamesAllOrNoneElseEachInPermissionOrder) {
  struct Case {
    std::uint8_t bits;
    std::string want;
  };
  const Case cases[] = {
      {0x7f, "all"},
      {0x00, "none"},
      // Bit 7 is no permission.
      {0xff, "all"},
      {0x80, "none"},
      {0x09, "exec,write"},
      {0x41, "exec,usb"},
      {0x06, "shell,read"},
      {0x7e, "shell,read,write,screen,device,usb"},
      {0x3f, "exec,shell,read,write,screen,device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(permission_set_text(Permissions{c.bits}), c.want);
  }
}

} // namespace
} // namespace quorvel::proto
