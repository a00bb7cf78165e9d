#pragma once
// The frames of the relay protocol, which follow the HTTP/1.1 upgrade on one TCP (or TLS)
// stream, in both directions.
//
// Every frame is a 5-byte header and a payload:
//
//     type (1 byte) | payload length (4 bytes, big-endian) | payload
//
// A reader checks the length against MAX_RELAY_FRAME_PAYLOAD before it reserves room for
// the payload, so a peer cannot make it allocate more. Frames of an unknown type are
// skipped, so that later versions can add frames; a known frame whose payload is malformed
// ends the session. The session's flow:
//
//     server: ServerHello (challenge)
//     client: ClientProof (endpoint id, signature over the challenge)
//     server: ServerInfo (keep-alive interval, address discovery), or Close (reason)
//     then either side: packets, peer-gone notices, keep-alives, pings, Close

#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::transport {

inline constexpr std::uint8_t RELAY_PROTOCOL_VERSION = 1;
// The value of the `Upgrade` header that asks for the relay protocol.
inline constexpr std::string_view RELAY_UPGRADE_PROTOCOL = "relay-frames/1";

inline constexpr std::size_t RELAY_FRAME_HEADER_LEN = 5;
// A relayed packet is one UDP payload at most.
inline constexpr std::size_t MAX_RELAY_PACKET_LEN = 65535;
// The largest payload of any frame: a packet behind the 32-byte endpoint id.
inline constexpr std::size_t MAX_RELAY_FRAME_PAYLOAD = EndpointId::SIZE + MAX_RELAY_PACKET_LEN;
// The longest reason text a Close frame carries, in bytes.
inline constexpr std::size_t MAX_RELAY_REASON_LEN = 1024;
inline constexpr std::size_t RELAY_CHALLENGE_LEN = 32;
inline constexpr std::size_t RELAY_PING_LEN = 8;
// The size up to which a frame reader's buffer grows for a busy stream. A relay's reads stay
// near what a receiver's queue holds, so that a burst from one sender does not overflow a
// queue whose reader keeps up.
inline constexpr std::size_t RELAY_READ_BUFFER_MAX = std::size_t{64} * 1024;
// An endpoint's reads take more: it answers every read with an acknowledgement, each one
// a packet back through the relay, and every read of a busy stream costs a wakeup on a
// loaded machine.
inline constexpr std::size_t ENDPOINT_RELAY_READ_BUFFER_MAX = std::size_t{256} * 1024;

// What the client signs to prove its id starts with this context (see
// `relay_proof_message`).
inline constexpr std::string_view RELAY_PROOF_CONTEXT = "relay client proof v1";
// The TLS exporter label and length of the channel binding a proof may carry.
inline constexpr std::string_view RELAY_EXPORTER_LABEL = "EXPORTER-relay-client-proof";
inline constexpr std::size_t RELAY_CHANNEL_BINDING_LEN = 32;
// ServerHello flag: the relay ends TLS itself and wants the proof bound to the TLS channel.
inline constexpr std::uint8_t RELAY_HELLO_BIND_TLS = 0x01;

enum class RelayFrameType : std::uint8_t {
  ServerHello = 0x01, // version (1) | flags (1) | challenge (32)
  ClientProof = 0x02, // version (1) | endpoint id (32) | Ed25519 signature (64)
  ServerInfo = 0x03,  // keep-alive ms (4) | discovery port (2, 0: none) | discovery id (32)
  SendPacket = 0x04,  // destination id (32) | packet (0 to 65535)
  RecvPacket = 0x05,  // source id (32) | packet (0 to 65535)
  PeerGone = 0x06,    // endpoint id (32) | reason (1)
  KeepAlive = 0x07,   // empty
  Ping = 0x08,        // data (8)
  Pong = 0x09,        // data (8), as in the Ping answered
  Close = 0x0a,       // reason (UTF-8, at most 1024 bytes)
};

// The relay's QUIC address discovery service: where on its UDP port to ask, and the id its
// QUIC handshake proves (learned over the authenticated relay session).
struct RelayDiscovery {
  EndpointId id;
  std::uint16_t port = 0;

  friend bool operator==(const RelayDiscovery&, const RelayDiscovery&) = default;
};

enum class PeerGoneReason : std::uint8_t {
  // The peer was connected and has left the relay.
  Disconnected = 0,
  // A packet was sent to an id that is not connected to this relay.
  NotHere = 1,
};

struct ServerHelloFrame {
  std::uint8_t version = RELAY_PROTOCOL_VERSION;
  // RELAY_HELLO_BIND_TLS or 0; other bits are ignored.
  std::uint8_t flags = 0;
  std::array<std::uint8_t, RELAY_CHALLENGE_LEN> challenge{};
  friend bool operator==(const ServerHelloFrame&, const ServerHelloFrame&) = default;
};

struct ClientProofFrame {
  std::uint8_t version = RELAY_PROTOCOL_VERSION;
  EndpointId id;
  crypto::Ed25519Signature signature{};
  friend bool operator==(const ClientProofFrame&, const ClientProofFrame&) = default;
};

struct ServerInfoFrame {
  // Each side sends a KeepAlive after this long without sending; a side that hears nothing
  // for RELAY_SILENCE_FACTOR times it ends the session. Whole milliseconds on the wire.
  std::chrono::milliseconds keep_alive{0};
  std::optional<RelayDiscovery> discovery;
  friend bool operator==(const ServerInfoFrame&, const ServerInfoFrame&) = default;
};

