#pragma once
// Certificates made for one test: a root of its own and leaves it signs, as PEM texts.

#include <string>
#include <vector>

namespace quorvel::relay::testing {

struct PemPair {
  std::string certificate;
  std::string key;
};

// A self-signed root that may sign certificates.
PemPair make_root(const std::string& name);

// A server certificate for `names` (DNS names, or IP addresses written as such), signed by
// `root`.
PemPair make_leaf(const PemPair& root, const std::vector<std::string>& names);

} // namespace quorvel::relay::testing
