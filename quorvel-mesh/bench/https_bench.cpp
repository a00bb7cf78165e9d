// The CPU work of one signing pass after the fetch: 100 machines' asks, each of two
// certificates of two names, checked against the rules and the 500 certificates other machines
// hold, and signed. Each held certificate's issuer, names and end are worked out once for the
// pass, not once per ask.

#include "quorvel/mesh/https/https_ask_check.h"
#include "quorvel/mesh/https/https_authority.h"
#include "quorvel/mesh/https/signing_pass.h"
#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/p256_key.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

namespace quorvel::mesh {
namespace {

// The pass's time in milliseconds, fixed so that the certificates' ages don't depend on the clock
// of the machine running the benchmark.
constexpr std::uint64_t BENCH_NOW_MS = 1'800'000'000'000;
constexpr int ASKING_MACHINES = 100;
constexpr int HOLDING_MACHINES = 500;

struct PassInput {
  Document document;
  HttpsAuthority authority;
  // The holders' entries, with certificates and no ask, then the askers', with an ask and no
  // certificates.
  std::vector<proto::Entry> records;
};

proto::DnsRecord to_machine(std::string name, std::string machine) {
  return {std::move(name), {proto::DnsTarget::Machine{std::move(machine)}}};
}

PassInput make_input() {
  static const testing::DeviceKeys admin = testing::device_keys(1);
  const std::vector<const testing::DeviceKeys*> admins = {&admin};
  PassInput input;
  input.document = testing::network_of(admins, 0, true);
  input.document.dns.domain = "office";
  input.document.https.on = true;
  input.document.https.known = true;
  // Made one day (86,400,000 ms) before the pass's time, as the held certificates are below.
  input.authority = *make_https_authority("office", std::vector<std::string>{"office.quorvel"},
                                          BENCH_NOW_MS - 86'400'000);
  // run_pass builds its cache from the document's authorities and its signer from input.authority,
  // so both must carry this same certificate.
  input.document.https.authorities.push_back({admin.id(), input.authority.cert});
  // One public key serves every held and every wanted certificate, which spares a key generation
  // for each. The private half is dropped at once, as nothing here signs with it.
  const base::Bytes machine_key = crypto::P256Key::generate()->public_key_der();

  // Holders' names never meet askers' names (holder-7 against asker-7, files-7, wiki-7 and www-7),
  // so no ask wants a name that another machine holds.
  for (int i = 0; i < HOLDING_MACHINES; ++i) {
    const std::string name = "holder-" + std::to_string(i);
    proto::Entry holder;
    holder.machine = proto::EndpointId(crypto::Ed25519SecretKey::generate()->public_key());
    input.document.devices.push_back({holder.machine, name});
    const std::vector<std::string> names = {name + ".office.quorvel"};
    holder.certs.push_back(*sign_machine_certificate(input.authority.key_pem, input.authority.cert,
                                                     names, machine_key,
                                                     BENCH_NOW_MS - 86'400'000));
    input.records.push_back(std::move(holder));
  }
  for (int i = 0; i < ASKING_MACHINES; ++i) {
    const std::string name = "asker-" + std::to_string(i);
    const crypto::Ed25519SecretKey key = *crypto::Ed25519SecretKey::generate();
    const proto::EndpointId id(key.public_key());
    input.document.devices.push_back({id, name});
    // Asker 7 wants asker-7 with files-7 in one certificate and wiki-7 with www-7 in the other.
    // The last three are not its device name, so each gets a DNS record that points to the
    // machine.
    for (const char* label : {"files-", "wiki-", "www-"}) {
      input.document.dns.records.push_back(
          to_machine(label + std::to_string(i) + ".office.quorvel", name));
    }
    proto::Ask ask;
    std::copy(input.document.id.begin(), input.document.id.end(), ask.network.begin());
    ask.machine = id;
    ask.wants.push_back(
        {{name + ".office.quorvel", "files-" + std::to_string(i) + ".office.quorvel"},
         machine_key});
    ask.wants.push_back({{"wiki-" + std::to_string(i) + ".office.quorvel",
                          "www-" + std::to_string(i) + ".office.quorvel"},
                         machine_key});
    ask.time_ms = BENCH_NOW_MS;
    // Signed with the key whose public half is the entry's machine id, and only once every field
    // of the ask is set: a field changed after this would no longer match the signature.
    auto signature = key.sign(*proto::ask_signing_bytes(ask));
    proto::Entry entry;
    entry.machine = id;
    entry.ask = proto::SignedAsk{std::move(ask), {signature->begin(), signature->end()}};
    input.records.push_back(std::move(entry));
  }
  return input;
}

// One pass's work; the number of certificates signed.
std::size_t run_pass(const PassInput& input) {
  // Opening the signer is part of the measured time, as run_pass is timed as a whole.
  const AuthoritySigner signer =
      *AuthoritySigner::open(input.authority.key_pem, input.authority.cert);
  // Made anew in each pass, so no iteration gains from facts worked out by the one before.
  CertificateFactsCache cache(rules_authority_certificates(input.document));
  // Handed to TakenNames by address, so it is declared first and outlives it.
  const std::unordered_set<std::string> asked = asked_names(input.records);
  const TakenNames taken(input.records, cache, BENCH_NOW_MS, &asked);
  std::size_t signed_certs = 0;
  for (const proto::Entry& record : input.records) {
    if (!record.ask) {
      continue;
    }
    auto answered = answer_https_ask(input.document, taken, record, signer, BENCH_NOW_MS);
    // An ask that is refused adds nothing, which leaves the total short for the caller to notice.
    signed_certs += answered ? answered->certs.size() : 0;
  }
  return signed_certs;
}

// The input is made once, outside the loop. Each pass is timed by hand because the figure is a
// median, which needs the separate times.
void BM_HttpsSignPass(benchmark::State& state) {
  const PassInput input = make_input();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t signed_certs = run_pass(input);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    // 100 askers with two certificates each make 200; a pass that signs fewer would look faster
    // than it is.
    if (signed_certs != 2 * ASKING_MACHINES) {
      state.SkipWithError("a pass did not sign every certificate");
      return;
    }
  }
  std::ranges::sort(ms);
  // The median: of five sorted times, index 5 / 2 = 2 is the third. The fixed iteration count
  // keeps the list from being empty.
  state.counters["https_sign_pass_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_HttpsSignPass)->Iterations(5)->Unit(benchmark::kMillisecond);
// The name includes the iteration count, so it has to change together with Iterations above.
QUORVEL_BENCH_FIGURE(https_sign_pass_ms, "BM_HttpsSignPass/iterations:5", "https_sign_pass_ms");

} // namespace
} // namespace quorvel::mesh
