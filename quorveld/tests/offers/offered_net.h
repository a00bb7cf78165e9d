#pragma once
// A network in the notation people write it in, for the tests of the networks a machine offers.

#include "quorvel/proto/network_text.h"

#include <string_view>

namespace quorvel::agent::testing {

inline proto::Subnet net(std::string_view text) {
  return proto::parse_network_text(text).value();
}

} // namespace quorvel::agent::testing
