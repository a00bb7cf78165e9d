/*
 * Exercises DNS settings on three paths: to their bytes and back, through validation, and through
 * a change of the network's domain. The form tests follow the split of one DnsSettings into a
 * front part and a newer part, and the merge on reading. The validation tables start from a small
 * valid value, apply one change and compare the message, or just that it passes. The rename tests
 * build on the same value and expect a normalised result. The tests share constants and builders
 * but no changing state, so their order does not matter.
 */
#include "quorvel/proto/dns_settings.h"

#include "quorvel/proto/dns_server.h"

#include "dns_server_fixture.h"
#include "record_fixture.h"

#include "quorvel/base/testing/outcome.h"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace quorvel::proto {
namespace {
using namespace record_fixture;

using testing::at;
using testing::plain;
using testing::tls;

// Port 0 is only there to satisfy at(), since a record keeps the IP address alone. Going through
// at() makes a mistyped address a test failure instead of a silently empty address.
DnsRecord to_address(std::string name, std::string_view ip) {
  return {std::move(name), {DnsTarget::Address{at(ip, 0).ip}}};
}
DnsRecord to_machine(std::string name, std::string machine) {
  return {std::move(name), {DnsTarget::Machine{std::move(machine)}}};
}
DnsRecord behind(std::string name, std::string machine, std::string host) {
  return {std::move(name), {DnsTarget::Behind{std::move(machine), std::move(host)}}};
}

// Records and search domains on both sides of the network's domain, a record behind a
// machine, and an earlier domain: every part of the form has something in it.
DnsSettings sample_settings() {
  // The order matters for the round trip. Records are listed in record order, and the search
  // domain under home.quorvel comes before the other one, because reading merges them back in
  // exactly that order. In another order the value read would differ from this one.
  DnsSettings settings;
  settings.servers = {plain("1.1.1.1")};
  settings.search = {"home.quorvel", "corp.example"};
  settings.records = {behind("nas.corp.example", "nas", "files.lan"),
                      to_address("wiki.home.quorvel", "10.0.0.5"),
                      to_machine("x.corp.example", "pc")};
  settings.domain = "home";
  settings.old_domains = {{"office", 5}};
  return settings;
}

// The spaces only group the bytes and are no part of them. Each text has its length in front:
// corp.example has 12 characters, hence 0c, and wiki.home.quorvel has 17, hence 11. Lists begin
// with their count. When a field is added to the form, these bytes change and the tests that cut
// or decode them must follow.
const std::string_view SAMPLE_FORM_HEX =
    "01 00 00 01010101 35"                      // servers: Plain 1.1.1.1:53
    " 00"                                       // domains
    " 01 0c 636f72702e6578616d706c65"           // search: corp.example
    " 01 0e 782e636f72702e6578616d706c65"       // records: x.corp.example
    "    01 02 7063"                            //   -> Machine pc
    " 00 00 00"                                 // encrypted, lists, allowed
    " 01 00 00"                                 // more: known, only_listed, kept
    " 01 04 686f6d65"                           //   domain home
    " 01 06 6f6666696365 05"                    //   old_domains: office until 5
    " 01 10 6e61732e636f72702e6578616d706c65"   //   behind: nas.corp.example,
    "    03 6e6173 09 66696c65732e6c616e"       //     nas, files.lan
    " 01 11 77696b692e686f6d652e71756f7276656c" // own_records: wiki.home.quorvel
    "    00 00 0a000005"                        //     -> Address 10.0.0.5
    " 01 0c 686f6d652e71756f7276656c";          // own_search: home.quorvel

// With the domain "home", the three records go three ways: x.corp.example stays in front,
// nas.corp.example goes to `behind` because of its target, and wiki.home.quorvel goes to
// `own_records` because of its name. The search domains split by name alone.
TEST(DnsSettingsForm, SplitsTheRecordAroundTheNetworksDomain) {
  expect_wire_form(sample_settings(), SAMPLE_FORM_HEX);
  expect_round_trip(sample_settings());
}

// The merged order is by name first, then by target: for a.test the IPv4 address comes before the
// IPv6 address, and both come before the host behind a machine. Search domains are not sorted; the
// network's own come first, then those of the front part.
TEST(DnsSettingsForm, ReadingMergesRecordsBackInRecordOrder) {
  DnsSettingsForm form;
  form.records = {to_machine("z.test", "pc"), to_address("a.test", "2001:db8::1"),
                  to_address("a.test", "10.0.0.1")};
  form.more.known = true;
  form.more.own_records = {to_address("b.home.quorvel", "10.0.0.2")};
  form.more.behind = {{"a.test", "nas", "h"}};
  form.more.own_search = {"home.quorvel"};
  form.search = {"corp.example"};
  // This calls the conversion itself, not decode. The form holds an own record but no domain,
  // which decode refuses, so the refusal does not come from from_dns_settings_form.
  const DnsSettings settings = from_dns_settings_form(form);
  EXPECT_EQ(settings.records, (std::vector<DnsRecord>{to_address("a.test", "10.0.0.1"),
                                                      to_address("a.test", "2001:db8::1"),
                                                      behind("a.test", "nas", "h"),
                                                      to_address("b.home.quorvel", "10.0.0.2"),
                                                      to_machine("z.test", "pc")}));
  EXPECT_EQ(settings.search, (std::vector<std::string>{"home.quorvel", "corp.example"}));
  EXPECT_FALSE(settings.older);
}

TEST(DnsSettingsForm, OnlyListedServersTravelAsKept) {
  DnsSettings settings;
  settings.servers = {plain("1.1.1.1")};
  settings.only_listed = true;
  // The first seven zeros are the whole front part, with its server list empty. In the newer part
  // come known, only_listed and one kept server, then five empty fields. Whoever reads only the
  // front part therefore sees no servers and cannot take them for servers that answer all names.
  expect_wire_form(settings, "00 00 00 00 00 00 00  01 01 01 00 00 01010101 35 00 00 00 00 00");
  const DnsSettingsForm form = to_dns_settings_form(settings);
  EXPECT_TRUE(form.servers.empty());
  EXPECT_EQ(form.more.kept, settings.servers);
}

TEST(DnsSettingsForm, OlderSettingsAreWrittenWithAnEmptyNewerPart) {
  DnsSettings settings = sample_settings();
  settings.older = true;
  // The front part as before, then known false and everything of `more` empty: the domain,
  // the earlier domain, the record behind a machine and the names under the domain are gone.
  const std::string want = "01 00 00 01010101 35 00 01 0c 636f72702e6578616d706c65"
                           " 01 0e 782e636f72702e6578616d706c65 01 02 7063 00 00 00"
                           " 00 00 00 00 00 00 00 00";
  // Decoding `want` and turning it back into hex drops the grouping spaces, so that both sides are
  // compared in the same spelling.
  EXPECT_EQ(hex_of(settings), base::to_hex(hex(want)));
  auto back = decode<DnsSettings>(hex(want));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->older);
  EXPECT_FALSE(back->domain);
  EXPECT_TRUE(back->old_domains.empty());
  // Of the three sample records only this one was in the front part. Writing settings marked older
  // thus loses the others for good, and a reader cannot tell that they existed.
  EXPECT_EQ(back->records, std::vector<DnsRecord>{to_machine("x.corp.example", "pc")});
}

