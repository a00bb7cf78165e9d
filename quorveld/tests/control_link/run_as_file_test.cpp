#include "quorvel/agent/control_link/run_as_file.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/testing/hex_bytes.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvel::agent {
namespace {

proto::Sealed sealed_for(const crypto::EndpointId& machine) {
  proto::Sealed sealed;
  sealed.machine = machine;
  sealed.account = "sql";
  sealed.version = 300;
  sealed.ephemeral.fill(0xAB);
  sealed.sealed = {1, 2, 3};
  return sealed;
}

TEST(RunAsFile, EmptyDeliveryIsThreeZeroBytes) {
  auto bytes = run_as_file_bytes({}, {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (base::Bytes{0, 0, 0}));
}

TEST(RunAsFile, LayoutIsTheDeliveryThenTheTags) {
  const crypto::EndpointId machine = mesh::DeviceKey::generate().value().id();
  const proto::WatchRunAs delivery{{0x10, 0x20}, {sealed_for(machine)}};
  auto bytes = run_as_file_bytes(delivery, {"web", "db"});
  ASSERT_TRUE(bytes);
  // Exact bytes, written out field by field.
  base::Bytes expected = base::testing::hex_bytes("02 1020 01");
  expected.insert(expected.end(), machine.view().begin(), machine.view().end());
  const base::Bytes rest =
      base::testing::hex_bytes("03 73716c ac02"
                               "abababababababababababababababababababababababababababababababab"
                               "03 010203"
                               "02 03 776562 02 6462");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(base::to_hex(*bytes), base::to_hex(expected));
  // The first two fields decode as the delivery the control plane sends.
  EXPECT_EQ(proto::decode<proto::WatchRunAs>(*bytes).value(), delivery);
}

TEST(RunAsFile, SavedFileReadsBackAndStaysPrivate) {
  base::testing::TempFolder folder;
  const crypto::EndpointId machine = mesh::DeviceKey::generate().value().id();
  const proto::WatchRunAs delivery{{7}, {sealed_for(machine)}};
  ASSERT_TRUE(save_run_as_file(folder.path(), delivery, {"ops"}));
  EXPECT_EQ(read_run_as_file(folder.path()), (RunAsFileContent{delivery, {"ops"}}));
  EXPECT_FALSE(sys::readable_by_others(folder.path() / RUN_AS_FILE_NAME));

  remove_run_as_file(folder.path());
  EXPECT_EQ(read_run_as_file(folder.path()), RunAsFileContent{});
  remove_run_as_file(folder.path());
}

TEST(RunAsFile, DamagedFileOrDeliveryReadsAsTheUnreadablePolicy) {
  const RunAsFileContent unreadable{{{UNREADABLE_RUN_AS_POLICY}, {}}, {}};
  base::testing::TempFolder folder;
  const base::Bytes damaged{0x05, 0x01};
  ASSERT_TRUE(
      sys::write_state_file(folder.path() / RUN_AS_FILE_NAME, damaged, sys::FileSecrecy::Secret));
  EXPECT_EQ(read_run_as_file(folder.path()), unreadable);

  EXPECT_EQ(delivery_of_run_as_bytes(damaged), unreadable.delivery);
  EXPECT_EQ(delivery_of_run_as_bytes({}), proto::WatchRunAs{});
  const proto::WatchRunAs sent{{1, 2}, {}};
  EXPECT_EQ(delivery_of_run_as_bytes(proto::encode(sent).value()), sent);
}

} // namespace
} // namespace quorvel::agent
