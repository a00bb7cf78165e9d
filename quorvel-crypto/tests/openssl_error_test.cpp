/*
 * Checks how openssl_error turns OpenSSL's pending error queue into one chained base::Error, both
 * with two entries queued and with none.
 */
#include "quorvel/crypto/openssl_error.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace quorvel::crypto {
namespace {

TEST(OpensslError, ChainsTheQueueOldestFirstAndDrainsIt) {
  ERR_raise_data(ERR_LIB_EVP, EVP_R_INVALID_KEY, "first");
  ERR_raise_data(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, "second");
  base::Error error = openssl_error(base::ErrorKind::InvalidData);

  // The oldest entry becomes the root cause and the newest the message.
  EXPECT_EQ(error.kind(), base::ErrorKind::InvalidData);
  ASSERT_EQ(error.chain().size(), 2U);
  EXPECT_EQ(error.root_cause(), "digital envelope routines: invalid key (first)");
  EXPECT_EQ(error.message(), "SSL routines: internal error (second)");
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OpensslError, SaysSoWhenTheQueueIsEmpty) {
  // The queue belongs to the thread, so entries left by earlier code would otherwise end up in
  // this error.
  ERR_clear_error();
  base::Error error = openssl_error();
  EXPECT_EQ(error.kind(), base::ErrorKind::Other);
  EXPECT_EQ(error.chain_text(), "OpenSSL gave no detail");
}

} // namespace
} // namespace quorvel::crypto
