/*
 * Runs signing passes from an admin's device and looks at what they leave: certificates given, an
 * authority in the rules, problems reported. The fixture's control plane takes versions of the
 * rules, while FakeHttps lists asks and certificates and takes the signed ones. A typical test
 * keeps rules first, then gives machine-0 a key, fills the fake's records and calls pass(). The
 * fake's list stays the same after a Give, so a second pass meets the same asks.
 */
#include "quorvel/mesh/https/signing_pass.h"

#include "quorvel/mesh/https/authority_keeper.h"
#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/testing/text_file.h"

#include "https_rules_fixture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::HttpsReply;
using proto::HttpsRequest;
using testing::T0;
// 24 hours of 3,600,000 ms.
constexpr std::uint64_t PASS_DAY_MS = 86'400'000;

// The control plane's certificate service as the pass sees it: the records it lists, and the
// answer it gives to each `Give`; it records every request.
struct FakeHttps {
  std::vector<proto::Entry> records;
  std::function<base::Result<HttpsReply>(const HttpsRequest&)> give = [](const HttpsRequest&) {
    return base::Result<HttpsReply>(HttpsReply{HttpsReply::Done{}});
  };
  std::vector<HttpsRequest> asked;
};

// Arguments by value, so the coroutine's frame owns the request and a share of the fake. Were the
// asker's lambda the coroutine itself, its capture would live in the lambda and could be gone on
// resuming.
asio::awaitable<base::Result<HttpsReply>> answer_fake(std::shared_ptr<FakeHttps> fake,
                                                      HttpsRequest request) {
  // Noted before answering, so a Give that fails is on record too.
  fake->asked.push_back(request);
  if (std::holds_alternative<HttpsRequest::List>(request.value)) {
    co_return HttpsReply{HttpsReply::List{fake->records}};
  }
  co_return fake->give(request);
}

class SigningPassTest : public testing::HttpsRulesFixture {
protected:
  HttpsAsker asker_of_fake() {
    return [fake = fake_](HttpsRequest request, base::Clock::duration) {
      return answer_fake(fake, std::move(request));
    };
  }

  // Rules and certificates have an asker each. The pass looks for the authority's key in state_,
  // so a test may store one there first.
  base::Result<SigningOutcome> pass() {
    return finish(sign_machine_certificates(asker(), asker_of_fake(), state_.path(),
                                            std::chrono::seconds(5)));
  }

  // Starts the network with this device's authority already in the rules and its key stored.
  void start_with_authority() {
    auto made = make_https_authority("office", std::vector<std::string>{"office.quorvel"},
                                     now_ms() - PASS_DAY_MS);
    ASSERT_TRUE(made);
    authority_ = *made;
    Document document = https_network();
    // Lets machine-0 have this name, so that an ask for it can be refused because of another
    // machine's certificate alone.
    document.dns.records.push_back(
        {"files.office.quorvel", {proto::DnsTarget::Machine{"machine-0"}}});
    // Certificate and key file must be of one pair and `by` must be this device. Then the pass
    // signs with them and hands in no version for a new authority.
    document.https.authorities.push_back({device_key_.id(), authority_.cert});
    start(document);
    base::testing::write_text(state_.path() / "https-authority.key", authority_.key_pem);
  }

  // The machine "machine-<n>" of the network, under a key of its own that signs its asks.
  proto::EndpointId machine(int n) { return rules().devices[static_cast<std::size_t>(1 + n)].id; }

  // Each inner list is one certificate wanted, with its own key: {{a}, {b}} asks for two, {{a, b}}
  // for one with both names.
  proto::Entry ask_of(const crypto::Ed25519SecretKey& key,
                      std::vector<std::vector<std::string>> wants) const {
    proto::Ask ask;
    std::copy(rules().id.begin(), rules().id.end(), ask.network.begin());
    ask.machine = proto::EndpointId(key.public_key());
    for (auto& names : wants) {
      ask.wants.push_back({std::move(names), crypto::P256Key::generate()->public_key_der()});
    }
    ask.time_ms = 4242;
    // Signed after the last field is set, as a later change would not be covered. The machine's id
    // is the key's public half, so the signature can be checked against it.
    auto signature = key.sign(*proto::ask_signing_bytes(ask));
    proto::Entry entry;
    // Copied here, before the ask is moved away.
    entry.machine = ask.machine;
    entry.ask = proto::SignedAsk{std::move(ask), {signature->begin(), signature->end()}};
    return entry;
  }

