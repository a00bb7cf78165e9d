#pragma once
// The computers that the admins' devices of the signed rules run on, so that the app can warn
// when losing one of them would leave nobody able to change the rules.

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/device.h"

#include <span>

namespace quorvel::mesh {

// Whether losing one computer would leave nobody able to change the rules: the newest version
// has no recovery key, and its signers come to fewer than two computers. A signer counts as the
// host name it reports in `devices` (a "-cli" at its end dropped, since the command-line device
// of a computer is that computer), or as its check code when it is not listed.
bool rules_hang_on_one_computer(const Known& known, std::span<const proto::Device> devices);

} // namespace quorvel::mesh
