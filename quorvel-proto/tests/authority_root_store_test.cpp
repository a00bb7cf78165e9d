#include "quorvel/proto/authority_root_store.h"

#include "test_certificates.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::authority_spec;
using testing::self_signed;
using testing::to_pem;

class AuthorityRootStoreTest : public ::testing::Test {
protected:
  // A store whose bundle holds `certs`, with an unrelated certificate in front.
  sys::RootStore store_holding(const std::vector<base::Bytes>& certs) const {
    std::string bundle = to_pem(unrelated_);
    for (const auto& cert : certs) {
      bundle += to_pem(cert);
    }
    const auto path = folder_.path() / "ca-certificates.crt";
    std::ofstream(path, std::ios::binary) << bundle;
    return sys::RootStore::at(path);
  }

  bool all_held(std::vector<base::Bytes> certs, const sys::RootStore& store) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    // The answer comes back from the pool, so the loop must not run out of work first.
    auto guard = boost::asio::make_work_guard(io);
    std::optional<bool> answer;
    boost::asio::co_spawn(io, all_authorities_in_root_store(pool, std::move(certs), store),
                          [&](std::exception_ptr, bool held) {
                            answer = held;
                            guard.reset();
                          });
    io.run();
    pool.join();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(false);
  }

  base::testing::TempFolder folder_;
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
  EXPECT_FALSE(authority_in_root_store(base::Bytes{}, store_holding({})));
}

TEST_F(AuthorityRootStoreTest, MissingStoreHoldsNothing) {
  const auto missing = sys::RootStore::at(folder_.path() / "none.crt");
  EXPECT_FALSE(authority_in_root_store(office_, missing));
  EXPECT_FALSE(all_held({office_}, missing));
}

TEST_F(AuthorityRootStoreTest, AllHeldAsksEveryCertificateUntilOneIsMissing) {
  const auto store = store_holding({office_, lab_});
  EXPECT_TRUE(all_held({}, sys::RootStore::at(folder_.path() / "none.crt")));
  EXPECT_TRUE(all_held({office_, lab_}, store));
  EXPECT_FALSE(all_held({office_, lab_}, store_holding({lab_})));
  EXPECT_FALSE(all_held({unrelated_}, store));
}

TEST_F(AuthorityRootStoreTest, FreshAuthorityIsNotInThisMachinesStore) {
  // A key made a moment ago cannot be trusted by the machine yet.
  EXPECT_FALSE(authority_in_root_store(office_));
}

} // namespace
} // namespace quorvel::proto