TEST(DnsSettingsForm, AFormThatEndsBeforeTheNewerPartReadsAsOlder) {
  // Seven bytes are a complete front part: four empty lists, `encrypted` set, then empty block
  // lists and allowed names. The bytes end there, and that is taken as an older form and not as an
  // error.
  auto settings = decode<DnsSettings>(hex("00 00 00 00 01 00 00"));
  ASSERT_TRUE(settings) << settings.error().chain_text();
  EXPECT_TRUE(settings->older);
  EXPECT_TRUE(settings->encrypted);

  // Cut anywhere else, the form fails: inside the front part, or inside a newer part that
  // has begun.
  const base::Bytes body = hex(SAMPLE_FORM_HEX);
  // The front part of the sample is 46 bytes: 8 for the servers, 1 for the domains, 14 for the
  // search domain, 20 for the record and 3 for the last fields. It is the one length at which a
  // cut still gives a readable form.
  const std::size_t front_end = hex("01 00 00 01010101 35 00 01 0c 636f72702e6578616d706c65"
                                    " 01 0e 782e636f72702e6578616d706c65 01 02 7063 00 00 00")
                                    .size();
  // The loop stops before the full length, which reads. Length 0 is included, so empty input has
  // to fail as well.
  for (std::size_t length = 0; length < body.size(); ++length) {
    if (length == front_end) {
      continue;
    }
    SCOPED_TRACE(length);
    EXPECT_FALSE(decode<DnsSettings>(base::ByteView(body).first(length)));
  }
}

