#pragma once
// The control watch: the one stream that every device of a network keeps open to its
// control plane, opened with the request `Watch`.
//
// Down the stream, one `ControlWatchEvent` frame each:
//
//     0 Fleet        network, device (this device), devices, relays, then the tail fields
//                    fallback (list of strings), a byte list, reports (option of two bools)
//     1 AuditCursor  log u64, seq u64, then a tail bool
//     2 Removed      this device no longer belongs to the network
//     3 Refused      ControlError; the stream ends after it
//     4 ReportNow    MapDeviceKind?: report the halves with this other end now (absent: all)
//
// Up the stream, after the request, one `ControlWatchUpload` frame each:
//
//     0 Addrs  the device's own addresses (DeviceAddrs)
//     1 Audit  a machine's signed audit records
//     2 Half   one connection half
//
// Old and new programs keep talking: a device reads events with `receive_known_message` and
// `CONTROL_WATCH_KNOWN_EVENTS`, so events that a newer control plane added are skipped, and
// the tail fields of `Fleet` and `AuditCursor` read as their defaults when an older control
// plane leaves them out. The control plane drops uploads that it does not know (see
// `read_watch_upload`).

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_error.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The event kinds that this version knows; frames of later kinds are skipped.
inline constexpr std::uint32_t CONTROL_WATCH_KNOWN_EVENTS = 5;

struct ControlWatchEvent {
  // What the network looks like to the watching device; sent first and again after every
  // change that the device sees.
  struct Fleet {
    // The network's name.
    std::string network;
    // The watching device itself.
    Device device;
    // The devices that the watching device may see.
    std::vector<Device> devices;
    // Relay URLs that the network's devices use.
    std::vector<std::string> relays;
    // Tail: empty when the event ends before it.
    std::vector<std::string> fallback;
    // Tail: bytes that the control service fills for the device's run-as setup; kept as
    // received.
    std::vector<std::uint8_t> run_as;
    // Tail: the network's wish for connection reports; absent unless it reads cleanly.
    std::optional<Reports> reports;
    friend bool operator==(const Fleet&, const Fleet&) = default;
  };
  // Where the control plane's copy of one of this machine's audit logs ends.
  struct AuditCursor {
    std::uint64_t log = 0;
    // The sequence number up to which the control plane holds the machine's records.
    std::uint64_t seq = 0;
    // Tail: true only for a byte of 1; its meaning belongs to the agent's audit shipping.
    bool post_quantum = false;
    friend bool operator==(const AuditCursor&, const AuditCursor&) = default;
  };
  // This device no longer belongs to the network.
  struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  // The watch is refused; the stream ends after it.
  struct Refused {
    ControlError error;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // Report the halves of the connections with this other end now; absent: of all.
  struct ReportNow {
    std::optional<MapDeviceKind> other;
    friend bool operator==(const ReportNow&, const ReportNow&) = default;
  };

  std::variant<Fleet, AuditCursor, Removed, Refused, ReportNow> value;

  friend bool operator==(const ControlWatchEvent&, const ControlWatchEvent&) = default;
};
static_assert(CONTROL_WATCH_KNOWN_EVENTS ==
              std::variant_size_v<decltype(ControlWatchEvent::value)>);

template <> struct Codec<ControlWatchEvent::Fleet> {
  static constexpr std::size_t MIN_WIRE_SIZE =
      detail::min_wire_size<std::string>() + detail::min_wire_size<Device>() + 2;
  static base::Result<void> encode(Writer& writer, const ControlWatchEvent::Fleet& value);
  static base::Result<void> decode(Reader& reader, ControlWatchEvent::Fleet& out);
};

template <> struct Codec<ControlWatchEvent::AuditCursor> {
  static constexpr std::size_t MIN_WIRE_SIZE = 2;
  static base::Result<void> encode(Writer& writer, const ControlWatchEvent::AuditCursor& value);
  static base::Result<void> decode(Reader& reader, ControlWatchEvent::AuditCursor& out);
};

// What `Fleet.run_as` holds for a machine, in this encoding: the network's run-as policy in its
// stored form (empty when the network's rules are signed, or the policy is empty) and the
// passwords sealed to the machine, by account name.
struct WatchRunAs {
  std::vector<std::uint8_t> policy;
  std::vector<Sealed> sealed;

  friend bool operator==(const WatchRunAs&, const WatchRunAs&) = default;
};

struct ControlWatchUpload {
  // The device's own addresses; sent first after the watch opens and on every change.
  struct Addrs {
    DeviceAddrs addrs;
    friend bool operator==(const Addrs&, const Addrs&) = default;
  };
  // A machine hands in its audit records.
  struct Audit {
    std::vector<SignedRecord> records;
    friend bool operator==(const Audit&, const Audit&) = default;
  };
  // One connection half, from the device's control link.
  struct Half {
    proto::Half half;
    friend bool operator==(const Half&, const Half&) = default;
  };

  std::variant<Addrs, Audit, Half> value;

  friend bool operator==(const ControlWatchUpload&, const ControlWatchUpload&) = default;
};

// The largest `Half` upload body that the control plane decodes.
inline constexpr std::size_t MAX_HALF_UPLOAD_LEN = 4096;

// What the control plane logs (limited in rate) for an upload that it drops.
inline constexpr std::string_view DROPPED_UPLOAD_WARNING =
    "a frame dropped: of a later version, or too large";
// What it logs when its queue of incoming halves for a stream is full.
inline constexpr std::string_view DROPPED_HALF_WARNING = "too many halves, one dropped";

// Reads one upload frame body as the control plane does. Nothing (the caller logs
// `DROPPED_UPLOAD_WARNING` and the watch goes on) for a kind index of 3 or more below 2^32,
// and for a `Half` body over `MAX_HALF_UPLOAD_LEN` bytes, which is not decoded at all.
// Fails with kind InvalidData when a known kind does not decode, or the index cannot be
// read.
base::Result<std::optional<ControlWatchUpload>> read_watch_upload(base::ByteView body);

// Encoded and decoded by code compiled once, in control_watch.cpp, rather than in every file that
// sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const ControlWatchEvent&);
extern template base::Result<void> decode_value(Reader&, ControlWatchEvent&);

} // namespace quorvel::proto
