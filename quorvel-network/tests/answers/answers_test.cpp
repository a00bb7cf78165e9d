// What the answers show while the private network is off: the settings always, and the
// network map that the state folder keeps only when it is the membership's control plane's.

#include "quorvel/network/answers/answers.h"

#include "quorvel/mesh/node/membership.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::network {
namespace {

namespace fs = std::filesystem;

// Checks how a service status is built from a state folder on disk when no network is running. The
// fixture writes a map file into a temporary folder and reads the folder back as a service state;
// the test then sets the membership by hand and compares the resulting status with the map. The
// file must be saved before the state is used, and one saved file serves all the cases.
crypto::EndpointId new_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

class AnswersTest : public ::testing::Test {
protected:
  // The default ServiceRuntime stands for a service with no network running, so map details in the
  // status can come only from the folder.
  ServiceState state_of_folder() {
    RunOptions options;
    options.state_dir = folder_.path();
    return read_service_state(options, ServiceRuntime{});
  }

  // The file is the raw bytes of the control plane's id followed directly by the encoded map. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void save_map(const crypto::EndpointId& control, const proto::PeerMap& map) {
    base::Bytes saved(control.bytes().begin(), control.bytes().end());
    const base::Bytes record = proto::encode(map).value();
    saved.insert(saved.end(), record.begin(), record.end());
    ASSERT_TRUE(
        sys::write_state_file(folder_.path() / "network_map", saved, sys::FileSecrecy::Plain));
  }

  base::testing::TempFolder folder_;
};

TEST_F(AnswersTest, TheStatusShowsTheSavedMapOfItsOwnControlPlaneOnly) {
  const crypto::EndpointId control = new_id();
  proto::PeerMap map;
  map.label = "office";
  map.ranges.v4 = base::Ipv4Address{{100, 80, 16, 0}};
  map.ranges.v6.octets = {0xfd, 0x7a, 1, 2, 3, 4};
  map.me.id = new_id();
  map.me.name = "den-network";
  map.me.v4 = base::Ipv4Address{{100, 80, 16, 9}};
  save_map(control, map);

  const struct {
    const char* name;
    std::optional<crypto::EndpointId> member_of;
    bool shows_map;
  } cases[] = {
      {"own control plane", control, true},
      {"another control plane", new_id(), false},
      {"no membership", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceState state = state_of_folder();
    state.wanted_on = false;
    // The membership holds the id as text while the file starts with its raw bytes, so a match has
    // to bridge the two forms.
    if (c.member_of) {
      state.membership = mesh::Membership{
          .control = c.member_of->to_string(), .network = "office", .name = "den-network"};
    }
    // Without a running network, a member's status reads the saved map from the disk.
    EXPECT_EQ(status_reads_saved_map(state), c.member_of.has_value());
    // With another control plane the saved map is still expected to be read, yet none of it may
    // show below.
    const ip::ServiceStatus status = build_service_status(state);
    EXPECT_FALSE(status.on);
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.control.has_value(), c.member_of.has_value());
    if (!c.shows_map) {
      EXPECT_EQ(status.dns_name, std::nullopt);
      EXPECT_EQ(status.addresses, std::nullopt);
      EXPECT_EQ(status.own_ipv4, std::nullopt);
      EXPECT_EQ(status.own_ipv6, std::nullopt);
      continue;
    }
    EXPECT_EQ(status.dns_name, std::optional<std::string>("den-network.office.quorvel"));
    EXPECT_EQ(status.addresses, (ip::NetworkAddresses{map.ranges.v4, map.ranges.v6}));
    EXPECT_EQ(status.own_ipv4, map.me.v4);
    // Stops the test here when there is no address, since the lines below dereference it.
    ASSERT_TRUE(status.own_ipv6);
    // The network's /48, then the device's id.
    EXPECT_EQ(status.own_ipv6->octets[1], 0x7a);
    // 48 bits fill octets 0 to 5, so octet 6 is the first taken from the id.
    EXPECT_EQ(status.own_ipv6->octets[6], map.me.id.bytes()[0]);
  }
}

} // namespace
} // namespace quorvel::network
