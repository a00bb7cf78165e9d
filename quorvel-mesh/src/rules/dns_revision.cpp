#include "quorvel/mesh/rules/dns_revision.h"

#include "quorvel/proto/codec.h"

#include "quorvel/crypto/blake3.h"

namespace quorvel::mesh {

base::Bytes canonical_dns_settings_bytes(const proto::DnsSettings& settings) {
  // The codec writes the settings as their form, which already leaves the later group empty
  // for settings marked `older`.
  auto bytes = proto::encode(proto::to_dns_settings_form(settings));
  return bytes ? std::move(*bytes) : base::Bytes{};
}

std::uint64_t dns_settings_revision(const proto::DnsSettings& settings) {
  const auto digest =
      crypto::blake3_derive_key(DNS_SETTINGS_CONTEXT, canonical_dns_settings_bytes(settings));
  std::uint64_t revision = 0;
  for (int i = 7; i >= 0; --i) {
    revision = (revision << 8) | digest[static_cast<std::size_t>(i)];
  }
  return revision;
}

proto::DnsState hash_dns_settings(const proto::DnsSettings& settings) {
  return {dns_settings_revision(settings), settings};
}

} // namespace quorvel::mesh
