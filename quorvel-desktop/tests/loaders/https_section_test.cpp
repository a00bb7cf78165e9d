/*
 * Runs load_https_section against canned sources and checks the section it builds for an admin's
 * device, a member's device, HTTPS switched off and failing sources. The fixture keeps the answers
 * in its fields, and sources() wraps them in coroutines that read those fields when the loader
 * calls them. A test therefore sets the fields first, calls load(), and may change them and load
 * again. Two sources also record their use, in `asked_control` and `store_reads`, so a test can
 * show that something was not asked.
 */
#include "quorvel/desktop/loaders/https_section.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/sys/root_store.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::https_section_test {
namespace {

namespace asio = boost::asio;
using crypto::testing::TestAuthority;

// The ids differ in their first byte only. GONE appears as the maker of an authority but in no
// device list, so it stands for a device that left.
const crypto::EndpointId ADMIN{crypto::EndpointId::Array{1}};
const crypto::EndpointId OTHER_ADMIN{crypto::EndpointId::Array{2}};
const crypto::EndpointId NAS{crypto::EndpointId::Array{3}};
const crypto::EndpointId WEB{crypto::EndpointId::Array{4}};
const crypto::EndpointId MEMBER{crypto::EndpointId::Array{5}};
const crypto::EndpointId GONE{crypto::EndpointId::Array{6}};
// 2030-01-01 at midnight and 2027-03-05 at noon, UTC.
constexpr std::time_t AUTHORITY_ENDS = 1'893'456'000;
constexpr std::time_t NAS_CERTIFICATE_ENDS = 1'804'248'000;
// 2027-01-15 at 08:00 UTC in milliseconds, while the two ends above are in seconds. It lies about
// 49 days before the machine's certificate ends, so that certificate is still valid at this time.
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;

mesh::Member member(const crypto::EndpointId& id, std::string name, proto::Place place,
                    proto::MemberRole role = proto::MemberRole::Member) {
  mesh::Member entry;
  entry.id = id;
  entry.name = std::move(name);
  entry.place = place;
  entry.role = role;
  return entry;
}

// The end is pinned because the admin's test compares it: 1'893'456'000 s here must come back as
// 1'893'456'000'000 ms in the section.
crypto::testing::CertificateSpec authority_spec(std::string domain) {
  crypto::testing::CertificateSpec spec = crypto::testing::network_authority_spec({domain});
  spec.not_after = AUTHORITY_ENDS;
  return spec;
}

struct HttpsSectionTest : ::testing::Test {
  asio::io_context io;
  // Shares its domain with `second` and `retired`, so the domain cannot tell these three apart.
  // Which of them is in force depends on the certificates the document lists.
  TestAuthority authority = TestAuthority::make(authority_spec("office.quorvel"));
  TestAuthority second = TestAuthority::make(authority_spec("office.quorvel"));
  // Once the network's, now in no rules.
  TestAuthority retired = TestAuthority::make(authority_spec("office.quorvel"));
  // Differs from the others by its domain. The document lists it all the same, to check that the
  // loader leaves it out.
  TestAuthority foreign = TestAuthority::make(authority_spec("elsewhere.quorvel"));
  // Has three states that matter: an error, a null pointer (there are no signed rules) and a real
  // document. The error given here is only a starting value, since the constructor replaces it
  // before a test runs.
  base::Result<std::shared_ptr<const mesh::Known>> rules = base::Error("not set");

  std::vector<proto::Entry> entries;
  // Unset means success with no machine reported. For `list_answer` below, unset means success
  // with the current `entries`. A test sets one of them to give an error or a reply of another
  // kind.
  std::optional<base::Result<proto::HttpsReply>> serving_answer;
  std::optional<base::Result<proto::HttpsReply>> list_answer;
  std::vector<proto::HttpsRequest> asked_control;
  // A reply with `true` makes service_trusts hold. An empty optional is a call that worked but
  // brought no reply, and both that and an error show up as service_missing.
  base::Result<std::optional<ip::NetworkPipeReply>> service_answer =
      std::optional<ip::NetworkPipeReply>(ip::NetworkPipeReply{ip::NetworkPipeReply::Https{true}});
  base::Result<std::vector<base::Bytes>> store = std::vector<base::Bytes>{};
  int store_reads = 0;
  // Unlike the answers, this is copied when sources() runs, so it must be set before load().
  crypto::EndpointId own = ADMIN;

