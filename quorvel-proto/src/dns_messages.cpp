/*
 * Decides whether a request may replace the stored DNS settings, and turns each refusal into an
 * Invalid control error. The revision is compared first, then the loss of newer settings is ruled
 * out, and only then are the new settings validated.
 */
#include "quorvel/proto/dns_messages.h"

#include <algorithm>

namespace quorvel::proto {
namespace {

base::Error invalid(std::string message) {
  return ControlError{ControlErrorCode::Invalid, std::move(message)}.to_error();
}

// Whether the settings hold anything of the newer part, which a writer without it loses.
bool uses_newer_part(const DnsSettings& settings) {
  return settings.only_listed || settings.domain.has_value() || !settings.old_domains.empty() ||
         std::any_of(settings.records.begin(), settings.records.end(), [](const DnsRecord& record) {
           return std::holds_alternative<DnsTarget::Behind>(record.to.value);
         });
}

} // namespace

base::Result<DnsSettings> check_dns_set(const DnsState& stored, DnsRequest::Set set) {
  if (set.revision != stored.revision) {
    return invalid(std::string(DNS_CHANGED_MEANWHILE));
  }
  // Refused only if the stored settings use the newer part; otherwise an older writer has nothing
  // to lose.
  if (set.settings.older && uses_newer_part(stored.settings)) {
    return invalid(std::string(OLDER_DNS_WOULD_DROP_NEWER));
  }
  auto checked = validate_dns_settings(std::move(set.settings));
  if (!checked) {
    return invalid(checked.error().message());
  }
  return std::move(*checked);
}

} // namespace quorvel::proto
