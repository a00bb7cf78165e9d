/*
 * Signs one audit record in the short and the full form and checks that the signature has the size
 * of its form, verifies under the signer's id, and fails under another id or once the record has
 * changed.
 */
#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include <gtest/gtest.h>

namespace quorvel::mesh {
namespace {

TEST(AuditSignature, BothFormsVerifyUnderTheSignerOnly) {
  const SigningKeys keys = testing::device_keys(51);
  const SigningKeys other = testing::device_keys(52);
  const proto::AuditRecord record{7, 3, 1000, {}, std::nullopt, {proto::AuditEvent::Rejected{}}};

  for (const auto& [form, size] :
       {std::pair{AuditSignatureForm::Short, crypto::ED25519_SIGNATURE_BYTES},
        std::pair{AuditSignatureForm::Full, AUDIT_CHECKPOINT_SIGNATURE_BYTES}}) {
    SCOPED_TRACE(size);
    auto sig = sign_activity_record(keys, record, form);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->size(), size);
    proto::SignedRecord signed_record{record, *sig};
    EXPECT_TRUE(verify_activity_signature(keys.id(), signed_record));
    EXPECT_FALSE(verify_activity_signature(other.id(), signed_record));

    // Changes the copy inside `signed_record`, not `record`, so the second form still signs the
    // same content.
    signed_record.record.seq += 1;
    EXPECT_FALSE(verify_activity_signature(keys.id(), signed_record));
  }
}

} // namespace
} // namespace quorvel::mesh
