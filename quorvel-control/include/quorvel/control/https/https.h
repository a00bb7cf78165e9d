#pragma once
// What the store keeps for the HTTPS of machines: per machine its open ask for certificates,
// the certificates an admin's device gave it last, and what it says it serves.
//
//     https          device, ask (SignedAsk, until answered), asked_ms (0: never asked),
//                    certs (list of DER byte lists), given_ms (0: never given), given_by
//     https_serving  device, serving (Serving), at_ms
//
// Both tables follow their devices (ON DELETE CASCADE). An ask stays open until certificates
// are given for that same ask: a newer ask that arrived meanwhile survives the answer to the
// older one. Every operation runs with the caller holding the store's lock.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/https_messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The refusal of an HTTPS value that cannot be read or written, with one of the subjects
// below in place of {}.
inline constexpr std::string_view HTTPS_UNREADABLE = "{} about HTTPS cannot be read";
inline constexpr std::string_view HTTPS_ASK_SUBJECT = "an ask";
inline constexpr std::string_view HTTPS_CERTIFICATE_SUBJECT = "a certificate";
inline constexpr std::string_view HTTPS_DEVICE_SUBJECT = "a device";
inline constexpr std::string_view HTTPS_SERVING_SUBJECT = "what a machine serves";

// `HTTPS_UNREADABLE` about `subject`.
std::string https_unreadable(std::string_view subject);

// Keeps `ask` as its machine's open ask, replacing an earlier one, with the ask's `time_ms`
// as `asked_ms`; certificates given before stay. Fails with `Invalid` (an ask with a text
// that is not UTF-8) or `Db` (also for a machine that is no device).
base::Result<void> put_https_ask(Store& store, const proto::SignedAsk& ask);

// The machine's row, or none. Fails with `Invalid` for a stored ask, certificate list or
// giver that cannot be read, in that order of checking, and `Db` for a column of the wrong
// type or a device id that is not 32 bytes.
base::Result<std::optional<proto::Entry>> get_https_row(Store& store,
                                                        const proto::EndpointId& device);

// The rows of every machine of the network that has one, by device name; fails as
// `get_https_row` on the first row that cannot be read, handing out nothing.
base::Result<std::vector<proto::Entry>> list_https_certs(Store& store, std::string_view network);

// Gives `certs` to the machine from `given_by` at `now_ms`, creating its row when it has
// none. The open ask is cleared only when its `asked_ms` is still `asked_ms`; that ask is
// returned then, else none. Fails as `get_https_row` (nothing is written then) or with `Db`.
base::Result<std::optional<proto::SignedAsk>>
give_https_certs(Store& store, const proto::EndpointId& device, std::uint64_t asked_ms,
                 const std::vector<std::vector<std::uint8_t>>& certs,
                 const proto::EndpointId& given_by, std::uint64_t now_ms);

// Keeps what the machine serves now, stamped `now_ms`, replacing its previous report. Fails
// with `Invalid` (a text that is not UTF-8) or `Db`.
base::Result<void> put_https_serving(Store& store, const proto::EndpointId& device,
                                     const proto::Serving& serving, std::uint64_t now_ms);

// What every machine of the network serves, by device name. A report that cannot be read
// fails the whole list with `Invalid` about what a machine serves.
base::Result<std::vector<proto::MachineServing>> list_https_serving(Store& store,
                                                                    std::string_view network);

} // namespace quorvel::control
