#pragma once
// A machine's audit records: what peers did on it, one event per record, hash-chained per log
// and signed with the machine's device key.
//
// Machines hand their records to the control plane as `SignedRecord`s; the control plane hands
// pages of stored records (`AuditPage` of `AuditEntry`) to the apps' activity view. The hash
// chain is computed over the record's encoding, so every program must produce the same bytes:
//
//     Outcome       0 Ok | 1 Refused | 2 Failed, each followed by one string
//     AuditEvent    the variant index (0 Rejected .. 27 RunAsPassword), then its fields
//     AuditRecord   log u64, seq u64, time_ms u64, prev (32 raw bytes),
//                   peer (00 | 01 + 32 raw bytes), event
//     SignedRecord  record, sig (byte list)
//     AuditEntry    id u64, source text?, source_id (00 | 01 + 32 raw bytes), peer text?,
//                   signed SignedRecord, chain_ok bool
//     AuditPage     entries [AuditEntry], next u64?
//
// For example a `Rejected` event is the single byte 00, and `RunAsPassword` of account "a"
// with an `Ok` outcome without detail is 1b 01 61 00 00.

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/socket_address.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::proto {

// How an audited action ended.
struct Outcome {
  // `detail` is an optional note such as an exit status; empty when there is none.
  struct Ok {
    std::string detail;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Ok, Refused, Failed> value;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// What a peer did on a machine. `received` and `sent` count bytes into and out of the
// machine; `connections` and `conversations` count connections and conversations.
struct AuditEvent {
  // A peer was refused at admission.
  struct Rejected {
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // A request was refused because the peer lacks `needed`; `request` names the request.
  struct Denied {
    Permission needed = Permission::Exec;
    std::string request;
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct Exec {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    Outcome outcome;
    friend bool operator==(const Exec&, const Exec&) = default;
  };
  struct ShellStart {
    std::string session;
    std::string program;
    Outcome outcome;
    friend bool operator==(const ShellStart&, const ShellStart&) = default;
  };
  struct ShellAttach {
    std::string session;
    friend bool operator==(const ShellAttach&, const ShellAttach&) = default;
  };
  struct ShellEnd {
    std::string session;
    std::string reason;
    friend bool operator==(const ShellEnd&, const ShellEnd&) = default;
  };
  struct Stat {
    std::string path;
    Outcome outcome;
    friend bool operator==(const Stat&, const Stat&) = default;
  };
  struct List {
    std::string path;
    Outcome outcome;
    friend bool operator==(const List&, const List&) = default;
  };
  struct Download {
    std::string path;
    std::uint64_t offset = 0;
    Outcome outcome;
    friend bool operator==(const Download&, const Download&) = default;
  };
  struct Upload {
    std::string path;
    std::uint64_t size = 0;
    Outcome outcome;
    friend bool operator==(const Upload&, const Upload&) = default;
  };
  // The peer lost its rights; its terminal sessions that were stopped.
  struct Revoked {
    std::uint32_t shells_stopped = 0;
    friend bool operator==(const Revoked&, const Revoked&) = default;
  };
  // Names what was done.
  struct Control {
    std::string action;
    friend bool operator==(const Control&, const Control&) = default;
  };
  // Connections refused in a time window after the ones reported one by one, and the distinct
  // devices behind them.
  struct RejectedMore {
    std::uint64_t connections = 0;
    std::uint64_t devices = 0;
    friend bool operator==(const RejectedMore&, const RejectedMore&) = default;
  };
  struct ScreenStart {
    std::string session;
    bool view_only = false;
    Outcome outcome;
    friend bool operator==(const ScreenStart&, const ScreenStart&) = default;
  };
  struct ScreenEnd {
    std::string session;
    std::string reason;
    friend bool operator==(const ScreenEnd&, const ScreenEnd&) = default;
  };
  struct PortOpen {
    std::uint16_t port = 0;
    Outcome outcome;
    friend bool operator==(const PortOpen&, const PortOpen&) = default;
  };
  struct PortClose {
    std::uint16_t port = 0;
    std::uint64_t connections = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::string reason;
    friend bool operator==(const PortClose&, const PortClose&) = default;
  };
  // A port of the machine used over the private network.
  struct NetworkUse {
    std::uint16_t port = 0;
    bool udp = false;
    Outcome outcome;
    friend bool operator==(const NetworkUse&, const NetworkUse&) = default;
  };
  struct NetworkEnd {
    std::uint64_t conversations = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::string reason;
    friend bool operator==(const NetworkEnd&, const NetworkEnd&) = default;
  };
  // Traffic to an address behind the machine.
  struct SubnetUse {
    SocketAddress to;
    bool udp = false;
    Outcome outcome;
    friend bool operator==(const SubnetUse&, const SubnetUse&) = default;
  };
  struct SubnetEnd {
    SocketAddress to;
    bool udp = false;
    std::uint64_t conversations = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    friend bool operator==(const SubnetEnd&, const SubnetEnd&) = default;
  };
  // A serial port of the machine, by its name.
  struct DeviceOpen {
    std::string port;
    Outcome outcome;
    friend bool operator==(const DeviceOpen&, const DeviceOpen&) = default;
  };
  struct DeviceClose {
    std::string port;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::string reason;
    friend bool operator==(const DeviceClose&, const DeviceClose&) = default;
  };
  // Traffic through the machine as an exit.
  struct ExitUse {
    Outcome outcome;
    friend bool operator==(const ExitUse&, const ExitUse&) = default;
  };
  struct ExitEnd {
    std::uint64_t conversations = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    friend bool operator==(const ExitEnd&, const ExitEnd&) = default;
  };
  // A USB device of the machine, by bus id and description.
  struct UsbImport {
    std::string busid;
    std::string device;
    Outcome outcome;
    friend bool operator==(const UsbImport&, const UsbImport&) = default;
  };
  struct UsbRelease {
    std::string busid;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::string reason;
    friend bool operator==(const UsbRelease&, const UsbRelease&) = default;
  };
  // A password of a run-as account was handled.
  struct RunAsPassword {
    std::string account;
    Outcome outcome;
    friend bool operator==(const RunAsPassword&, const RunAsPassword&) = default;
  };

  std::variant<Rejected, Denied, Exec, ShellStart, ShellAttach, ShellEnd, Stat, List, Download,
               Upload, Revoked, Control, RejectedMore, ScreenStart, ScreenEnd, PortOpen, PortClose,
               NetworkUse, NetworkEnd, SubnetUse, SubnetEnd, DeviceOpen, DeviceClose, ExitUse,
               ExitEnd, UsbImport, UsbRelease, RunAsPassword>
      value;

  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

struct AuditRecord {
  // The log that the record belongs to, and the record's position in it.
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  // Milliseconds since 1970-01-01 UTC.
  std::uint64_t time_ms = 0;
  // `hash_audit_record` of the log's previous record.
  std::array<std::uint8_t, 32> prev{};
  // The peer concerned, when there is one.
  std::optional<EndpointId> peer;
  AuditEvent event;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

struct SignedRecord {
  AuditRecord record;
  // The machine's device-key signature over `audit_signing_message(record)`.
  std::vector<std::uint8_t> sig;

  friend bool operator==(const SignedRecord&, const SignedRecord&) = default;
};

// A stored record as the control plane hands it out.
struct AuditEntry {
  // The store's row number.
  std::uint64_t id = 0;
  // The name and endpoint id of the machine that wrote the record.
  std::optional<std::string> source;
  std::optional<EndpointId> source_id;
  // The name of the acting peer.
  std::optional<std::string> peer;
  SignedRecord signed_record;
  // The record continues its chain.
  bool chain_ok = false;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

struct AuditPage {
  std::vector<AuditEntry> entries;
  // On an oldest-first page with more records after it: the `id` of its last entry, which
  // the next query gives as `after`. A reader that follows the log treats a `next` that is
  // not greater than the `after` it sent as an error. Absent on newest-first pages and on the
  // last page.
  std::optional<std::uint64_t> next;

  friend bool operator==(const AuditPage&, const AuditPage&) = default;
};

// Names the record kind and its version in every signature over a record; the same 24 ASCII
// bytes in every program that signs or checks audit records.
inline constexpr std::string_view AUDIT_SIGNING_LABEL = "quorvel/audit-record/v1:";
static_assert(AUDIT_SIGNING_LABEL.size() == 24);

inline constexpr std::size_t AUDIT_SIGNING_MESSAGE_LEN = AUDIT_SIGNING_LABEL.size() + 32;

// The BLAKE3 hash of the record's encoding: the next record's `prev`. A record that cannot be
// encoded (a text that is not UTF-8) hashes as the empty input, so it breaks the chain rather
// than the caller.
std::array<std::uint8_t, 32> hash_audit_record(const AuditRecord& record);

// What a record's `sig` signs: `AUDIT_SIGNING_LABEL` followed by `hash_audit_record`.
std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN>
audit_signing_message(const AuditRecord& record);

// Encoded and decoded by code compiled once, in audit_record.cpp, rather than in every
// file that sends or reads these messages.
extern template base::Result<void> encode_value(Writer&, const AuditEvent&);
extern template base::Result<void> decode_value(Reader&, AuditEvent&);
extern template base::Result<void> encode_value(Writer&, const AuditRecord&);
extern template base::Result<void> decode_value(Reader&, AuditRecord&);
extern template base::Result<void> encode_value(Writer&, const Outcome&);
extern template base::Result<void> decode_value(Reader&, Outcome&);

} // namespace quorvel::proto