  HttpsSectionTest() { set_document(document()); }

  mesh::Document document() {
    mesh::Document document;
    document.name = "Office";
    document.dns.domain = "office";
    // Only the two entries with Place::Machine belong in `machine_states` and `serving`, in this
    // order. The phone between them checks that apps are skipped and not merely cut off at the
    // end.
    document.devices = {
        member(ADMIN, "laptop", proto::Place::App, proto::MemberRole::Admin),
        member(OTHER_ADMIN, "desk", proto::Place::App, proto::MemberRole::Admin),
        member(NAS, "nas", proto::Place::Machine),
        member(MEMBER, "phone", proto::Place::App),
        member(WEB, "web", proto::Place::Machine),
    };
    // The second authority's maker left the network: it is shown by its check code.
    document.https = {true,
                      true,
                      {proto::Authority{ADMIN, authority.der}, proto::Authority{GONE, foreign.der},
                       proto::Authority{OTHER_ADMIN, second.der}}};
    // The two fronts of NAS stand on either side of the one of WEB, so the loader has to gather a
    // machine's fronts from the whole list and keep their order.
    document.fronts = {{NAS, proto::Front{std::nullopt, "http://127.0.0.1:8080", std::nullopt}},
                       {WEB, proto::Front{"app.office.quorvel", "http://127.0.0.1:3000", "app"}},
                       {NAS, proto::Front{"files.office.quorvel", "http://127.0.0.1:9000", {}}}};
    return document;
  }
  // Builds a new Known each time, because `rules` points to const data that cannot be edited in
  // place. To change a document, a test takes a copy from document(), edits it and hands it in
  // here.
  void set_document(mesh::Document document) {
    auto known = std::make_shared<mesh::Known>();
    known->document = std::move(document);
    rules = std::shared_ptr<const mesh::Known>(std::move(known));
  }

