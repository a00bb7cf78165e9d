/*
 * Checks whether authority certificates are found in a given list of root certificates. The
 * fixture makes two authorities and one unrelated certificate, and each test builds its own store
 * from them. A single lookup needs both a certificate that passes as an authority and the same one
 * in the store; the lookup for several needs that for every one.
 */
#include "quorvel/proto/authority_root_store.h"

#include "test_certificates.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::proto {
namespace {

using testing::authority_spec;
using testing::self_signed;

class AuthorityRootStoreTest : public ::testing::Test {
protected:
  // A store's certificates: `certs`, with an unrelated certificate in front.
  std::vector<base::Bytes> store_holding(const std::vector<base::Bytes>& certs) const {
    // The unrelated certificate comes first, so a match is found only by looking past the first
    // entry.
    std::vector<base::Bytes> store = {unrelated_};
    store.insert(store.end(), certs.begin(), certs.end());
    return store;
  }

  base::Bytes unrelated_ = self_signed(testing::CertificateSpec{});
  base::Bytes office_ = self_signed(authority_spec({"office.quorvel"}));
  base::Bytes lab_ = self_signed(authority_spec({"lab.quorvel"}));
};

TEST_F(AuthorityRootStoreTest, HeldExactlyWhenTheStoreHasTheSameCertificate) {
  const auto store = store_holding({office_});
  EXPECT_TRUE(authority_in_root_store(office_, store));
  EXPECT_FALSE(authority_in_root_store(lab_, store));
}

TEST_F(AuthorityRootStoreTest, CertificateThatFailsTheCheckIsNeverHeld) {
  // In the store, but no authority of a network: it counts as not held.
  EXPECT_FALSE(authority_in_root_store(unrelated_, store_holding({})));
  // Empty bytes are no certificate at all, and the answer is a plain false.
  EXPECT_FALSE(authority_in_root_store(base::Bytes{}, store_holding({})));
}

TEST_F(AuthorityRootStoreTest, EmptyStoreHoldsNothing) {
  EXPECT_FALSE(authority_in_root_store(office_, {}));
  const std::vector<base::Bytes> certs = {office_};
  EXPECT_FALSE(all_authorities_in_root_store(certs, {}));
}

TEST_F(AuthorityRootStoreTest, AllHeldAsksEveryCertificateUntilOneIsMissing) {
  const auto store = store_holding({office_, lab_});
  const std::vector<base::Bytes> both = {office_, lab_};
  const std::vector<base::Bytes> unrelated = {unrelated_};
  // An empty list counts as held, even by an empty store, since nothing in it is missing.
  EXPECT_TRUE(all_authorities_in_root_store({}, {}));
  EXPECT_TRUE(all_authorities_in_root_store(both, store));
  // Here lab_ is present and office_ is not, and one missing certificate is enough for false.
  EXPECT_FALSE(all_authorities_in_root_store(both, store_holding({lab_})));
  EXPECT_FALSE(all_authorities_in_root_store(unrelated, store));
}

} // namespace
} // namespace quorvel::proto