// Each form below is one that writing never makes: read, its settings would write back as
// other settings, so reading refuses it. The sample form, which writing makes, reads.
TEST(DnsSettingsForm, ReadingRefusesAFormThatWritingNeverMakes) {
  // The starting form is marked known and has the domain "home", so names under home.quorvel count
  // as the network's own. Each case then brings in one contradiction, and the rules about own
  // names have a domain to be measured against.
  auto known_form = [] {
    DnsSettingsForm form;
    form.more.known = true;
    form.more.domain = "home";
    return form;
  };
  struct Case {
    const char* name;
    std::function<void(DnsSettingsForm&)> change;
  };
  const Case cases[] = {
      {"a newer part marked unknown that holds a search domain",
       [](DnsSettingsForm& form) {
         // Resetting `more` clears `known`. Settings read from such a form are older, and writing
         // older settings empties the newer part, so the search domain would vanish on the way
         // back.
         form.more = DnsMore{};
         form.more.own_search = {"home.quorvel"};
       }},
      {"a newer part marked unknown that holds an earlier domain",
       [](DnsSettingsForm& form) {
         form.more = DnsMore{};
         form.more.old_domains = {{"office", 5}};
       }},
      {"a front record behind a machine in a form without the newer part",
       [](DnsSettingsForm& form) {
         // Writing puts a record behind a machine in `more.behind` and nowhere else. Without a
         // newer part there is no place for it, so the front part cannot hold one either.
         form.more = DnsMore{};
         form.records = {behind("a.test", "nas", "h")};
       }},
      {"kept servers without only_listed",
       [](DnsSettingsForm& form) {
         // `kept` is where the servers go when only_listed is set. Without the flag they belong in
         // the front part, so this server would move there on the next write.
         form.more.kept = {plain("1.1.1.1")};
       }},
      {"front servers with only_listed",
       [](DnsSettingsForm& form) {
         form.more.only_listed = true;
         form.servers = {plain("1.1.1.1")};
       }},
      {"a front record behind a machine",
       [](DnsSettingsForm& form) {
         form.records = {behind("a.test", "nas", "h")};
       }},
      {"a front record under the network's domain",
       [](DnsSettingsForm& form) {
         // The name ends in home.quorvel, the network's domain in this form, so writing would have
         // put it into own_records.
         form.records = {to_machine("wiki.home.quorvel", "pc")};
       }},
      {"an own record outside the network's domain",
       [](DnsSettingsForm& form) {
         form.more.own_records = {to_machine("a.test", "pc")};
       }},
      {"an own record without a domain",
       [](DnsSettingsForm& form) {
         // Own names are those under the network's domain. With the domain gone no name can be
         // one, even though this name has the right shape.
         form.more.domain.reset();
         form.more.own_records = {to_machine("wiki.home.quorvel", "pc")};
       }},
      {"a front search domain under the network's domain",
       [](DnsSettingsForm& form) {
         form.search = {"home.quorvel"};
       }},
      {"an own search domain outside the network's domain",
       [](DnsSettingsForm& form) {
         form.more.own_search = {"corp.example"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettingsForm form = known_form();
    c.change(form);
    // The form type is encoded directly, which skips the split that writing settings performs;
    // that is how these contradictory bytes come about. Encoding has to succeed, so that the
    // failure below belongs to reading.
    auto bytes = encode(form);
    ASSERT_TRUE(bytes) << bytes.error().chain_text();
    EXPECT_FALSE(decode<DnsSettings>(*bytes));
  }
  // The counterpart to the table: a reader that refused every form would pass all the cases above,
  // but not this.
  auto sample = decode<DnsSettings>(hex(SAMPLE_FORM_HEX));
  ASSERT_TRUE(sample) << sample.error().chain_text();
  EXPECT_EQ(*sample, sample_settings());
}

TEST(DnsRecordText, ReadsNameArrowTarget) {
  EXPECT_EQ(to_string(to_address("wiki.home.quorvel", "10.0.0.5")),
            "wiki.home.quorvel -> 10.0.0.5");
  EXPECT_EQ(to_string(to_address("v6.home.quorvel", "2001:db8::1")),
            "v6.home.quorvel -> 2001:db8::1");
  // A machine and a host both appear as bare words; only the "via" of the record behind a machine,
  // checked next, tells the two kinds apart in the text.
  EXPECT_EQ(to_string(to_machine("nas.home.quorvel", "nas")), "nas.home.quorvel -> nas");
  EXPECT_EQ(to_string(behind("files.home.quorvel", "nas", "files.lan")),
            "files.home.quorvel -> files.lan via nas");
}

// Settings that pass: global servers, one domain with a server of its own.
DnsSettings valid_settings() {
  // The tables change one thing in this value, so it must pass by itself. The global server uses
  // TLS and the plain one has a private address, which lets cases switch `encrypted` on without a
  // second fault. Cases also rely on domains[0] being corp.example.
  DnsSettings settings;
  settings.servers = {tls("dns.example", "192.0.2.1")};
  settings.domains = {{"corp.example", {plain("10.1.1.1")}}};
  return settings;
}

std::vector<DnsServer> distinct_servers(std::size_t count) {
  std::vector<DnsServer> servers;
  for (std::size_t i = 0; i < count; ++i) {
    servers.push_back(plain("192.0.2." + std::to_string(i + 1)));
  }
  return servers;
}

// Numbering starts at 0: two names under "test" are n0.test and n1.test. None lies under another,
// so each one counts separately.
std::vector<std::string> distinct_names(std::size_t count, std::string_view under) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("n" + std::to_string(i) + "." + std::string(under));
  }
  return names;
}

// There are two tiers of limits. A coarse one looks at the raw sizes, and 1025 copies of a single
// record are refused by it although they would shrink to one. The finer ones, such as 4 servers or
// 6 search domains, come later and have messages of their own. Moving a check changes which
// message wins when settings have several faults.
TEST(ValidateDnsSettings, RefusesWithTheMessageOfTheFirstFailedCheck) {
  using Change = std::function<void(DnsSettings&)>;
  struct Case {
    std::string_view name;
    Change change;
    std::string_view want;
  };
  const Case cases[] = {
      {"17 servers, before any name is looked at",
       [](DnsSettings& s) {
         // Two faults at once: the message about the amount must win, which shows that the sizes
         // are checked before the record names.
         s.servers = distinct_servers(17);
         s.records = {to_address("bad..name", "10.0.0.1")};
       },
       "that is far too much for the DNS settings of one network"},
      {"17 servers of one domain",
       [](DnsSettings& s) { s.domains[0].servers = distinct_servers(17); },
       "that is far too much for the DNS settings of one network"},
      {"25 search domains", [](DnsSettings& s) { s.search = distinct_names(25, "test"); },
       "that is far too much for the DNS settings of one network"},
      {"1025 records",
       [](DnsSettings& s) { s.records.assign(1025, to_address("a.test", "10.0.0.1")); },
       "that is far too much for the DNS settings of one network"},
      {"33 block lists", [](DnsSettings& s) { s.lists.assign(33, "https://l.example/"); },
       "that is far too much for the DNS settings of one network"},
      {"1025 never-blocked names", [](DnsSettings& s) { s.allowed.assign(1025, "a.test"); },
       "that is far too much for the DNS settings of one network"},
      {"257 domains",
       [](DnsSettings& s) { s.domains.assign(257, DomainServers{"a.test", {plain("10.0.0.1")}}); },
       "that is far too much for the DNS settings of one network"},
      {"a server of this computer", [](DnsSettings& s) { s.servers = {plain("127.0.0.1")}; },
       "127.0.0.1 cannot be a server: it stands for this computer or for nobody"},
      {"five servers for one job", [](DnsSettings& s) { s.servers = distinct_servers(5); },
       "at most 4 servers can have the same job"},
      {"five servers of a domain",
       [](DnsSettings& s) { s.domains[0].servers = distinct_servers(5); },
       "at most 4 servers can have the same job"},
      {"a domain name that is no name", [](DnsSettings& s) { s.domains[0].domain = "a..b"; },
       "a..b is not a domain name"},
      {"a domain under the private label",
       [](DnsSettings& s) { s.domains[0].domain = "x.quorvel"; },
       "names under .quorvel are always answered by quorvel itself"},
      {"the private label itself", [](DnsSettings& s) { s.domains[0].domain = "Quorvel"; },
       "names under .quorvel are always answered by quorvel itself"},
      {"a domain without a server",
       [](DnsSettings& s) { s.domains.push_back({"branch.test", {}}); },
       "branch.test needs a server"},
      {"a domain twice, once written differently",
       [](DnsSettings& s) { s.domains.push_back({"Corp.Example.", {plain("10.1.1.2")}}); },
       "a domain is there twice"},
      {"a domain label that is no label", [](DnsSettings& s) { s.domain = "a.b"; },
       "a.b cannot be the network's domain: use one word of letters, digits and dashes, like "
       "office"},
      {"five earlier domains",
       [](DnsSettings& s) { s.old_domains = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}; },
       "at most 4 earlier domains can keep working"},
      {"an earlier domain twice", [](DnsSettings& s) { s.old_domains = {{"old", 1}, {"Old", 2}}; },
       "an earlier domain is there twice, or is the domain itself"},
      {"an earlier domain that is the domain",
       [](DnsSettings& s) {
         // The label must not be current and earlier at the same time. The message is the same as
         // for a label listed twice, where "old" and "Old" count as equal.
         s.domain = "home";
         s.old_domains = {{"home", 1}};
       },
       "an earlier domain is there twice, or is the domain itself"},
      {"an earlier label that is no label", [](DnsSettings& s) { s.old_domains = {{"-x", 1}}; },
       "-x cannot be the network's domain: use one word of letters, digits and dashes, like "
       "office"},
      {"seven search domains", [](DnsSettings& s) { s.search = distinct_names(7, "test"); },
       "there can be at most 6 search domains"},
      {"a search domain nothing answers",
       [](DnsSettings& s) {
         // home.quorvel comes first in the list and still is not the one complained about, because
         // names under .quorvel need no server. corp.example keeps its own server, but branch.test
         // does not lie under it.
         s.servers.clear();
         s.search = {"home.quorvel", "branch.test"};
       },
       "nothing answers names under branch.test; add servers for it first"},
      {"a search domain when the servers answer only listed names",
       [](DnsSettings& s) {
         // The global server is still there. With only_listed it no longer answers names in
         // general, so it cannot serve a search domain that has no servers of its own.
         s.only_listed = true;
         s.search = {"branch.test"};
       },
       "nothing answers names under branch.test; add servers for it first"},
      {"a search domain that is no name", [](DnsSettings& s) { s.search = {"a b"}; },
       "a b is not a domain name"},
      {"257 names that are never blocked",
       [](DnsSettings& s) { s.allowed = distinct_names(257, "test"); },
       "there can be at most 256 names that are never blocked"},
      {"a record name without a dot",
       [](DnsSettings& s) { s.records = {to_address("nas", "10.0.0.1")}; },
       "nas must be a whole name with a dot, like wiki.home.quorvel"},
      {"a record name of two parts under the private label",
       [](DnsSettings& s) { s.records = {to_address("NAS.quorvel", "10.0.0.1")}; },
       "nas.quorvel must have three parts, like wiki.home.quorvel"},
      {"a record name of four parts under the private label",
       [](DnsSettings& s) { s.records = {to_address("a.nas.home.quorvel", "10.0.0.1")}; },
       "a.nas.home.quorvel must have three parts, like wiki.home.quorvel"},
      {"a record name that is no name",
       [](DnsSettings& s) { s.records = {to_address("bad..name", "10.0.0.1")}; },
       "bad..name is not a domain name"},
      {"a record to 0.0.0.0", [](DnsSettings& s) { s.records = {to_address("a.test", "0.0.0.0")}; },
       "0.0.0.0 is nobody's address"},
      {"a record to multicast",
       [](DnsSettings& s) { s.records = {to_address("a.test", "239.255.255.255")}; },
       "239.255.255.255 is nobody's address"},
      {"a record to ::", [](DnsSettings& s) { s.records = {to_address("a.test", "::")}; },
       ":: is nobody's address"},
      {"a record to IPv6 multicast",
       [](DnsSettings& s) { s.records = {to_address("a.test", "ff02::1")}; },
       "ff02::1 is nobody's address"},
      {"a record to a machine name with a dot",
       [](DnsSettings& s) { s.records = {to_machine("a.test", "Nas.Lan")}; },
       "nas.lan is not the name of a machine"},
      {"a record behind a machine name with a dot",
       [](DnsSettings& s) { s.records = {behind("a.test", "nas.lan", "files")}; },
       "nas.lan is not the name of a machine"},
      {"a record behind a machine to a name of the network",
       [](DnsSettings& s) { s.records = {behind("a.test", "nas", "wiki.home.quorvel")}; },
       "wiki.home.quorvel is a name of the network: let the record lead to the machine"},
      {"a record behind a machine to a host that is no name",
       [](DnsSettings& s) { s.records = {behind("a.test", "nas", "a..b")}; },
       "a..b is not a domain name"},
      {"257 records",
       [](DnsSettings& s) {
         // These 257 names are also 257 separate own names, far above the limit of 64. That the
         // message speaks of records shows that the records are counted before the own names.
         for (const std::string& name : distinct_names(257, "test")) {
           s.records.push_back(to_address(name, "10.0.0.1"));
         }
       },
       "there can be at most 256 records"},
      {"an address and a machine for one name",
       [](DnsSettings& s) {
         // Several addresses for one name are fine, as the table of accepted settings shows. A
         // machine as target excludes any second target, be it an address or, in the next case,
         // another machine.
         s.records = {to_address("a.test", "10.0.0.1"), to_machine("a.test", "nas")};
       },
       "a name that leads to a machine, or to a host behind one, leads nowhere else"},
      {"two machines for one name",
       [](DnsSettings& s) {
         s.records = {to_machine("a.test", "nas"), to_machine("a.test", "pc")};
       },
       "a name that leads to a machine, or to a host behind one, leads nowhere else"},
      {"a block list that is no web address",
       [](DnsSettings& s) { s.lists = {"http://l.example/"}; },
       "http://l.example/ is not a web address that starts with https://"},
      {"nine block lists",
       [](DnsSettings& s) {
         // Nine different lists, because equal ones would be merged first. The number is far below
         // the 33 that the coarse limit refuses, so the finer limit has to answer.
         for (const std::string& name : distinct_names(9, "example")) {
           s.lists.push_back("https://" + name + "/");
         }
       },
       "there can be at most 8 block lists"},
      {"block lists when the servers answer only listed names",
       [](DnsSettings& s) {
         s.only_listed = true;
         s.lists = {"https://l.example/"};
       },
       "block lists need the network's servers to answer all names: otherwise questions do not "
       "pass through Quorvel"},
      {"block lists without servers",
       [](DnsSettings& s) {
         // Only the global servers are removed. The server of corp.example stays, but it answers
         // just that domain, which is not enough for block lists, nor for encryption in the next
         // case.
         s.servers.clear();
         s.lists = {"https://l.example/"};
       },
       "block lists need the network's servers to answer all names: otherwise questions do not "
       "pass through Quorvel"},
      {"encryption without servers",
       [](DnsSettings& s) {
         s.servers.clear();
         s.encrypted = true;
       },
       "encryption needs the network's servers to answer all names: otherwise every computer "
       "asks its own"},
      {"encryption with a plain global server, even a private one",
       [](DnsSettings& s) {
         // For global servers a private address is no excuse: the plain one is refused although
         // the TLS server before it is fine. A domain's own server is treated more mildly, as the
         // next cases and the accepted ones show.
         s.servers.push_back(plain("192.168.1.1"));
         s.encrypted = true;
       },
       "192.168.1.1 is not encrypted; use a server that starts with tls:// or https://"},
      {"encryption with a plain domain server on the internet",
       [](DnsSettings& s) {
         s.domains[0].servers.push_back(plain("8.8.8.8", 5353));
         s.encrypted = true;
       },
       "8.8.8.8:5353, which answers corp.example, is on the internet and not encrypted"},
      {"encryption with a plain IPv6 domain server on the internet",
       [](DnsSettings& s) {
         s.domains[0].servers = {plain("2001:4860::8888")};
         s.encrypted = true;
       },
       "2001:4860::8888, which answers corp.example, is on the internet and not encrypted"},
      {"65 domains with records of their own",
       [](DnsSettings& s) {
         // The number is part of the last label, a.test0 to a.test64, so no name lies under
         // another. With corp.example from the starting value that makes 66 own names.
         for (std::size_t i = 0; i < 65; ++i) {
           s.records.push_back(to_address("a.test" + std::to_string(i), "10.0.0.1"));
         }
       },
       "at most 64 domains can have servers or records of their own"},
      {"own names too long together",
       [](DnsSettings& s) {
         // Three labels of 63 characters, the longest DNS allows, and their dots make 192
         // characters. With "t44" the name has 195, still a legal length, so each name passes
         // alone and only the sum can be refused.
         const std::string long_part =
             std::string(63, 'x') + "." + std::string(63, 'y') + "." + std::string(63, 'z') + ".";
         // 45 names of about 196 bytes each: fewer than 64, but above 8192 bytes together.
         for (std::size_t i = 0; i < 45; ++i) {
           s.records.push_back(to_address(long_part + "t" + std::to_string(i), "10.0.0.1"));
         }
       },
       "at most 64 domains can have servers or records of their own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings settings = valid_settings();
    c.change(settings);
    // The copy is compared at the end: a refusal must leave the caller's settings as they were,
    // with no half-finished normalising left behind.
    const DnsSettings given = settings;
    auto got = validate_dns_settings(settings);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(settings, given);
  }
}

TEST(ValidateDnsSettings, AcceptsWhatNeedsNoRefusal) {
  using Change = std::function<void(DnsSettings&)>;
  struct Case {
    std::string_view name;
    Change change;
  };
  const Case cases[] = {
      {"a record under the network's domain",
       [](DnsSettings& s) {
         // The starting value has no domain set, so the three-part shape is enough; the middle
         // label is not compared with anything here.
         s.records = {to_address("nas.office.quorvel", "10.0.0.1")};
       }},
      {"two addresses for one name",
       [](DnsSettings& s) {
         s.records = {to_address("a.test", "10.0.0.1"), to_address("a.test", "2001:db8::1")};
       }},
      {"the same server twice counts once",
       [](DnsSettings& s) {
         // Five entries but four different servers, exactly the limit. Duplicates are therefore
         // dropped before the servers are counted.
         s.servers = distinct_servers(4);
         s.servers.push_back(plain("192.0.2.1"));
       }},
      {"240.0.0.1 is somebody's address",
       [](DnsSettings& s) {
         // The first address range after IPv4 multicast, which ends at 239.255.255.255. Together
         // with that address in the table of refusals it fixes the upper edge of the check.
         s.records = {to_address("a.test", "240.0.0.1")};
       }},
      {"a search domain answered by the global servers",
       [](DnsSettings& s) {
         s.search = {"branch.test"};
       }},
      {"a search domain under a domain with servers",
       [](DnsSettings& s) {
         // No global server is left, yet branch.corp.example lies under corp.example, whose own
         // server answers it. A server covers the names below its domain too.
         s.servers.clear();
         s.search = {"branch.corp.example"};
       }},
      {"a search domain under the private label",
       [](DnsSettings& s) {
         s.servers.clear();
         s.search = {"home.quorvel"};
       }},
      {"encryption with private plain domain servers",
       [](DnsSettings& s) {
         s.domains[0].servers = {plain("192.168.1.1"), plain("100.64.0.1"), plain("172.31.0.1"),
                                 plain("198.19.0.1")};
         s.domains.push_back({"v6.example", {plain("fd00::1"), plain("::ffff:10.0.0.1")}});
         s.encrypted = true;
       }},
      {"64 own names",
       [](DnsSettings& s) {
         // corp.example would be the 65th own name, so it has to go before the 64 records are
         // added.
         s.domains.clear();
         for (std::size_t i = 0; i < 64; ++i) {
           s.records.push_back(to_address("a.test" + std::to_string(i), "10.0.0.1"));
         }
       }},
      {"names under another own name do not count",
       [](DnsSettings& s) {
         // All 100 names lie under corp.example, which is in the starting value, so together they
         // count as one.
         for (std::size_t i = 0; i < 100; ++i) {
           s.records.push_back(to_address("n" + std::to_string(i) + ".corp.example", "10.0.0.1"));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DnsSettings settings = valid_settings();
    c.change(settings);
    auto got = validate_dns_settings(settings);
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
    // on a result that holds a value.
    EXPECT_TRUE(got) << got.error().chain_text();
  }
}

TEST(ValidateDnsSettings, GivesTheNormalisedRecord) {
  DnsSettings settings;
  // Lower case and no final dot make both names dns.example. The address is the same too, so one
  // server remains.
  settings.servers = {tls("DNS.Example.", "192.0.2.1"), tls("dns.example", "192.0.2.1")};
  settings.domains = {{"Z.Example", {plain("10.0.0.1")}}, {"a.example", {plain("10.0.0.2")}}};
  // Search domains keep the order given, since it decides what is tried first; domains, records
  // and allowed names come back sorted. "Z.Example" and "z.example." are the same name, and the
  // first place is kept.
  settings.search = {"Z.Example", "a.example", "z.example."};
  settings.records = {to_address("B.Test", "10.0.0.3"), to_machine("a.test", "NAS"),
                      to_address("b.test", "10.0.0.3"), to_address("b.test", "10.0.0.2")};
  settings.lists = {"https://L.Example", "https://l.example:443/"};
  settings.allowed = {"z.test", "A.test", "z.test"};
  // Typed text is accepted here: the spaces, the capital and the private word go, and "home"
  // stays.
  settings.domain = " Home.quorvel ";
  settings.old_domains = {{"office", 9}, {"lab", 7}};

  auto got = validate_dns_settings(settings);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->servers, std::vector<DnsServer>{tls("dns.example", "192.0.2.1")});
  ASSERT_EQ(got->domains.size(), 2u);
  EXPECT_EQ(got->domains[0].domain, "a.example");
  EXPECT_EQ(got->domains[1].domain, "z.example");
  EXPECT_EQ(got->search, (std::vector<std::string>{"z.example", "a.example"}));
  EXPECT_EQ(got->records,
            (std::vector<DnsRecord>{to_machine("a.test", "nas"), to_address("b.test", "10.0.0.2"),
                                    to_address("b.test", "10.0.0.3")}));
  EXPECT_EQ(got->lists, std::vector<std::string>{"https://l.example/"});
  EXPECT_EQ(got->allowed, (std::vector<std::string>{"a.test", "z.test"}));
  EXPECT_EQ(got->domain, "home");
  EXPECT_EQ(got->old_domains, (std::vector<OldDomain>{{"lab", 7}, {"office", 9}}));
}

TEST(OwnAnswerNames, KeepsTheTopmostOwnNamesInByteOrder) {
  DnsSettings settings;
  // The server lists are empty on purpose: a domain counts by its name alone. a.corp.example is
  // already covered by corp.example and drops out.
  settings.domains = {{"corp.example", {}}, {"a.corp.example", {}}};
  // wiki.home.quorvel drops out because it is under the private label, and y.x.test because it is
  // under x.test. xx.test stays, since ending in "x.test" is not enough without a dot before it.
  // In Quorvel.test the private word is not the last label, and its capital Q sorts before the
  // small letters in byte order.
  settings.records = {to_address("x.test", "10.0.0.1"), to_address("wiki.home.quorvel", "10.0.0.2"),
                      to_address("y.x.test", "10.0.0.3"), to_address("Quorvel.test", "10.0.0.4"),
                      to_address("xx.test", "10.0.0.5")};
  EXPECT_EQ(own_answer_names(settings),
            (std::vector<std::string>{"Quorvel.test", "corp.example", "x.test", "xx.test"}));
}

TEST(CheckDomainLabel, NormalisesATypedLabel) {
  struct Case {
    std::string text;
    std::expected<std::string, std::string> want;
  };
  // Starts with a space because the text as typed goes in front. For empty input the message is
  // therefore this string alone.
  const std::string refusal =
      " cannot be the network's domain: use one word of letters, digits and dashes, like office";
  // At most one ending is taken off: either ".quorvel" in small letters or a final dot. "office."
  // passes, but "Office.quorvel." loses only its dot and still has one inside. The message repeats
  // the text without the surrounding blanks but with its capitals, before any ending is removed. A
  // label has 1 to 63 characters, with no dash at either end.
  const Case cases[] = {
      {" Office.quorvel ", "office"},
      {"office.", "office"},
      {"lab-2", "lab-2"},
      {"\tOffice.quorvel.", std::unexpected("Office.quorvel." + refusal)},
      {"office.quorvel.quorvel", std::unexpected("office.quorvel.quorvel" + refusal)},
      {"Office.QUORVEL", std::unexpected("Office.QUORVEL" + refusal)},
      {"-office", std::unexpected("-office" + refusal)},
      {"office-", std::unexpected("office-" + refusal)},
      {"of_fice", std::unexpected("of_fice" + refusal)},
      {"", std::unexpected(refusal)},
      {".quorvel", std::unexpected(".quorvel" + refusal)},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::unexpected(std::string(64, 'a') + refusal)},
      {"quorvel", std::unexpected("the network's domain cannot be quorvel itself")},
      {"Quorvel.", std::unexpected("the network's domain cannot be quorvel itself")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // outcome_of gives the value or the error as text, so one comparison covers accepted and
    // refused labels alike.
    EXPECT_EQ(base::testing::outcome_of(normalize_domain_label(c.text)), c.want);
  }
}

// The old label is not an argument, so whatever label stands before .quorvel is replaced: "xlab"
// as well as "office". Labels further left are kept, as in a.b.lab.quorvel. The bare private word
// and names that do not end in it come back unchanged.
TEST(MoveNameToDomain, ReplacesTheLabelBeforeThePrivateWordOnly) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"wiki.office.quorvel", "wiki.lab.quorvel"},
      {"a.b.office.quorvel", "a.b.lab.quorvel"},
      {"office.quorvel", "lab.quorvel"},
      // Not under lab.quorvel: no dot before "lab".
      {"xlab.quorvel", "lab.quorvel"},
      {"lab.quorvel", "lab.quorvel"},
      {"wiki.lab.quorvel", "wiki.lab.quorvel"},
      {"quorvel", "quorvel"},
      {"wiki.example", "wiki.example"},
      {"quorvel.example", "quorvel.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(move_name_to_domain(c.name, "lab.quorvel"), c.want);
  }
}

// Times are passed in rather than read from a clock, so the expected end dates are fixed numbers.
// Thirty days are 2'592'000'000 ms, which puts the end of an old label at 1'702'592'000'000.
constexpr std::uint64_t RENAMED_AT_MS = 1'700'000'000'000;
constexpr std::uint64_t DAY_MS = 86'400'000;

// For records and search domains alike there is a name under office.quorvel and one outside the
// private word. pc.other.quorvel and the bare "quorvel" are the edge cases of the move.
DnsSettings office_settings() {
  DnsSettings settings = valid_settings();
  settings.domain = "office";
  settings.records = {to_address("wiki.office.quorvel", "10.0.0.1"),
                      to_address("wiki.branch.test", "10.0.0.2"),
                      to_machine("pc.other.quorvel", "pc")};
  settings.search = {"office.quorvel", "quorvel", "branch.test"};
  return settings;
}

TEST(RenameDnsDomain, MovesTheNetworksNamesAndKeepsTheOldLabelFor30Days) {
  auto renamed = rename_dns_domain(office_settings(), "office", "Lab", RENAMED_AT_MS);
  ASSERT_TRUE(renamed) << renamed.error().chain_text();
  EXPECT_EQ(renamed->domain, "lab");
  // pc.other.quorvel moves too, although "other" was never the network's label. The records are
  // sorted again after the move, so the machine that was last now comes first.
  EXPECT_EQ(renamed->records, (std::vector<DnsRecord>{to_machine("pc.lab.quorvel", "pc"),
                                                      to_address("wiki.branch.test", "10.0.0.2"),
                                                      to_address("wiki.lab.quorvel", "10.0.0.1")}));
  // The search domains are moved in place and keep their order; "quorvel" alone has no label to
  // replace.
  EXPECT_EQ(renamed->search, (std::vector<std::string>{"lab.quorvel", "quorvel", "branch.test"}));
  EXPECT_EQ(renamed->old_domains,
            (std::vector<OldDomain>{{"office", RENAMED_AT_MS + 30 * DAY_MS}}));

  // The new label is compared with the current one, "lab" by now. Accepting it would make "lab"
  // both the domain and an earlier domain, which validation refuses.
  auto again = rename_dns_domain(*renamed, "lab", "lab", RENAMED_AT_MS);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "lab.quorvel is the network's domain already");
}

