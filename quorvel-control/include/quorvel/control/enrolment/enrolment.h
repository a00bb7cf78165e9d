#pragma once
// Enrolment: how a device becomes part of a network, with a join key, after its person signed
// in, or by e-mail sign-up, and how a device row is made or brought up to date then.
//
// Each enrolment is one transaction: the key's lookup, the device's row, its host number, the
// key's use and the device's record handed back are stored all together or not at all.
//
// Without signed rules machines enrol approved and people's computers wait only in networks
// that approve devices (unless the key or the sign-in lets them in at once); with signed rules
// every new device waits until a signed version takes it in.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/random_hex.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/device.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t MAX_DEVICES_PER_PERSON = 64;
// Filled with MAX_DEVICES_PER_PERSON.
inline constexpr std::string_view TOO_MANY_DEVICES =
    "a person can have at most {} devices; remove one first";
// Filled with the stored kind.
inline constexpr std::string_view ENROLLED_AS_OTHER_KIND =
    "this device is already enrolled as {}; remove it first";
inline constexpr std::string_view DEVICE_OF_SOMEBODY_ELSE =
    "this device belongs to somebody else here; an admin has to remove it first";
// Ends the name of a computer enrolled by e-mail sign-in.
inline constexpr std::string_view APP_NAME_SUFFIX = "-app";
// A network made by e-mail sign-up is named after the address, cut to this many bytes.
inline constexpr std::size_t MAX_EMAIL_NETWORK_NAME_BYTES = 56;

// What one enrolment asks for.
struct EnrolTerms {
  // `users.id` of the device's person.
  std::optional<std::int64_t> person;
  std::string network;
  proto::DeviceKind kind = proto::DeviceKind::Client;
  proto::MemberRole role = proto::MemberRole::Member;
  // Follows the name made from the host name: "" or `APP_NAME_SUFFIX`.
  std::string name_suffix;
  // The start of the device's age to record.
  std::int64_t renewed_ms = 0;
  // The device needs no admin's approval.
  bool pre_approved = false;
  // Enrolling again sets the device's age.
  bool renew = false;
  bool by_join_key = false;
};

// Enrols `device` with the key `key` (trimmed): a single-use key that is neither self-service
// lets it in at once. The enrolled device. `InvalidKey` for an unknown, spent or expired key;
// the refusals of `enrol_device`.
base::Result<DeviceRow> enrol_with_join_key(Store& store, std::string_view key,
                                            const proto::EndpointId& device,
                                            const proto::DeviceInfo& info, std::uint64_t now_ms);

// Enrols the computer of the network's person with the address `email`, who signed in, with
// the person's role. `NotFound` "person EMAIL"; the refusals of `enrol_device`.
base::Result<DeviceRow> enrol_signed_in_device(Store& store, std::string_view network,
                                               std::string_view email, bool pre_approve,
                                               std::string_view name_suffix,
                                               const proto::EndpointId& device,
                                               const proto::DeviceInfo& info, std::uint64_t now_ms);

struct EmailEnrolment {
  DeviceRow device;
  // The sign-up made the network.
  bool made_network = false;
};

// Enrols the computer of a person who proved `email` by a code, in the network the address
// signs in to; without one it first makes the network (admin-only, approving devices, owned by
// the address, with the address as its admin and its own domain). The person's first computer
// there is let in at once. `AlreadyEnrolled` for a device of another network; the refusals of
// `create_network` and `enrol_device`.
base::Result<EmailEnrolment> enrol_by_email(Store& store, std::string_view email,
                                            const proto::EndpointId& device,
                                            const proto::DeviceInfo& info, std::uint64_t now_ms,
                                            const RandomSource& random = system_random());

namespace detail {
class SqliteConnection;
// Inside the caller's transaction: makes the device's row, or brings a stored one up to date,
// on `terms`, with its description cleaned. Refusals: `AlreadyEnrolled` for a device of
// another network, `Invalid` `TOO_MANY_DEVICES`, `ENROLLED_AS_OTHER_KIND`,
// `DEVICE_OF_SOMEBODY_ELSE`.
base::Result<void> enrol_device(SqliteConnection& conn, const EnrolTerms& terms,
                                const proto::EndpointId& device, const proto::DeviceInfo& info,
                                std::uint64_t now_ms);
} // namespace detail

} // namespace quorvel::control