  // Makes machine-0 one whose key signs its asks: the rules carry its key's id.
  void give_machine_zero_a_key() {
    // Needs the rules that start() keeps. The new version goes into the chain, so the control
    // plane answers with it as well, and it is kept without being handed in, so given_versions_
    // does not count it.
    Document document = rules();
    document.devices[1].id = proto::EndpointId(machine_key_zero_.public_key());
    chain_.add(document, *own_keys_, T0 + 1);
    proto::TrustState state = chain_.state();
    state.directory = directory_bytes();
    keep(state);
  }

  // Needs authority_ to be set. The start is counted back 60 days from the wanted end, so a
  // certificate ending in 40 days is signed as of 20 days ago.
  base::Bytes held_certificate(std::vector<std::string> names, std::uint64_t ends_ms) const {
    auto cert = sign_machine_certificate(authority_.key_pem, authority_.cert, names,
                                         crypto::P256Key::generate()->public_key_der(),
                                         ends_ms - 60 * PASS_DAY_MS);
    EXPECT_TRUE(cert);
    return *cert;
  }

  std::vector<HttpsRequest::Give> gives() const {
    std::vector<HttpsRequest::Give> given;
    for (const HttpsRequest& request : fake_->asked) {
      if (const auto* give = std::get_if<HttpsRequest::Give>(&request.value)) {
        given.push_back(*give);
      }
    }
    return given;
  }

  std::shared_ptr<FakeHttps> fake_ = std::make_shared<FakeHttps>();
  HttpsAuthority authority_;
  const crypto::Ed25519SecretKey machine_key_zero_ = *crypto::Ed25519SecretKey::generate();
};

// Both cases are a success with an empty outcome. The lists are checked after both passes, so
// neither may have asked anything.
TEST_F(SigningPassTest, WithHttpsOffOrWithoutRulesNothingIsAsked) {
  serve([](const testing::TrustRequest&) {
    return testing::TrustReply{testing::TrustReply::Done{}};
  });
  auto without_rules = pass();
  ASSERT_TRUE(without_rules) << without_rules.error().chain_text();
  EXPECT_EQ(*without_rules, SigningOutcome{});

  Document document = https_network();
  document.https.on = false;
  chain_.add(document, *own_keys_, T0);
  proto::TrustState state = chain_.state();
  state.directory = directory_bytes();
  keep(state);
  auto off = pass();
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, SigningOutcome{});
  EXPECT_TRUE(fake_->asked.empty());
  EXPECT_TRUE(asked_.empty());
}

TEST_F(SigningPassTest, AnAskIsCheckedSignedAndGivenWithANewAuthority) {
  start(https_network());
  give_machine_zero_a_key();
  fake_->records.push_back(ask_of(machine_key_zero_, {{"machine-0.office.quorvel"}}));
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_EQ(outcome->signed_machines,
            (std::vector<SignedMachine>{{"machine-0", {{"machine-0.office.quorvel"}}}}));
  EXPECT_TRUE(outcome->problems.empty());
  // The version carries the new authority, as start() put none into the rules. The certificate is
  // checked against the kept one below, so signing with a key other than the published one would
  // fail.
  EXPECT_EQ(given_versions_, 1u);
  ASSERT_EQ(gives().size(), 1u);
  const HttpsRequest::Give give = gives().front();
  EXPECT_EQ(give.machine, proto::EndpointId(machine_key_zero_.public_key()));
  EXPECT_EQ(give.asked_ms, 4242u);
  ASSERT_EQ(give.certs.size(), 1u);
  ASSERT_EQ(own_authorities().size(), 1u);
  EXPECT_TRUE(is_signed_by(give.certs[0], own_authorities()[0]));
  EXPECT_EQ(read_certificate(give.certs[0])->names,
            std::vector<std::string>{"machine-0.office.quorvel"});
}