TEST(RenameDnsDomain, KeepsAtMostFourEarlierLabels) {
  DnsSettings settings = office_settings();
  // All four are still valid at the time of the rename, so "office" would be the fifth, and
  // validation allows four. One has to give way before the settings are checked.
  settings.old_domains = {{"a", RENAMED_AT_MS + 3},
                          {"b", RENAMED_AT_MS + 1},
                          {"c", RENAMED_AT_MS + 2},
                          {"d", RENAMED_AT_MS + 1}};
  auto renamed = rename_dns_domain(settings, "office", "lab", RENAMED_AT_MS);
  ASSERT_TRUE(renamed) << renamed.error().chain_text();
  // "b" expires first (the first of two equals) and is pushed out; the list comes back sorted.
  EXPECT_EQ(renamed->old_domains,
            (std::vector<OldDomain>{{"a", RENAMED_AT_MS + 3},
                                    {"c", RENAMED_AT_MS + 2},
                                    {"d", RENAMED_AT_MS + 1},
                                    {"office", RENAMED_AT_MS + 30 * DAY_MS}}));
}

TEST(RenameDnsDomain, DropsExpiredLabelsAndTheLabelsOfTheRename) {
  DnsSettings settings = office_settings();
  // "gone" ends exactly at the time of the rename and counts as expired; one millisecond more
  // keeps "kept". "lab" goes because it becomes the domain itself. The earlier entry for "office"
  // is replaced, so the label is there once, with the full 30 days.
  settings.old_domains = {{"gone", RENAMED_AT_MS},
                          {"kept", RENAMED_AT_MS + 1},
                          {"lab", RENAMED_AT_MS + 9},
                          {"office", RENAMED_AT_MS + 9}};
  auto renamed = rename_dns_domain(settings, "office", "lab", RENAMED_AT_MS);
  ASSERT_TRUE(renamed) << renamed.error().chain_text();
  EXPECT_EQ(renamed->old_domains,
            (std::vector<OldDomain>{{"kept", RENAMED_AT_MS + 1},
                                    {"office", RENAMED_AT_MS + 30 * DAY_MS}}));
}

