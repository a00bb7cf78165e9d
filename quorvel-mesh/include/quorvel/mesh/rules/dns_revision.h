#pragma once
// The revision of a network's DNS settings: a number that follows from their content, so the
// same settings have the same revision on every device and a changed setting gets a new one.

#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/dns_settings.h"

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <string_view>

namespace quorvel::mesh {

// Derives the revision from the settings' bytes; the same in every program.
inline constexpr std::string_view DNS_SETTINGS_CONTEXT = "quorvel dns settings 1";
static_assert(DNS_SETTINGS_CONTEXT.size() == 22);

// The settings in their signed form, compact encoding. For settings marked `older` the group
// of later settings is written as its empty default, so what such a writer never knew does not
// move the revision. Empty when the settings cannot be encoded (a text that is not UTF-8).
base::Bytes canonical_dns_settings_bytes(const proto::DnsSettings& settings);

// The first 8 bytes, little-endian, of the derivation of the canonical bytes under
// DNS_SETTINGS_CONTEXT.
std::uint64_t dns_settings_revision(const proto::DnsSettings& settings);

// The settings with their revision.
proto::DnsState hash_dns_settings(const proto::DnsSettings& settings);

} // namespace quorvel::mesh