  // The lambdas are coroutines that reach the fixture through their closure, so the returned
  // sources and the fixture must both stay alive until the last of these coroutines has finished.
  HttpsSectionSources sources() {
    return {
        .current = [this]() -> asio::awaitable<base::Result<std::shared_ptr<const mesh::Known>>> {
          co_return rules;
        },
        .ask_https = [this](proto::HttpsRequest request)
            -> asio::awaitable<base::Result<proto::HttpsReply>> {
          // Recorded before the answer is chosen, so a request that then fails is counted as well.
          asked_control.push_back(request);
          // Any request other than AllServing gets the list's answer.
          if (std::holds_alternative<proto::HttpsRequest::AllServing>(request.value)) {
            co_return serving_answer.value_or(proto::HttpsReply{proto::HttpsReply::Serving{}});
          }
          co_return list_answer.value_or(proto::HttpsReply{proto::HttpsReply::List{entries}});
        },
        .ask_service = [this](ip::NetworkPipeRequest)
            -> asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>> {
          co_return service_answer;
        },
        .root_certificates = [this]() -> asio::awaitable<base::Result<std::vector<base::Bytes>>> {
          // Counts every call, also one that then returns an error.
          ++store_reads;
          co_return store;
        },
        .machine_names =
            [](const mesh::Document& rules, const crypto::EndpointId& machine, std::uint64_t) {
              // Gives a known device one name, so "nas" becomes "nas.office.quorvel", the name the
              // tests sign its certificate for. An id that is not in the rules gets no names.
              for (const mesh::Member& entry : rules.devices) {
                if (entry.id == machine) {
                  return std::vector<std::string>{entry.name + ".office.quorvel"};
                }
              }
              return std::vector<std::string>{};
            },
        .own = own,
        .now_ms = [] { return NOW_MS; },
    };
  }
  base::Result<HttpsSection> load() {
    return *transport::testing::run(io, load_https_section(sources()));
  }
};

TEST_F(HttpsSectionTest, AnAdminSeesTheAuthoritiesInForceAndEveryMachinesStateAndFronts) {
  // Both authorities in force are present, but in the opposite order to the rules: trust depends
  // on presence and not on order.
  store = std::vector<base::Bytes>{second.der, authority.der};
  // Only NAS has an entry. WEB has none at all, which leads to the text "no certificate yet"
  // below.
  entries = {proto::Entry{
      .machine = NAS,
      .certs = {authority.sign_machine({"nas.office.quorvel"}, NAS_CERTIFICATE_ENDS)}}};
  // The report carries a message about a front that does not answer. It must reach the section
  // unchanged, together with its own time, 5 s before NOW_MS.
  proto::Serving reported{.admins = true,
                          .fronts = {{proto::Front{std::nullopt, "http://127.0.0.1:8080", {}}, true,
                                      "nothing answers at http://127.0.0.1:8080"}}};
  serving_answer = proto::HttpsReply{
      proto::HttpsReply::Serving{{proto::MachineServing{NAS, reported, NOW_MS - 5000}}}};
  const base::Result<HttpsSection> section = load();
  ASSERT_TRUE(section) << section.error().chain_text();
  EXPECT_TRUE(section->on);
  // The foreign authority is no authority of this network; the rest keep the rules' order.
  EXPECT_EQ(section->authorities, (std::vector<HttpsSectionAuthority>{
                                      {"laptop", 1'893'456'000'000}, {"desk", 1'893'456'000'000}}));
  EXPECT_TRUE(section->trusted_here);
  EXPECT_EQ(section->stale_here, 0u);
  EXPECT_FALSE(section->service_missing);
  EXPECT_TRUE(section->service_trusts);
  EXPECT_EQ(section->machine_states,
            (std::vector<HttpsMachineState>{
                {"nas", "nas.office.quorvel until 2027-03-05"},
                {"web", "no certificate yet (the machine may be offline, or need a newer Quorvel)"},
            }));
  ASSERT_EQ(section->serving.size(), 2u);
  // `chosen` comes from the rules and `reported` from the machine itself, so the two may differ:
  // here two fronts are chosen and only one is reported.
  EXPECT_EQ(section->serving[0],
            (HttpsMachineServing{
                .machine = "nas",
                .names = {"nas.office.quorvel"},
                .chosen = {proto::Front{std::nullopt, "http://127.0.0.1:8080", std::nullopt},
                           proto::Front{"files.office.quorvel", "http://127.0.0.1:9000", {}}},
                .reported = reported,
                .reported_ms = NOW_MS - 5000}));
  // A machine that reported nothing still gets its row, with `reported` empty.
  EXPECT_EQ(section->serving[1].machine, "web");
  EXPECT_EQ(section->serving[1].reported, std::nullopt);
  // One request brings the reports and one brings the list; both answers were needed for the
  // values checked above.
  EXPECT_EQ(asked_control.size(), 2u);
}

TEST_F(HttpsSectionTest, AWaitingAskWinsOverAValidCertificate) {
  // The ask is left at its defaults, so its mere presence decides the text, although the
  // certificate beside it is valid until March 2027.
  entries = {proto::Entry{
      .machine = NAS,
      .ask = proto::SignedAsk{},
      .certs = {authority.sign_machine({"nas.office.quorvel"}, NAS_CERTIFICATE_ENDS)}}};
  const base::Result<HttpsSection> section = load();
  ASSERT_TRUE(section) << section.error().chain_text();
  // Ends the test here if the list is empty, since indexing an empty vector below would be
  // undefined behaviour.
  ASSERT_FALSE(section->machine_states.empty());
  EXPECT_EQ(section->machine_states[0].text,
            "asked for nas.office.quorvel; the next admin's app signs it");
}

TEST_F(HttpsSectionTest, OneMissingAuthorityIsNoTrustAndAuthoritiesTheRulesDroppedAreCounted) {
  // The first of the two is missing; the store still holds a retired one of the network and a
  // foreign one.
  store = std::vector<base::Bytes>{second.der, retired.der, foreign.der};
  const base::Result<HttpsSection> missing = load();
  ASSERT_TRUE(missing) << missing.error().chain_text();
  EXPECT_FALSE(missing->trusted_here);
  // `second` is in force and `foreign` has another domain, so of the three stored certificates
  // only `retired` counts.
  EXPECT_EQ(missing->stale_here, 1u);

  // With HTTPS off nothing is in force, yet the store is read for what it still trusts.
  mesh::Document off = document();
  // The authorities stay listed in the document; the switch alone takes them out of force.
  off.https.on = false;
  set_document(off);
  // The load above already read the store and asked the control plane. Without these resets the
  // checks below would count both loads.
  store_reads = 0;
  asked_control.clear();
  const base::Result<HttpsSection> section = load();
  ASSERT_TRUE(section) << section.error().chain_text();
  EXPECT_FALSE(section->on);
  EXPECT_TRUE(section->authorities.empty());
  // With no authority in force the answer is false, and not true on the ground that none is
  // missing.
  EXPECT_FALSE(section->trusted_here);
  // Still 1: `second` is not in force now, but the rules name it, so it does not count as dropped.
  EXPECT_EQ(section->stale_here, 1u);
  EXPECT_EQ(store_reads, 1);
  EXPECT_TRUE(section->machine_states.empty());
  EXPECT_TRUE(section->serving.empty());
  EXPECT_TRUE(asked_control.empty());

  // A store that does not read trusts nothing and counts nothing.
  set_document(document());
  // The store's error does not become the section's error: the load succeeds and only the fields
  // about trust fall back.
  store = base::Error(std::string(sys::ROOT_STORE_NOT_AVAILABLE), base::ErrorKind::Unsupported);
  const base::Result<HttpsSection> unreadable = load();
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(unreadable->trusted_here);
  EXPECT_EQ(unreadable->stale_here, 0u);
}

TEST_F(HttpsSectionTest, AMembersDeviceSeesTrustButNoMachinesAndAsksTheControlPlaneNothing) {
  // The phone is in the rules without the admin role, and that alone keeps the control plane from
  // being asked.
  own = MEMBER;
  store = std::vector<base::Bytes>{authority.der, second.der};
  service_answer = std::optional<ip::NetworkPipeReply>();
  const base::Result<HttpsSection> section = load();
  ASSERT_TRUE(section) << section.error().chain_text();
  EXPECT_EQ(section->authorities.size(), 2u);
  EXPECT_TRUE(section->trusted_here);
  EXPECT_TRUE(section->service_missing);
  EXPECT_FALSE(section->service_trusts);
  EXPECT_TRUE(section->machine_states.empty());
  EXPECT_TRUE(section->serving.empty());
  EXPECT_TRUE(asked_control.empty());
}

TEST_F(HttpsSectionTest, FailuresOfTheRulesAndTheListEndTheRunButTheOthersDoNot) {
  // A refusal of what the machines serve, and a failing service, leave a section.
  serving_answer = base::Error("refused", base::ErrorKind::PermissionDenied);
  service_answer = base::Error("the network service does not answer");
  const base::Result<HttpsSection> section = load();
  ASSERT_TRUE(section) << section.error().chain_text();
  EXPECT_TRUE(section->service_missing);
  // The rows come from the rules, so they are there even when the reports were refused. `reported`
  // is then empty, just as for a machine that has not reported.
  ASSERT_EQ(section->serving.size(), 2u);
  EXPECT_EQ(section->serving[0].reported, std::nullopt);

  // The machines' list is what an admin's section stands on.
  list_answer = base::Error("the control plane does not answer", base::ErrorKind::TimedOut);
  const base::Result<HttpsSection> no_list = load();
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().chain_text(), "the control plane does not answer");
  // A successful reply of the wrong kind must become an error too, and not an empty list.
  list_answer = proto::HttpsReply{proto::HttpsReply::Done{}};
  const base::Result<HttpsSection> wrong_list = load();
  ASSERT_FALSE(wrong_list);
  EXPECT_TRUE(wrong_list.error().chain_text().starts_with("unexpected answer: "))
      << wrong_list.error().chain_text();

  // `list_answer` is still the wrong kind here, so the message also shows that missing signed
  // rules win over a bad list.
  rules = std::shared_ptr<const mesh::Known>();
  const base::Result<HttpsSection> unsigned_rules = load();
  ASSERT_FALSE(unsigned_rules);
  EXPECT_EQ(unsigned_rules.error().chain_text(),
            "HTTPS needs signed rules, so that only an admin's device can make a certificate: "
            "turn them on with `qv network trust on` or in the app");

  // An error from reading the rules is passed on as it is and not reported as missing signed
  // rules.
  rules = base::Error("the control plane does not answer", base::ErrorKind::TimedOut);
  const base::Result<HttpsSection> no_rules = load();
  ASSERT_FALSE(no_rules);
  EXPECT_EQ(no_rules.error().chain_text(), "the control plane does not answer");
}

} // namespace
} // namespace quorvel::desktop::https_section_test