// The packet bytes of these two are views: into the reader's buffer when decoded (valid
// until the reader is next used), into the caller's bytes when encoded.
struct SendPacketFrame {
  EndpointId to;
  base::ByteView packet;
};

struct RecvPacketFrame {
  EndpointId from;
  base::ByteView packet;
};

struct PeerGoneFrame {
  EndpointId id;
  PeerGoneReason reason = PeerGoneReason::Disconnected;
  friend bool operator==(const PeerGoneFrame&, const PeerGoneFrame&) = default;
};

struct KeepAliveFrame {
  friend bool operator==(const KeepAliveFrame&, const KeepAliveFrame&) = default;
};

struct PingFrame {
  std::array<std::uint8_t, RELAY_PING_LEN> data{};
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

struct PongFrame {
  std::array<std::uint8_t, RELAY_PING_LEN> data{};
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};

struct CloseFrame {
  std::string reason;
  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// In the order of their type numbers.
using RelayFrame =
    std::variant<ServerHelloFrame, ClientProofFrame, ServerInfoFrame, SendPacketFrame,
                 RecvPacketFrame, PeerGoneFrame, KeepAliveFrame, PingFrame, PongFrame, CloseFrame>;

// The keep-alive intervals of silence after which a side gives the session up.
inline constexpr int RELAY_SILENCE_FACTOR = 3;

// Appends the frame's header and payload to `out`, after what it holds. Fails with kind
// InvalidInput for a packet longer than MAX_RELAY_PACKET_LEN, a reason longer than
// MAX_RELAY_REASON_LEN or a keep-alive interval that does not fit 32 bits; `out` is then
// unchanged.
base::Result<void> encode_relay_frame(const RelayFrame& frame, base::Bytes& out);

// What a packet frame (SendPacket or RecvPacket) holds before its packet: the header and the
// endpoint id. A writer that sends the packet from memory of its own puts this in front.
inline constexpr std::size_t RELAY_PACKET_HEAD_LEN = RELAY_FRAME_HEADER_LEN + EndpointId::SIZE;
using RelayPacketHead = std::array<std::uint8_t, RELAY_PACKET_HEAD_LEN>;
// The head of a packet frame of `type` to or from `id` for a packet of `packet_size` bytes,
// which must fit a frame (MAX_RELAY_PACKET_LEN).
RelayPacketHead relay_packet_head(RelayFrameType type, const EndpointId& id,
                                  std::size_t packet_size);

// The bytes the client signs in its proof: RELAY_PROOF_CONTEXT, the length (1 byte) and
// bytes of the channel binding, then the challenge. When the relay ends TLS itself (its
// ServerHello says so), the binding is the TLS exporter output of RELAY_EXPORTER_LABEL on
// both sides, so that a relay cannot pass a client's proof on to another relay; otherwise it
// is empty.
base::Bytes relay_proof_message(base::ByteView channel_binding,
                                std::span<const std::uint8_t, RELAY_CHALLENGE_LEN> challenge);

// One frame as it was read: its type byte and payload, a view into the reader's buffer.
struct RawRelayFrame {
  std::uint8_t type = 0;
  base::ByteView payload;
};

// Reads a raw frame's payload. Gives nothing for a type this version does not know (the
// caller skips it). Fails with kind InvalidData, naming the frame and the field, on a
// payload of the wrong length or a field with a value outside its range (a PeerGone reason,
// a Close reason that is not UTF-8 or too long).
base::Result<std::optional<RelayFrame>> decode_relay_frame(const RawRelayFrame& raw);

// Cuts a byte stream into frames. Bytes come in through `prepare`/`commit` (a read from the
// stream straight into the reader's buffer) or `append`; `next` hands out each complete
// frame. The buffer starts small, so that idle sessions cost little; it grows for a frame
// whose announced length was accepted, and, up to `max_buffer`, while reads keep filling all
// the room they were given, so that a busy stream takes many frames per read.
class RelayFrameReader {
public:
  explicit RelayFrameReader(std::size_t max_payload = MAX_RELAY_FRAME_PAYLOAD,
                            std::size_t max_buffer = RELAY_READ_BUFFER_MAX);

  // Room for at least one more byte from the stream; fill some of it, then `commit`.
  std::span<std::uint8_t> prepare();
  void commit(std::size_t count);
  // Copies bytes in, for example those read past the end of the HTTP upgrade.
  void append(base::ByteView bytes);

  // The next complete frame, or nothing until more bytes arrive. The frame's payload is
  // valid until the next call of any member. Fails with kind InvalidData, naming the type
  // and length, when a header announces a payload over the limit; the reader is then
  // unusable, as the stream has lost its framing.
  base::Result<std::optional<RawRelayFrame>> next();

  // Bytes received and not yet handed out as frames.
  std::size_t buffered() const { return end_ - start_; }

private:
  std::size_t max_payload_;
  std::size_t max_buffer_;
  base::Bytes buffer_;
  // Whether the last commit filled all the room the last prepare gave.
  bool filled_ = false;
  std::size_t offered_ = 0;
  // buffer_[start_, end_) holds received bytes not yet handed out.
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

} // namespace quorvel::transport
