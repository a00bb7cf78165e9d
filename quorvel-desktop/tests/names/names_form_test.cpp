/*
 * Turns filled-in forms into DNS changes or messages and compares them with the expected ones,
 * case by case. One NamesForm holds the fields of all kinds, and `kind` decides which of them are
 * read, so the helpers set just the fields their kind needs. The expected servers are made by
 * mesh::parse_dns_server_list from their text, so the form's result is held against what that
 * reader gives. The second test covers server_text_without_address, which reads the same server
 * fields but answers with text or with nothing.
 */
#include "quorvel/desktop/names/names_form.h"

#include "quorvel/mesh/dns/dns_text.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quorvel::desktop {
namespace {

using Change = mesh::DnsChange;

// The tables write the other kinds as plain numbers: 2 is a search domain, 3 a block list, 4 a
// never-blocked name and 5 a new domain. 9 belongs to none of them and is treated as a record.
constexpr std::uint8_t RECORD = 0;
constexpr std::uint8_t SERVER = 1;

// server_kind 0 is a plain server, 1 is TLS and 2 is HTTPS. `host` carries the server's name for
// TLS and its web address for HTTPS.
NamesForm server(std::uint8_t server_kind, std::string address, std::string host = {}) {
  NamesForm form;
  form.kind = SERVER;
  form.server_kind = server_kind;
  form.address = std::move(address);
  form.host = std::move(host);
  return form;
}

// `target` picks the field that matters: 0 points at `machine`, 1 at `address`, and 2 at `host`
// behind `machine`.
NamesForm record(std::string name, std::uint8_t target, std::string machine,
                 std::string address = {}, std::string host = {}) {
  NamesForm form;
  form.kind = RECORD;
  form.name = std::move(name);
  form.target = target;
  form.machine = std::move(machine);
  form.address = std::move(address);
  form.host = std::move(host);
  return form;
}

// For the kinds whose whole input is the name field.
NamesForm named(std::uint8_t kind, std::string name) {
  NamesForm form;
  form.kind = kind;
  form.name = std::move(name);
  return form;
}

// `domain` stays unset for a server that is not tied to one domain, which is different from a
// domain that is set but empty.
Change add_server(std::string_view text, std::optional<std::string> domain = std::nullopt) {
  base::Result<proto::DnsServer> parsed = mesh::parse_dns_server_list(text);
  EXPECT_TRUE(parsed) << text;
  return Change{Change::AddServer{*parsed, std::move(domain)}};
}

Change add_record(std::string name, proto::DnsTarget target) {
  return Change{Change::AddRecord{{std::move(name), std::move(target)}}};
}

TEST(NamesFormToEdit, GivesOneChangeOrTheFirstMessage) {
  // The spaces around the domain must be trimmed away. The copy below has a domain of one space,
  // which trims to nothing and is refused although the box for one domain is ticked.
  NamesForm for_domain = server(0, "192.0.2.1");
  for_domain.for_domain = true;
  for_domain.name = "  corp.example ";
  NamesForm for_no_domain = for_domain;
  for_no_domain.name = " ";
  struct Case {
    const char* name;
    NamesForm form;
    // A string means that the form is refused with exactly this message, and a Change means that
    // it is accepted.
    std::variant<Change, std::string> want;
  };
  // When several inputs are missing, the first check decides the message: a server's address comes
  // before its web address, and the host behind a machine before the machine. Input is tidied
  // first. " wiki " loses its spaces and, having no dot, becomes "wiki.lab.quorvel", while
  // "wiki.example" stays. " [FE80::1] " becomes "fe80::1", and a scheme typed twice is reduced to
  // one.
  const Case cases[] = {
      {"a plain server", server(0, " 192.0.2.1 "), add_server("192.0.2.1")},
      {"a TLS server", server(1, "192.0.2.1", " dns.example "),
       add_server("tls://dns.example@192.0.2.1")},
      {"a TLS server without its name", server(1, "192.0.2.1"), "enter the server\u2019s name"},
      {"an HTTPS server typed with its scheme twice",
       server(2, "192.0.2.1", "https://https://dns.example/q"),
       add_server("https://dns.example/q@192.0.2.1")},
      {"an HTTPS server without its web address", server(2, "192.0.2.1"),
       "enter the server\u2019s web address"},
      {"a server without its address comes first", server(2, "  ", ""),
       "enter the server\u2019s IP address"},
      {"a server for one domain", for_domain, add_server("192.0.2.1", "corp.example")},
      {"a server for a blank domain", for_no_domain, "enter the domain"},
      {"the server reader's refusal", server(0, "not-an-address"),
       "not-an-address is not the IP address of a server"},
      {"a search domain", named(2, " corp.example "), Change{Change::AddSearch{"corp.example"}}},
      {"a blank search domain", named(2, ""), "enter a domain"},
      {"a block list", named(3, "https://lists.example/x"),
       Change{Change::AddList{"https://lists.example/x"}}},
      {"a blank block list", named(3, " "), "enter the web address of the list"},
      {"a never-blocked name", named(4, "ads.example"), Change{Change::Allow{"ads.example"}}},
      {"a blank never-blocked name", named(4, ""), "enter the name"},
      {"a new domain", named(5, " home "), Change{Change::Rename{"home", "Home Network"}}},
      {"a blank new domain", named(5, ""), "enter the new domain"},
      {"a record to a machine", record(" wiki ", 0, " nas "),
       add_record("wiki.lab.quorvel", {proto::DnsTarget::Machine{"nas"}})},
      {"a record name with a dot is kept", record("wiki.example", 0, "nas"),
       add_record("wiki.example", {proto::DnsTarget::Machine{"nas"}})},
      {"a record without its machine", record("wiki", 0, "  "), "choose a machine"},
      {"a record name of spaces", record("   ", 0, "nas"), "enter the name"},
      {"a record to an IPv6 address", record("wiki", 1, "", " 2001:db8::7 "),
       add_record("wiki.lab.quorvel",
                  {proto::DnsTarget::Address{*base::IpAddress::parse("2001:db8::7")}})},
      {"a record to a word", record("wiki", 1, "", "printer"),
       "printer is not an IP address; for a name in the network behind a machine, choose "
       "\u201cBehind a machine\u201d"},
      {"a record without its address", record("wiki", 1, ""), "enter the address"},
      {"a record behind a machine", record("cam", 2, "nas", "", " [FE80::1] "),
       add_record("cam.lab.quorvel", {proto::DnsTarget::Behind{"nas", "fe80::1"}})},
      {"a host behind without its host", record("cam", 2, "nas"),
       "enter the name or address of the host"},
      {"the host is looked at before the machine", record("cam", 2, "", "", "web.quorvel"),
       "web.quorvel is a device of the network itself; use it directly, not behind a machine"},
      {"a host behind without its machine", record("cam", 2, "", "", "cam.lan"),
       "choose a machine"},
      {"a kind it does not know is a record", named(9, ""), "enter the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "lab" is the part that completes record names without a dot, and "Home Network" comes back
    // unchanged as the second value of a rename.
    base::Result<Change> got = names_form_to_edit(c.form, "lab", "Home Network");
    if (const auto* message = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got);
      // The whole chain is compared, so a context added around the message would fail the case as
      // well.
      EXPECT_EQ(got.error().chain_text(), *message);
    } else {
      ASSERT_TRUE(got) << got.error().chain_text();
      EXPECT_EQ(*got, std::get<Change>(c.want));
    }
  }
}

TEST(ServerTextWithoutAddress, GivesTheServerOnlyWhenItNeedsNoSeparateAddress) {
  NamesForm for_domain = server(0, "192.0.2.1");
  for_domain.for_domain = true;
  // A blank domain is no error here, unlike in names_form_to_edit: it is trimmed and returned as
  // an empty string, which still differs from no domain.
  for_domain.name = " ";
  using Want = std::optional<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    NamesForm form;
    Want want;
  };
  // Want{} expects no result at all, while a pair ending in std::nullopt expects a server without
  // a domain.
  const Case cases[] = {
      {"a plain server", server(0, " 192.0.2.1 "), Want{{"192.0.2.1", std::nullopt}}},
      {"a TLS name other than the address", server(1, "192.0.2.1", "dns.example"), Want{}},
      {"a TLS server without a name", server(1, "192.0.2.1"),
       Want{{"tls://192.0.2.1", std::nullopt}}},
      {"a TLS name equal to the address", server(1, "192.0.2.1", " 192.0.2.1"),
       Want{{"tls://192.0.2.1", std::nullopt}}},
      {"an HTTPS server with an address", server(2, "192.0.2.1", "dns.example"), Want{}},
      {"an HTTPS server by its web address alone", server(2, "", "https://https://dns.example"),
       Want{{"https://dns.example", std::nullopt}}},
      {"no address", server(0, ""), Want{}},
      {"a blank domain is kept", for_domain, Want{{"192.0.2.1", ""}}},
      {"not a server form", named(2, "corp.example"), Want{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_text_without_address(c.form), c.want);
  }
}

} // namespace
} // namespace quorvel::desktop
