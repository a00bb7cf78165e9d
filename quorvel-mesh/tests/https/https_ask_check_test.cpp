#include "quorvel/mesh/https/https_ask_check.h"

#include "quorvel/mesh/https/https_names.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/p256_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

constexpr std::uint64_t CHECK_NOW_MS = 1'800'000'000'000;
constexpr std::uint64_t CHECK_DAY_MS = 86'400'000;

proto::DnsRecord to_machine(std::string name, std::string machine) {
  return {std::move(name), {proto::DnsTarget::Machine{std::move(machine)}}};
}
proto::DnsRecord behind(std::string name, std::string machine) {
  return {std::move(name), {proto::DnsTarget::Behind{std::move(machine), "10.0.0.5"}}};
}

TEST(HttpsNames, AMachinesNamesAreItsNameUnderEachKeptDomainThenItsRecords) {
  const proto::EndpointId nas(proto::EndpointId::Array{1});
  const proto::EndpointId laptop(proto::EndpointId::Array{2});
  Document document;
  document.name = "Head Office";
  document.devices.push_back({nas, "nas"});
  document.devices.push_back({laptop, "laptop", proto::Place::App});
  // Without a domain label of its own the network's name gives it.
  EXPECT_EQ(network_domains(document, CHECK_NOW_MS),
            std::vector<std::string>{"head-office.quorvel"});

  document.dns.domain = "office";
  document.dns.old_domains = {
      {"old", CHECK_NOW_MS + 1}, {"gone", CHECK_NOW_MS}, {"office", CHECK_NOW_MS + 5}};
  EXPECT_EQ(network_domains(document, CHECK_NOW_MS),
            (std::vector<std::string>{"office.quorvel", "old.quorvel"}));
  document.dns.records = {
      to_machine("files.office.quorvel", "nas"),
      to_machine("files.gone.quorvel", "nas"),
      to_machine("print.office.quorvel", "other"),
      behind("wiki.old.quorvel", "nas"),
      behind("office.quorvel", "nas"),
      behind("notoffice.quorvel", "nas"),
      behind("wiki.gone.quorvel", "nas"),
      behind("wiki.old.quorvel", "nas"),
      behind("cam.office.quorvel", "laptop"),
  };
  EXPECT_EQ(
      machine_own_names(document, nas, CHECK_NOW_MS),
      (std::vector<std::string>{"nas.office.quorvel", "nas.old.quorvel", "files.office.quorvel"}));
  EXPECT_EQ(machine_behind_names(document, nas, CHECK_NOW_MS),
            (std::vector<std::string>{"wiki.old.quorvel", "office.quorvel"}));
  for (const proto::EndpointId& none : {laptop, proto::EndpointId(proto::EndpointId::Array{3})}) {
    EXPECT_TRUE(machine_own_names(document, none, CHECK_NOW_MS).empty());
    EXPECT_TRUE(machine_behind_names(document, none, CHECK_NOW_MS).empty());
  }
  for (int i = 0; i < 40; ++i) {
    document.dns.records.push_back(to_machine("n" + std::to_string(i) + ".office.quorvel", "nas"));
  }
  EXPECT_EQ(machine_own_names(document, nas, CHECK_NOW_MS).size(), 32u);
}

TEST(HttpsAskLimits, TheFirstBrokenLimitIsTheAnswer) {
  const proto::Want fine{{"nas.office.quorvel"}, base::Bytes(91, 1)};
  const auto ask_of = [](std::vector<proto::Want> wants) {
    proto::Ask ask;
    ask.wants = std::move(wants);
    return ask;
  };
  const std::string wants_text = "a machine asks for between 1 and 16 certificates";
  const std::string names_text = "a certificate has between 1 and 32 names";
  const std::string key_text = "a key in the ask cannot be right";
  proto::Want long_name = fine;
  long_name.names = {std::string(254, 'a')};
  proto::Want longest_name = fine;
  longest_name.names = {std::string(253, 'a')};
  proto::Want many_names = fine;
  many_names.names.assign(33, "nas.office.quorvel");
  proto::Want no_names = fine;
  no_names.names.clear();
  proto::Want no_key = fine;
  no_key.key.clear();
  proto::Want big_key = fine;
  big_key.key.assign(1025, 1);
  proto::Want biggest_key = fine;
  biggest_key.key.assign(1024, 1);
  // Seventeen wants, all broken: the count is refused before any name is looked at.
  const std::vector<proto::Want> seventeen(17, long_name);
  const std::vector<std::pair<proto::Ask, std::optional<std::string>>> cases = {
      {ask_of({fine}), std::nullopt},
      {ask_of(std::vector<proto::Want>(16, fine)), std::nullopt},
      {ask_of({}), wants_text},
      {ask_of(seventeen), wants_text},
      {ask_of({fine, long_name}), names_text},
      {ask_of({longest_name, biggest_key}), std::nullopt},
      {ask_of({many_names}), names_text},
      {ask_of({no_names}), names_text},
      {ask_of({no_key}), key_text},
      {ask_of({big_key, long_name}), key_text},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(check_ask_limits(cases[i].first), cases[i].second) << "case " << i;
  }
}

