#include "quorvel/net/network/authorities/network_authorities.h"

#include "compiling_store.h"

#include "quorvel/proto/https_authority.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/base/testing/temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace quorvel::net {
namespace {

// An authority a network makes: for its own names only, with its own serial.
base::Bytes network_authority(std::uint8_t serial, std::string_view label = "office") {
  auto spec =
      crypto::testing::network_authority_spec({fmt::format("{}.{}", label, proto::PRIVATE_TLD)});
  spec.serial = base::Bytes(16, serial);
  return crypto::testing::self_signed(spec);
}

std::string thumbprint_of(const base::Bytes& der) {
  return base::to_hex(crypto::certificate_thumbprint(der).value());
}

class NetworkAuthoritiesTest : public ::testing::Test {
protected:
  NetworkAuthoritiesTest() {
    fs::create_directories(folder_);
    fs::create_directories(state_->folder);
  }

  std::set<std::string> trusted() {
    std::set<std::string> thumbprints;
    auto certificates = store_.store.certificates();
    if (certificates) {
      for (const base::Bytes& der : *certificates) {
        thumbprints.insert(thumbprint_of(der));
      }
    }
    return thumbprints;
  }
  std::size_t files() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }
  std::size_t recorded() { return load_added_authorities(state_->folder).value().size(); }

  base::testing::TempFolder temp_;
  fs::path folder_ = temp_.path() / "ca" / "quorvel-net";
  std::shared_ptr<AuthorityState> state_ = [this] {
    auto state = std::make_shared<AuthorityState>();
    state->folder = temp_.path() / "state";
    return state;
  }();
  CompilingStore compiling_{folder_, temp_.path() / "bundle.pem"};
  AuthorityStore store_{sys::AuthorityFolder{folder_, "true"}, compiling_,
                        sys::RootStore::at(temp_.path() / "bundle.pem")};
  NetworkAuthorities authorities_{state_, store_};
};

TEST_F(NetworkAuthoritiesTest, TrustsWhatSomeConnectionWantsAndNoLonger) {
  const base::Bytes office = network_authority(0x21);
  ASSERT_TRUE(authorities_.set_caller_authorities(1, {office}));
  ASSERT_TRUE(authorities_.set_caller_authorities(2, {office}));
  EXPECT_TRUE(trusted().contains(thumbprint_of(office)));
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(recorded(), 1u);
  EXPECT_EQ(compiling_.commands.size(), 1u);

  // The same list again, and the end of one of the two, change nothing.
  ASSERT_TRUE(authorities_.set_caller_authorities(2, {office}));
  authorities_.drop_caller_authorities(1);
  authorities_.drop_caller_authorities(7);
  EXPECT_EQ(compiling_.commands.size(), 1u);
  EXPECT_TRUE(trusted().contains(thumbprint_of(office)));

  authorities_.drop_caller_authorities(2);
  EXPECT_FALSE(trusted().contains(thumbprint_of(office)));
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(recorded(), 0u);
}

TEST_F(NetworkAuthoritiesTest, RefusesTooManyAndAuthoritiesForOtherNames) {
  std::vector<base::Bytes> sixteen;
  for (std::uint8_t i = 0; i < 16; ++i) {
    sixteen.push_back(network_authority(static_cast<std::uint8_t>(0x40 + i)));
  }
  ASSERT_TRUE(authorities_.set_caller_authorities(1, sixteen));
  EXPECT_EQ(recorded(), 16u);

  std::vector<base::Bytes> seventeen = sixteen;
  seventeen.push_back(network_authority(0x60));
  auto refused = authorities_.set_caller_authorities(1, seventeen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "too many authorities");
  EXPECT_EQ(recorded(), 16u);

  // An authority that could vouch for a public name would make this computer trust it there.
  auto public_spec = crypto::testing::network_authority_spec({"example.com"});
  public_spec.serial = base::Bytes(16, 0x61);
  auto public_name =
      authorities_.set_caller_authorities(2, {crypto::testing::self_signed(public_spec)});
  ASSERT_FALSE(public_name);
  EXPECT_EQ(public_name.error().chain_text(), proto::only_network_names_refusal());

  auto short_serial =
      crypto::testing::network_authority_spec({fmt::format("office.{}", proto::PRIVATE_TLD)});
  short_serial.serial = base::Bytes(15, 0x62);
  auto refused_serial =
      authorities_.set_caller_authorities(2, {crypto::testing::self_signed(short_serial)});
  ASSERT_FALSE(refused_serial);
  EXPECT_EQ(refused_serial.error().chain_text(), "its serial number must have 16 to 20 bytes");
  EXPECT_EQ(recorded(), 16u);
}

TEST_F(NetworkAuthoritiesTest, LeavesAnAuthorityTheComputerTrustedAlone) {
  const base::Bytes office = network_authority(0x22);
  compiling_.elsewhere.push_back(office);
  compiling_.compile();
  ASSERT_TRUE(authorities_.set_caller_authorities(1, {office}));
  EXPECT_EQ(files(), 0u);
  EXPECT_TRUE(compiling_.commands.empty());
  authorities_.drop_caller_authorities(1);
  EXPECT_TRUE(trusted().contains(thumbprint_of(office)));
}

TEST_F(NetworkAuthoritiesTest, AFailingStoreUpdateKeepsTheRecordsToTakeThemOutLater) {
  const base::Bytes office = network_authority(0x23);
  compiling_.fails = true;
  auto failed = authorities_.set_caller_authorities(1, {office});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "/usr/sbin/update-ca-certificates: it went wrong");
  EXPECT_EQ(recorded(), 1u);
}

} // namespace
} // namespace quorvel::net
