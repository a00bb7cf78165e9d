#pragma once
// A network's signed rules in the store, and what storing a version does to its other tables.
//
// Five tables hold them, keyed by network; every blob is one record in the compact encoding:
//
//     trust           document, directory   the newest version's document and people directory,
//                                           exactly the bytes that were verified
//     trust_headers   number, header        every stored version's `SignedHeader`
//     trust_seals     number, seal          the `Seal` of a version; a later one replaces it
//     trust_bindings  device, binding       a device's `Binding`; the first one stays
//     trust_claims    id, claim             the newest version's claims, in `id` order
//
// A network has signed rules exactly when it has its `trust` row, and keeps them for good. The
// store does not trust what it stored: the first time a network's rules are needed, the newest
// stored version is verified again with the checks of quorvel-mesh, and the `Known` they build
// is cached in the `Store` for the rest of the run. Only the signed-rules service hands in new
// versions, verified by the same checks; the control plane never makes one.
//
// Storing a version rewrites the tables that the rules govern in the same transaction:
//
//     people         the directory's people, with the document's roles; people who are gone
//                    are blocked and lose their devices and the join keys made out to them
//     devices        members are approved with their names, roles, owners, hosts, renewal
//                    times and tags; other approved devices wait again, or go with the join
//                    keys they made when they were members before or are listed as removed
//     host numbers   a device whose number a member now holds gets another, so no two devices
//                    of a network share one
//     rules          table rules equal to the document's stay (and keep their ids), the others
//                    go, the missing ones are added
//     settings       approval, age limit and address ranges; DNS settings when they changed
//     join keys      the document's invitations; before the first version every key goes
//
// The cache entry changes only after that transaction has committed, so a failed store leaves
// both the tables and the cache as they were.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"
#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/proto/signed_rules.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The `Invalid` text of stored rules that fail their check; the check's refusal is its cause.
inline constexpr std::string_view SIGNED_RULES_DAMAGED = "the signed rules are damaged";

// The network's verified rules: the cached `Known`, else the newest stored version verified
// again and cached; null when the network has no signed rules (nothing is cached then). Only the
// newest version is checked, so the loaded `Known` starts its chain there. Fails with `Invalid`
// "the newest version ..." or "a proof ... cannot be read" for a stored blob that does not
// decode, `Invalid` "the signed rules are damaged: " and the refusal when the check fails (the
// next call checks again), or `Db` (also for a `trust` row without any header).
base::Result<std::shared_ptr<const mesh::Known>> load_known_rules(Store& store,
                                                                  std::string_view network);

// Stores `known`, a version that the caller has verified against the network's current rules
// together with its claims, and applies it to the tables, in one transaction; `received` are
// the headers that came with it, of which those above the stored newest number are added. No
// headers store only the claims of the current version. After the commit `known` is the cache
// entry and is returned. A failure before the commit leaves tables and cache unchanged:
// `Invalid` for parts that do not encode ("the document ...", "a part ...") and for a version
// without its people directory ("the list of people ..."), `Invalid` with the serialiser's
// message for DNS settings that cannot be written, or `Db` (a header already stored, two members
// with one name, a busy database). Removing connection-map data that the new settings no longer
// allow runs after the commit; its failure is returned although the version is stored and
// cached, and calling again with the same `known` finishes the removal.
base::Result<std::shared_ptr<const mesh::Known>>
store_signed_rules(Store& store, std::string_view network,
                   std::span<const proto::SignedHeader> received,
                   std::shared_ptr<const mesh::Known> known, std::uint64_t now_ms);

// The stored headers numbered above `after`, ascending: at most `limit`, and no more than fit
// into `byte_budget` bytes of stored headers, but always the first. Fails with `Invalid` "a
// version ..." for a header that does not decode, or `Db`.
base::Result<std::vector<proto::SignedHeader>>
list_trust_headers_after(Store& store, std::string_view network, std::uint64_t after,
                         std::size_t limit, std::size_t byte_budget);

// The stored seals numbered `first` to `last`, ascending. `Invalid` "a post-quantum signature
// ..." for a seal that does not decode, or `Db`.
base::Result<std::vector<proto::Seal>> list_trust_seals(Store& store, std::string_view network,
                                                        std::uint64_t first, std::uint64_t last);

// Every stored binding, by device id. `Invalid` "a post-quantum key ..." for a binding that
// does not decode, or `Db`.
base::Result<std::vector<proto::Binding>> list_trust_bindings(Store& store,
                                                              std::string_view network);

// Keeps `binding` under its own device: true when stored, false when the device already had one
// (which stays). `Invalid` "a part ..." when it does not encode, or `Db`.
base::Result<bool> insert_trust_binding(Store& store, std::string_view network,
                                        const proto::Binding& binding);

// The devices that reported a checked version above 0, by id. Fails with `Db`, also for an id
// that is not 32 bytes.
base::Result<std::vector<proto::Checked>> list_checked_devices(Store& store,
                                                               std::string_view network);

// Keeps `reported` as the checked number of device `device`, a device of `network`: at most the
// newest stored version, and 0 when the network has no signed rules; returns what was kept.
// Fails as `load_known_rules`, or with `Db`.
base::Result<std::uint64_t> store_checked_number(Store& store, std::string_view network,
                                                 const proto::EndpointId& device,
                                                 std::uint64_t reported);

// The device's host number; none when it has none or there is no such device.
base::Result<std::optional<std::uint16_t>> get_device_host(Store& store,
                                                           const proto::EndpointId& device);

// Whether switching the network to `first` would change nothing: its document describes the
// tables as they are (name, ranges, DNS and network settings, the devices that do not wait with
// their names, kinds, roles, owners, addresses and tags, the people, and the access and port
// rules, whose ids do not count), and it has a people directory, no subnets and no rules
// between machines. Fails with the store's error of a read.
base::Result<bool> rules_match_tables(Store& store, std::string_view network,
                                      const mesh::Known& first);

} // namespace quorvel::control