TEST(RenameDnsDomain, KeepsTheOldLabelForeverRatherThanOverflow) {
  // One day before the largest value. Adding 30 days would wrap around to 2'505'599'999, a time
  // long past, and the old label would stop working at once. The end is held at the maximum
  // instead.
  const std::uint64_t late = std::numeric_limits<std::uint64_t>::max() - DAY_MS;
  auto renamed = rename_dns_domain(office_settings(), "office", "lab", late);
  ASSERT_TRUE(renamed) << renamed.error().chain_text();
  EXPECT_EQ(renamed->old_domains,
            (std::vector<OldDomain>{{"office", std::numeric_limits<std::uint64_t>::max()}}));
}

TEST(RenameDnsDomain, FailsWithTheMessagesOfItsChecks) {
  // The new label goes through the same check as a typed domain, so the message is the one known
  // from validation.
  auto bad_label = rename_dns_domain(office_settings(), "office", "a b", RENAMED_AT_MS);
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error().message(),
            "a b cannot be the network's domain: use one word of letters, "
            "digits and dashes, like office");

  DnsSettings settings = office_settings();
  // The move leaves "nas" alone, as it is not under .quorvel. The refusal shows that a rename
  // validates the settings as a whole, so a fault that has nothing to do with the domain also
  // stops it.
  settings.records.push_back(to_address("nas", "10.0.0.9"));
  auto invalid = rename_dns_domain(settings, "office", "lab", RENAMED_AT_MS);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "nas must be a whole name with a dot, like wiki.home.quorvel");
}

} // namespace
} // namespace quorvel::proto
