/*
 * Checks when a certificate chain is good enough for a machine's HTTPS names: the names, the key,
 * the time left and the issuer all count. A table varies the chain, the key and the matching mode
 * against a fixed time, and a last check empties the rules' authorities.
 */
#include "quorvel/agent/https/network_authorities.h"

#include "https_network.h"

#include "quorvel/crypto/pem.h"

#include <gtest/gtest.h>

namespace quorvel::agent {
namespace {

using testing::ADMIN_ID;
using testing::HttpsNetwork;
using testing::MACHINE_ID;
using testing::NOW_SECONDS;
using testing::TestAuthority;

TEST(HttpsNameMatch, ChecksNamesKeyMarginAndIssuer) {
  HttpsNetwork network;
  const std::vector<std::string> names{"nas.office.quorvel", "files.office.quorvel"};
  // Machine certificate first, then the authority that signed it.
  const auto chain = [&](const base::Bytes& certificate) {
    return crypto::pem_block(crypto::PEM_CERTIFICATE, certificate) +
           crypto::pem_block(crypto::PEM_CERTIFICATE, network.authority.der);
  };
  const base::Bytes key = network.machine_key.public_key_der();
  const base::Bytes other_key = crypto::P256Key::generate()->public_key_der();
  const std::time_t day = 24 * 3600;
  struct Case {
    std::string_view name;
    std::string chain;
    std::optional<base::Bytes> key;
    NameMatch match;
    bool passes;
  };
  // The margin lies between 29 and 31 days: a certificate with 29 days left is still valid at
  // `now`, yet refused. SubsetAllowed accepts nas alone out of nas and files, but not
  // x.office.quorvel, which was never wanted.
  const Case cases[] = {
      {"same names in another order", chain(network.sign({names[1], names[0]})), key,
       NameMatch::Exact, true},
      {"no key to compare", chain(network.sign(names)), std::nullopt, NameMatch::Exact, true},
      {"another key", chain(network.sign(names)), other_key, NameMatch::Exact, false},
      {"part of the names, exactly", chain(network.sign({names[0]})), key, NameMatch::Exact, false},
      {"part of the names, subset allowed", chain(network.sign({names[0]})), key,
       NameMatch::SubsetAllowed, true},
      {"a name more, subset allowed", chain(network.sign({names[0], names[1], "x.office.quorvel"})),
       key, NameMatch::SubsetAllowed, false},
      {"31 days left", chain(network.sign(names, NOW_SECONDS + 31 * day)), key, NameMatch::Exact,
       true},
      {"29 days left", chain(network.sign(names, NOW_SECONDS + 29 * day)), key, NameMatch::Exact,
       false},
      {"not PEM", "certificate", key, NameMatch::Exact, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No key means no comparison. The view points into `c`, which outlives the call.
    const std::optional<base::ByteView> wanted_key =
        c.key ? std::optional<base::ByteView>(*c.key) : std::nullopt;
    auto facts = match_certificate_to_https_names(network.document, c.chain, names, wanted_key,
                                                  network.now, c.match);
    EXPECT_EQ(facts.has_value(), c.passes);
    if (facts) {
      // Holds for the row without a wanted key too, so the key in the facts comes from the
      // certificate, not from the argument.
      EXPECT_EQ(facts->public_key, key);
    }
  }

  // Done after the table, whose rows need the authority. The chain still carries its own authority
  // certificate, which does not help: the issuer has to be in the rules.
  network.document.https.authorities.clear();
  EXPECT_FALSE(match_certificate_to_https_names(network.document, chain(network.sign(names)), names,
                                                key, network.now, NameMatch::Exact));
}

} // namespace
} // namespace quorvel::agent
