#pragma once
// This device's binding: the statement, signed with both of its keys, that its ML-DSA-65 key
// belongs to its Ed25519 device key. The signed rules record it once; until then the device
// hands it to the control plane with its rules.
//
// Binding message (signed by both keys, ML-DSA-65 with an empty context):
//
//     BINDING_PREFIX (23 ASCII characters and a zero byte), endpoint id [32], public key bytes
//
// 24 + 32 + 1952 = 2008 bytes for an ML-DSA-65 key.

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/signed_rules.h"

namespace quorvel::mesh {

// The binding of `key`'s device: its endpoint id, its derived post-quantum public key, the
// Ed25519 signature with the device key and the ML-DSA-65 signature with the post-quantum
// key, both over the binding message. A signature that cannot be made is left empty, and the
// binding is then refused wherever it is checked.
proto::Binding make_own_binding(const DeviceKey& key);

} // namespace quorvel::mesh