TEST_F(SigningPassTest, TakenNamesAndStrangersAreProblemsAndTheRestIsSigned) {
  start_with_authority();
  give_machine_zero_a_key();
  proto::Entry holder;
  holder.machine = machine(1);
  holder.certs.push_back(held_certificate({"files.office.quorvel"}, now_ms() + 40 * PASS_DAY_MS));
  const crypto::Ed25519SecretKey stranger = *crypto::Ed25519SecretKey::generate();
  fake_->records = {
      holder,
      ask_of(stranger, {{"nas.office.quorvel"}}),
      ask_of(machine_key_zero_, {{"files.office.quorvel"}, {"machine-0.office.quorvel"}}),
  };
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_EQ(given_versions_, 0u);
  // One list for each certificate wanted, in the order asked. The refused first one leaves an
  // empty list, while the Give holds the signed one alone.
  EXPECT_EQ(outcome->signed_machines,
            (std::vector<SignedMachine>{{"machine-0", {{}, {"machine-0.office.quorvel"}}}}));
  // The rules have no name for an unknown key, so its check code takes the name's place.
  const std::string stranger_code =
      format_check_code(proto::EndpointId(stranger.public_key()).bytes());
  EXPECT_EQ(outcome->problems,
            (std::vector<MachineProblem>{
                {stranger_code, "only machines of the network get certificates"},
                {"machine-0", "files.office.quorvel still has a valid certificate on another "
                              "machine; it ends by itself, or an admin starts over with `qv "
                              "https start-over`"}}));
  ASSERT_EQ(gives().size(), 1u);
  EXPECT_EQ(gives().front().certs.size(), 1u);
}

TEST_F(SigningPassTest, AGiveThatFailsOrIsAnsweredOtherwiseEndsThePass) {
  start_with_authority();
  give_machine_zero_a_key();
  fake_->records = {ask_of(machine_key_zero_, {{"machine-0.office.quorvel"}})};
  // An answer of the wrong kind becomes an error made by the pass; an error from the asker, as
  // below, comes through with its message unchanged.
  fake_->give = [](const HttpsRequest&) {
    return base::Result<HttpsReply>(HttpsReply{HttpsReply::Serving{}});
  };
  auto other_answer = pass();
  ASSERT_FALSE(other_answer);
  EXPECT_TRUE(other_answer.error().message().starts_with("unexpected answer: "))
      << other_answer.error().message();
  fake_->give = [](const HttpsRequest&) {
    return base::Result<HttpsReply>(base::Error("the control plane does not answer"));
  };
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the control plane does not answer");
}

TEST_F(SigningPassTest, WithoutAsksOnlyACertificateEndingWithin30DaysTouchesTheAuthority) {
  start(https_network());
  // Without an authority in the rules no certificate counts as one of it, so a machine with a
  // certificate needs a new one; one without any does not.
  auto authority =
      make_https_authority("office", std::vector<std::string>{"office.quorvel"}, now_ms());
  ASSERT_TRUE(authority);
  authority_ = *authority;
  proto::Entry bare;
  bare.machine = machine(1);
  fake_->records = {bare};
  auto nothing = pass();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, SigningOutcome{});
  EXPECT_EQ(given_versions_, 0u);
  EXPECT_EQ(gives().size(), 0u);

  const Document& document = rules();
  const std::vector<base::Bytes> authorities = {authority_.cert};
  proto::Entry holder;
  holder.machine = machine(0);
  // One day on either side of the limit: 31 days left are enough, 29 are not.
  holder.certs = {held_certificate({"machine-0.office.quorvel"}, now_ms() + 31 * PASS_DAY_MS)};
  EXPECT_FALSE(entry_needs_new_certificate(document, authorities, holder, now_ms()));
  holder.certs = {held_certificate({"machine-0.office.quorvel"}, now_ms() + 29 * PASS_DAY_MS)};
  EXPECT_TRUE(entry_needs_new_certificate(document, authorities, holder, now_ms()));
  EXPECT_TRUE(entry_needs_new_certificate(document, {}, holder, now_ms()));
  proto::Entry app = holder;
  // The admin's device is no machine, so the same ending certificate needs no successor.
  app.machine = device_key_.id();
  EXPECT_FALSE(entry_needs_new_certificate(document, {}, app, now_ms()));

  fake_->records = {holder};
  auto renewing = pass();
  ASSERT_TRUE(renewing) << renewing.error().chain_text();
  // Without an ask nothing is signed, so the outcome is empty although the rules changed: the new
  // authority went in as one version.
  EXPECT_EQ(*renewing, SigningOutcome{});
  EXPECT_EQ(given_versions_, 1u);
  EXPECT_EQ(own_authorities().size(), 1u);
}

} // namespace
} // namespace quorvel::mesh
