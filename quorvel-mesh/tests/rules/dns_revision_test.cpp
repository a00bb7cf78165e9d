/*
 * Checks which DNS settings move the revision computed by dns_settings_revision, and which bytes
 * canonical_dns_settings_bytes gives for them. Two tables of named changes are applied to copies
 * of one sample, and the revisions before and after are compared. The older flag decides whether
 * the later settings count.
 */
#include "quorvel/mesh/rules/dns_revision.h"

#include "quorvel/proto/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace quorvel::mesh {
namespace {

// Lists that a change clears are filled here; clearing an empty one would change nothing and the
// revision would rightly stay the same.
proto::DnsSettings sample_settings() {
  proto::DnsSettings settings;
  settings.servers.push_back(
      proto::DnsServer{proto::DnsServer::Https{"dns.example", "dns-query", {}}});
  settings.search = {"corp.example"};
  settings.records.push_back(
      proto::DnsRecord{"wiki.home.example", proto::DnsTarget{proto::DnsTarget::Machine{"nas"}}});
  settings.lists = {"https://lists.example/ads.txt"};
  settings.allowed = {"ok.example"};
  settings.domain = "office";
  settings.old_domains = {proto::OldDomain{"home", 1'700'000'000'000}};
  return settings;
}

using Change = std::function<void(proto::DnsSettings&)>;

struct NamedChange {
  std::string_view name;
  Change change;
};

// Changes that must count whether or not older is set.
const NamedChange EVERYDAY_CHANGES[] = {
    {"a name server",
     [](auto& s) {
       s.servers.clear();
     }},
    {"a search domain",
     [](auto& s) {
       s.search.push_back("lab.example");
     }},
    {"a record",
     [](auto& s) {
       s.records[0].to = proto::DnsTarget{proto::DnsTarget::Machine{"backup"}};
     }},
    {"encryption",
     [](auto& s) {
       s.encrypted = true;
     }},
    {"a block list",
     [](auto& s) {
       s.lists.clear();
     }},
    {"an allowed name",
     [](auto& s) {
       s.allowed.push_back("also.example");
     }},
};

// Changes to settings that a writer marked older did not know; they count only while the flag is
// off.
const NamedChange LATER_CHANGES[] = {
    {"the domain",
     [](auto& s) {
       s.domain = "lab";
     }},
    {"the earlier domains",
     [](auto& s) {
       s.old_domains.clear();
     }},
};

TEST(DnsRevision, EqualSettingsHaveOneRevision) {
  EXPECT_EQ(dns_settings_revision(sample_settings()), dns_settings_revision(sample_settings()));
  EXPECT_NE(dns_settings_revision(sample_settings()), dns_settings_revision({}));
}

TEST(DnsRevision, EveryChangeMovesTheRevision) {
  for (bool older : {false, true}) {
    proto::DnsSettings base = sample_settings();
    base.older = older;
    for (const NamedChange& c : EVERYDAY_CHANGES) {
      // Copied after older is set, so both sides carry the same flag and differ by the named
      // change alone.
      proto::DnsSettings changed = base;
      c.change(changed);
      EXPECT_NE(dns_settings_revision(changed), dns_settings_revision(base))
          << c.name << (older ? " (older)" : "");
    }
  }
}

TEST(DnsRevision, LaterSettingsCountOnlyWhenTheWriterKnewThem) {
  for (const NamedChange& c : LATER_CHANGES) {
    proto::DnsSettings base = sample_settings();
    proto::DnsSettings changed = base;
    c.change(changed);
    EXPECT_NE(dns_settings_revision(changed), dns_settings_revision(base)) << c.name;
    // The same pair is compared again with only the flag switched on: what differed a line above
    // must now be equal.
    base.older = changed.older = true;
    EXPECT_EQ(dns_settings_revision(changed), dns_settings_revision(base)) << c.name;
  }
}

// Without older, the bytes are the plain encoding. With it, only_listed, domain and old_domains
// drop out: settings that still have them give the same bytes as settings where they were reset.
TEST(DnsRevision, CanonicalBytesAreTheSettingsOrdinaryEncodingUnlessOlder) {
  const proto::DnsSettings settings = sample_settings();
  EXPECT_EQ(canonical_dns_settings_bytes(settings), proto::encode(settings).value());
  proto::DnsSettings older = settings;
  older.older = true;
  proto::DnsSettings plain = settings;
  plain.only_listed = false;
  plain.domain.reset();
  plain.old_domains.clear();
  plain.older = true;
  EXPECT_EQ(canonical_dns_settings_bytes(older), canonical_dns_settings_bytes(plain));
}

} // namespace
} // namespace quorvel::mesh
