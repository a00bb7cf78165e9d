#pragma once
// Socket addresses the tests write as text.

#include "quorvel/base/socket_address.h"

#include <string_view>

namespace quorvel::transport {

// The address `text` names; a test's texts are valid addresses.
inline base::SocketAddress at(std::string_view text) {
  return *base::SocketAddress::parse(text);
}

} // namespace quorvel::transport