// A network with HTTPS on and the authority of its admin's device, the machines "nas" and
// "printer" and the client device "laptop".
class HttpsAskCheck : public ::testing::Test {
protected:
  HttpsAskCheck() {
    const std::vector<const testing::DeviceKeys*> admins = {&admin_};
    document_ = testing::network_of(admins, 0, true);
    document_.dns.domain = "office";
    document_.devices.push_back({id_of(nas_key_), "nas"});
    document_.devices.push_back({id_of(printer_key_), "printer"});
    document_.devices.push_back(
        {proto::EndpointId(proto::EndpointId::Array{9}), "laptop", proto::Place::App});
    document_.dns.records = {to_machine("files.office.quorvel", "nas"),
                             behind("wiki.office.quorvel", "nas"),
                             behind("cam.office.quorvel", "nas")};
    document_.https.on = true;
    document_.https.known = true;
    document_.https.authorities.push_back({admin_.id(), authority_.cert});
  }

  static proto::EndpointId id_of(const crypto::Ed25519SecretKey& key) {
    return proto::EndpointId(key.public_key());
  }

  // The record of the machine of `key` with a signed ask for `wants`.
  proto::Entry asking(const crypto::Ed25519SecretKey& key,
                      std::vector<std::vector<std::string>> wants) const {
    proto::Ask ask;
    std::copy(document_.id.begin(), document_.id.end(), ask.network.begin());
    ask.machine = id_of(key);
    for (auto& names : wants) {
      ask.wants.push_back({std::move(names), crypto::P256Key::generate()->public_key_der()});
    }
    ask.time_ms = CHECK_NOW_MS;
    auto signature = key.sign(*proto::ask_signing_bytes(ask));
    proto::Entry entry;
    entry.machine = ask.machine;
    entry.ask = proto::SignedAsk{std::move(ask), {signature->begin(), signature->end()}};
    return entry;
  }

  // The printer's record, holding a certificate of the authority for `names`, made so that it
  // ends at `ends_ms`.
  proto::Entry printer_holding(std::vector<std::string> names, std::uint64_t ends_ms) const {
    proto::Entry entry;
    entry.machine = id_of(printer_key_);
    auto cert = sign_machine_certificate(authority_.key_pem, authority_.cert, names,
                                         crypto::P256Key::generate()->public_key_der(),
                                         ends_ms - 60 * CHECK_DAY_MS);
    EXPECT_TRUE(cert) << cert.error().chain_text();
    entry.certs.push_back(*cert);
    return entry;
  }

  base::Result<AcceptedAsk> check(const proto::Entry& record,
                                  std::vector<proto::Entry> others = {}) const {
    others.push_back(record);
    return check_https_ask(document_, others, record, CHECK_NOW_MS);
  }

  static void expect_refused(const base::Result<AcceptedAsk>& checked, std::string_view text) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), text);
  }

  static inline const testing::DeviceKeys admin_ = testing::device_keys(1);
  const crypto::Ed25519SecretKey nas_key_ = *crypto::Ed25519SecretKey::generate();
  const crypto::Ed25519SecretKey printer_key_ = *crypto::Ed25519SecretKey::generate();
  const HttpsAuthority authority_ = *make_https_authority(
      "office", std::vector<std::string>{"office.quorvel"}, CHECK_NOW_MS - CHECK_DAY_MS);
  Document document_;
};

