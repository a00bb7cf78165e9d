#include "quorvel/transport/relay/relay_frames.h"

#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quorvel::transport {
namespace {

using base::ErrorKind;

// Frames are small and many; the buffer starts at a size that holds a full-size QUIC packet
// and its header, and grows only for larger frames.
constexpr std::size_t INITIAL_BUFFER = 2048;

std::string_view type_name(std::uint8_t type) {
  switch (static_cast<RelayFrameType>(type)) {
  case RelayFrameType::ServerHello:
    return "ServerHello";
  case RelayFrameType::ClientProof:
    return "ClientProof";
  case RelayFrameType::ServerInfo:
    return "ServerInfo";
  case RelayFrameType::SendPacket:
    return "SendPacket";
  case RelayFrameType::RecvPacket:
    return "RecvPacket";
  case RelayFrameType::PeerGone:
    return "PeerGone";
  case RelayFrameType::KeepAlive:
    return "KeepAlive";
  case RelayFrameType::Ping:
    return "Ping";
  case RelayFrameType::Pong:
    return "Pong";
  case RelayFrameType::Close:
    return "Close";
  }
  return "unknown";
}

void put_u16(base::Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(base::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

void put(base::Bytes& out, base::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t get_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

EndpointId get_id(const std::uint8_t* at) {
  EndpointId::Array bytes;
  std::memcpy(bytes.data(), at, bytes.size());
  return EndpointId(bytes);
}

base::Error bad_frame(std::uint8_t type, std::string_view field, std::string_view why) {
  return base::Error::of_kind(ErrorKind::InvalidData, "relay frame {}: {} {}", type_name(type),
                              field, why);
}

// A payload that must be exactly `want` bytes long.
base::Result<void> expect_len(const RawRelayFrame& raw, std::size_t want) {
  if (raw.payload.size() != want) {
    return base::Error::of_kind(ErrorKind::InvalidData,
                                "relay frame {}: payload of {} bytes, expected {}",
                                type_name(raw.type), raw.payload.size(), want);
  }
  return base::ok();
}

base::Result<void> expect_at_least(const RawRelayFrame& raw, std::size_t want,
                                   std::string_view field) {
  if (raw.payload.size() < want) {
    return bad_frame(raw.type, field, "cut short");
  }
  return base::ok();
}

void put_header(base::Bytes& out, RelayFrameType type, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>(type));
  put_u32(out, static_cast<std::uint32_t>(length));
}

} // namespace

RelayPacketHead relay_packet_head(RelayFrameType type, const EndpointId& id,
                                  std::size_t packet_size) {
  RelayPacketHead head;
  const auto length = static_cast<std::uint32_t>(EndpointId::SIZE + packet_size);
  head[0] = static_cast<std::uint8_t>(type);
  for (std::size_t i = 0; i < 4; ++i) {
    head[1 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  std::copy(id.view().begin(), id.view().end(), head.begin() + RELAY_FRAME_HEADER_LEN);
  return head;
}

base::Result<void> encode_relay_frame(const RelayFrame& frame, base::Bytes& out) {
  struct Encoder {
    base::Bytes& out;

    base::Result<void> operator()(const ServerHelloFrame& f) {
      put_header(out, RelayFrameType::ServerHello, 2 + f.challenge.size());
      out.push_back(f.version);
      out.push_back(f.flags);
      put(out, f.challenge);
      return base::ok();
    }
    base::Result<void> operator()(const ClientProofFrame& f) {
      put_header(out, RelayFrameType::ClientProof, 1 + EndpointId::SIZE + f.signature.size());
      out.push_back(f.version);
      put(out, f.id.view());
      put(out, f.signature);
      return base::ok();
    }
    base::Result<void> operator()(const ServerInfoFrame& f) {
      if (f.keep_alive.count() < 0 ||
          f.keep_alive.count() > std::numeric_limits<std::uint32_t>::max()) {
        return base::Error::of_kind(ErrorKind::InvalidInput,
                                    "a keep-alive of {} ms does not fit a ServerInfo frame",
                                    f.keep_alive.count());
      }
      put_header(out, RelayFrameType::ServerInfo, 4 + 2 + EndpointId::SIZE);
      put_u32(out, static_cast<std::uint32_t>(f.keep_alive.count()));
      RelayDiscovery discovery = f.discovery.value_or(RelayDiscovery{});
      put_u16(out, f.discovery ? discovery.port : 0);
      put(out, discovery.id.view());
      return base::ok();
    }
    base::Result<void> packet(RelayFrameType type, const EndpointId& id, base::ByteView packet) {
      if (packet.size() > MAX_RELAY_PACKET_LEN) {
        return base::Error::of_kind(ErrorKind::InvalidInput,
                                    "a packet of {} bytes is larger than a relay carries",
                                    packet.size());
      }
      put(out, relay_packet_head(type, id, packet.size()));
      put(out, packet);
      return base::ok();
    }
    base::Result<void> operator()(const SendPacketFrame& f) {
      return packet(RelayFrameType::SendPacket, f.to, f.packet);
    }
    base::Result<void> operator()(const RecvPacketFrame& f) {
      return packet(RelayFrameType::RecvPacket, f.from, f.packet);
    }
    base::Result<void> operator()(const PeerGoneFrame& f) {
      put_header(out, RelayFrameType::PeerGone, EndpointId::SIZE + 1);
      put(out, f.id.view());
      out.push_back(static_cast<std::uint8_t>(f.reason));
      return base::ok();
    }
    base::Result<void> operator()(const KeepAliveFrame&) {
      put_header(out, RelayFrameType::KeepAlive, 0);
      return base::ok();
    }
    base::Result<void> operator()(const PingFrame& f) {
      put_header(out, RelayFrameType::Ping, f.data.size());
      put(out, f.data);
      return base::ok();
    }
    base::Result<void> operator()(const PongFrame& f) {
      put_header(out, RelayFrameType::Pong, f.data.size());
      put(out, f.data);
      return base::ok();
    }
    base::Result<void> operator()(const CloseFrame& f) {
      if (f.reason.size() > MAX_RELAY_REASON_LEN) {
        return base::Error::of_kind(ErrorKind::InvalidInput,
                                    "a close reason of {} bytes is longer than a relay carries",
                                    f.reason.size());
      }
      put_header(out, RelayFrameType::Close, f.reason.size());
      put(out, base::as_bytes(f.reason));
      return base::ok();
    }
  };
  return std::visit(Encoder{out}, frame);
}

base::Bytes relay_proof_message(base::ByteView channel_binding,
                                std::span<const std::uint8_t, RELAY_CHALLENGE_LEN> challenge) {
  channel_binding = channel_binding.first(std::min<std::size_t>(channel_binding.size(), 255));
  base::Bytes message;
  message.reserve(RELAY_PROOF_CONTEXT.size() + 1 + channel_binding.size() + challenge.size());
  put(message, base::as_bytes(RELAY_PROOF_CONTEXT));
  message.push_back(static_cast<std::uint8_t>(channel_binding.size()));
  put(message, channel_binding);
  put(message, challenge);
  return message;
}

base::Result<std::optional<RelayFrame>> decode_relay_frame(const RawRelayFrame& raw) {
  const std::uint8_t* p = raw.payload.data();
  switch (static_cast<RelayFrameType>(raw.type)) {
  case RelayFrameType::ServerHello: {
    if (auto ok = expect_len(raw, 2 + RELAY_CHALLENGE_LEN); !ok) {
      return ok.error();
    }
    ServerHelloFrame f;
    f.version = p[0];
    f.flags = p[1];
    std::memcpy(f.challenge.data(), p + 2, f.challenge.size());
    return RelayFrame(f);
  }
  case RelayFrameType::ClientProof: {
    if (auto ok = expect_len(raw, 1 + EndpointId::SIZE + crypto::ED25519_SIGNATURE_BYTES); !ok) {
      return ok.error();
    }
    ClientProofFrame f;
    f.version = p[0];
    f.id = get_id(p + 1);
    std::memcpy(f.signature.data(), p + 1 + EndpointId::SIZE, f.signature.size());
    return RelayFrame(f);
  }
  case RelayFrameType::ServerInfo: {
    if (auto ok = expect_len(raw, 4 + 2 + EndpointId::SIZE); !ok) {
      return ok.error();
    }
    ServerInfoFrame f;
    f.keep_alive = std::chrono::milliseconds(get_u32(p));
    if (std::uint16_t port = get_u16(p + 4); port != 0) {
      f.discovery = RelayDiscovery{get_id(p + 6), port};
    }
    return RelayFrame(f);
  }
  case RelayFrameType::SendPacket:
  case RelayFrameType::RecvPacket: {
    if (auto ok = expect_at_least(raw, EndpointId::SIZE, "endpoint id"); !ok) {
      return ok.error();
    }
    EndpointId id = get_id(p);
    base::ByteView packet = raw.payload.subspan(EndpointId::SIZE);
    if (raw.type == static_cast<std::uint8_t>(RelayFrameType::SendPacket)) {
      return RelayFrame(SendPacketFrame{id, packet});
    }
    return RelayFrame(RecvPacketFrame{id, packet});
  }
  case RelayFrameType::PeerGone: {
    if (auto ok = expect_len(raw, EndpointId::SIZE + 1); !ok) {
      return ok.error();
    }
    std::uint8_t reason = p[EndpointId::SIZE];
    if (reason > static_cast<std::uint8_t>(PeerGoneReason::NotHere)) {
      return bad_frame(raw.type, "reason", fmt::format("{} is unknown", reason));
    }
    return RelayFrame(PeerGoneFrame{get_id(p), static_cast<PeerGoneReason>(reason)});
  }
  case RelayFrameType::KeepAlive:
    if (auto ok = expect_len(raw, 0); !ok) {
      return ok.error();
    }
    return RelayFrame(KeepAliveFrame{});
  case RelayFrameType::Ping:
  case RelayFrameType::Pong: {
    if (auto ok = expect_len(raw, RELAY_PING_LEN); !ok) {
      return ok.error();
    }
    std::array<std::uint8_t, RELAY_PING_LEN> data;
    std::memcpy(data.data(), p, data.size());
    if (raw.type == static_cast<std::uint8_t>(RelayFrameType::Ping)) {
      return RelayFrame(PingFrame{data});
    }
    return RelayFrame(PongFrame{data});
  }
  case RelayFrameType::Close: {
    if (raw.payload.size() > MAX_RELAY_REASON_LEN) {
      return bad_frame(raw.type, "reason", "is too long");
    }
    std::string reason(base::as_text(raw.payload));
    if (!base::is_valid_utf8(reason)) {
      return bad_frame(raw.type, "reason", "is not UTF-8");
    }
    return RelayFrame(CloseFrame{std::move(reason)});
  }
  }
  // A type of a later version: the caller skips it.
  return std::optional<RelayFrame>();
}

RelayFrameReader::RelayFrameReader(std::size_t max_payload, std::size_t max_buffer)
    : max_payload_(max_payload), max_buffer_(max_buffer) {
  buffer_.resize(INITIAL_BUFFER);
}

std::span<std::uint8_t> RelayFrameReader::prepare() {
  if (start_ == end_) {
    start_ = end_ = 0;
  }
  if (filled_ && buffer_.size() < max_buffer_) {
    // The stream had more than the room given: take bigger bites.
    buffer_.resize(std::min(buffer_.size() * 2, max_buffer_));
    filled_ = false;
  }
  if (end_ == buffer_.size()) {
    if (start_ > 0) {
      // Move the unread bytes to the front rather than growing.
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      // A full buffer that holds less than one frame: only a header can be this short of a
      // frame, and `next` has grown the buffer for any accepted length already.
      buffer_.resize(buffer_.size() * 2);
    }
  }
  offered_ = buffer_.size() - end_;
  return std::span<std::uint8_t>(buffer_).subspan(end_);
}

void RelayFrameReader::commit(std::size_t count) {
  filled_ = count > 0 && count >= offered_;
  end_ += std::min(count, buffer_.size() - end_);
}

void RelayFrameReader::append(base::ByteView bytes) {
  while (!bytes.empty()) {
    auto room = prepare();
    std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
}

base::Result<std::optional<RawRelayFrame>> RelayFrameReader::next() {
  if (failed_) {
    return base::Error::of_kind(ErrorKind::InvalidData, "the relay stream lost its framing");
  }
  std::size_t have = end_ - start_;
  if (have < RELAY_FRAME_HEADER_LEN) {
    return std::optional<RawRelayFrame>();
  }
  const std::uint8_t* header = buffer_.data() + start_;
  std::uint8_t type = header[0];
  std::uint32_t length = get_u32(header + 1);
  if (length > max_payload_) {
    failed_ = true;
    return base::Error::of_kind(ErrorKind::InvalidData,
                                "relay frame {} (type {}): payload length {} over the limit of {}",
                                type_name(type), type, length, max_payload_);
  }
  std::size_t total = RELAY_FRAME_HEADER_LEN + length;
  if (have < total) {
    // Make room for the whole frame now that its length is known to be acceptable.
    if (buffer_.size() - start_ < total) {
      std::memmove(buffer_.data(), buffer_.data() + start_, have);
      start_ = 0;
      end_ = have;
      if (buffer_.size() < total) {
        buffer_.resize(total);
      }
    }
    return std::optional<RawRelayFrame>();
  }
  RawRelayFrame frame{type,
                      base::ByteView(buffer_.data() + start_ + RELAY_FRAME_HEADER_LEN, length)};
  start_ += total;
  return std::optional<RawRelayFrame>(frame);
}

} // namespace quorvel::transport
