#include "quorvel/proto/run_as_policy.h"

namespace quorvel::proto {

const std::string& account_of(const AccountSetting& setting) {
  return std::visit([](const auto& variant) -> const std::string& { return variant.account; },
                    setting.value);
}

bool has_password(const AccountSetting& setting) {
  return std::holds_alternative<AccountSetting::Password>(setting.value);
}

base::Result<base::Bytes> encode_run_as_policy(const RunAsPolicy& policy) {
  if (policy.accounts.empty() && policy.uses.empty()) {
    return base::Bytes{};
  }
  return encode(policy);
}

std::expected<RunAsPolicy, std::string> decode_run_as_policy(base::ByteView bytes) {
  if (bytes.empty()) {
    return RunAsPolicy{};
  }
  Reader reader(bytes);
  RunAsPolicy policy;
  if (!decode_value(reader, policy) || !reader.at_end()) {
    return std::unexpected(std::string(NEWER_RUN_AS_SETTING));
  }
  return policy;
}

} // namespace quorvel::proto