TEST_F(HttpsAskCheck, OwnNamesOrOneNameBehindAreAcceptedAndAMixIsNot) {
  auto own = check(asking(nas_key_, {{"nas.office.quorvel", "files.office.quorvel"}}));
  ASSERT_TRUE(own) << own.error().chain_text();
  EXPECT_EQ(own->names, (std::vector<std::vector<std::string>>{
                            {"nas.office.quorvel", "files.office.quorvel"}}));
  EXPECT_TRUE(own->dropped.empty());
  auto one_behind = check(asking(nas_key_, {{"wiki.office.quorvel"}}));
  ASSERT_TRUE(one_behind);

  const std::string not_a_name = " is not a name of this machine";
  expect_refused(check(asking(nas_key_, {{"wiki.office.quorvel", "nas.office.quorvel"}})),
                 "wiki.office.quorvel" + not_a_name);
  expect_refused(check(asking(nas_key_, {{"wiki.office.quorvel", "cam.office.quorvel"}})),
                 "wiki.office.quorvel" + not_a_name);
  expect_refused(check(asking(nas_key_, {{"nas.office.quorvel", "printer.office.quorvel"}})),
                 "printer.office.quorvel" + not_a_name);
  // The second want's refusal is the ask's.
  expect_refused(check(asking(nas_key_, {{"nas.office.quorvel"}, {"x.office.quorvel"}})),
                 "x.office.quorvel" + not_a_name);
}

TEST_F(HttpsAskCheck, AnAskMustBeSignedByItsMachineForThisNetworkAndAMachine) {
  proto::Entry moved = asking(nas_key_, {{"printer.office.quorvel"}});
  moved.machine = id_of(printer_key_);
  expect_refused(check(moved), ASK_NOT_SIGNED_BY_MACHINE);

  proto::Entry changed = asking(nas_key_, {{"nas.office.quorvel"}});
  changed.ask->ask.wants[0].names[0] = "files.office.quorvel";
  expect_refused(check(changed), ASK_NOT_SIGNED_BY_MACHINE);

  Document elsewhere = document_;
  elsewhere.id[0] ^= 1;
  const proto::Entry fine = asking(nas_key_, {{"nas.office.quorvel"}});
  const std::vector<proto::Entry> records = {fine};
  expect_refused(check_https_ask(elsewhere, records, fine, CHECK_NOW_MS), ASK_FOR_ANOTHER_NETWORK);

  const crypto::Ed25519SecretKey stranger = *crypto::Ed25519SecretKey::generate();
  expect_refused(check(asking(stranger, {{"nas.office.quorvel"}})), ONLY_MACHINES_GET_CERTIFICATES);
}

TEST_F(HttpsAskCheck, NamesAnotherMachineStillHoldsAreDropped) {
  const proto::Entry ask = asking(nas_key_, {{"files.office.quorvel"}, {"nas.office.quorvel"}});
  auto first_taken =
      check(ask, {printer_holding({"files.office.quorvel"}, CHECK_NOW_MS + CHECK_DAY_MS)});
  ASSERT_TRUE(first_taken) << first_taken.error().chain_text();
  EXPECT_EQ(first_taken->names,
            (std::vector<std::vector<std::string>>{{}, {"nas.office.quorvel"}}));
  EXPECT_EQ(first_taken->dropped, std::vector<std::string>{"files.office.quorvel"});

  // Ended one millisecond before now: free again.
  auto ended = check(ask, {printer_holding({"files.office.quorvel"}, CHECK_NOW_MS - 1000)});
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->dropped.empty());

  expect_refused(check(ask, {printer_holding({"files.office.quorvel", "nas.office.quorvel"},
                                             CHECK_NOW_MS + CHECK_DAY_MS)}),
                 "files.office.quorvel, nas.office.quorvel still has a valid certificate on "
                 "another machine; it ends by itself, or an admin starts over with `qv https "
                 "start-over`");

  // A certificate of the asking machine itself, or of an authority not in force, takes nothing.
  proto::Entry own = printer_holding({"files.office.quorvel"}, CHECK_NOW_MS + CHECK_DAY_MS);
  own.machine = ask.machine;
  EXPECT_TRUE(check(ask, {own})->dropped.empty());
  document_.https.on = false;
  EXPECT_TRUE(check(ask, {printer_holding({"files.office.quorvel"}, CHECK_NOW_MS + CHECK_DAY_MS)})
                  ->dropped.empty());
  document_.https.on = true;
  document_.https.authorities.clear();
  EXPECT_TRUE(check(ask, {printer_holding({"files.office.quorvel"}, CHECK_NOW_MS + CHECK_DAY_MS)})
                  ->dropped.empty());
}

} // namespace
} // namespace quorvel::mesh
