/*
 * Checks the relay frame codec against exact bytes, and the reader that cuts frames back out of a
 * stream. One table, cases(), pairs frames with their expected hex and feeds three tests: the
 * round trip, the truncated payloads and the stream fed in pieces. Results have two layers: an
 * error outside, and inside it a value that may be empty, which from the reader means no whole
 * frame has arrived yet and from the decoder that the type is unknown. The other tests pin the
 * size limits, the refused field values and the layout of the relay proof message.
 */
#include "quorvel/transport/relay/relay_frames.h"

#include "../hex_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::transport {
namespace {

// One repeated byte makes an id easy to spot in hex: id_of(0x11) prints as 64 times the digit 1.
EndpointId id_of(std::uint8_t fill) {
  EndpointId::Array bytes;
  bytes.fill(fill);
  return EndpointId(bytes);
}

// EXPECT_TRUE is used because ASSERT cannot leave a function that returns a value; a failed encode
// is recorded and the bytes so far are still returned.
base::Bytes encoded(const RelayFrame& frame) {
  base::Bytes out;
  EXPECT_TRUE(encode_relay_frame(frame, out));
  return out;
}

// The frames as their first 5 header bytes and payload; packets are compared by content.
bool same_frame(const RelayFrame& a, const RelayFrame& b) {
  // Equal indexes mean both variants hold the same type, so the get_if on b below cannot give null
  // and std::get cannot throw.
  if (a.index() != b.index()) {
    return false;
  }
  if (auto* x = std::get_if<SendPacketFrame>(&a)) {
    auto* y = std::get_if<SendPacketFrame>(&b);
    return x->to == y->to && std::ranges::equal(x->packet, y->packet);
  }
  if (auto* x = std::get_if<RecvPacketFrame>(&a)) {
    auto* y = std::get_if<RecvPacketFrame>(&b);
    return x->from == y->from && std::ranges::equal(x->packet, y->packet);
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // The visitor is compiled for each frame type, so this branch keeps == from being needed
        // on the two packet frames. It is not reached at run time, since both returned above.
        if constexpr (std::is_same_v<T, SendPacketFrame> || std::is_same_v<T, RecvPacketFrame>) {
          return false;
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}

const base::Bytes PACKET = {0xc0, 0x01, 0x02};

struct Case {
  const char* name;
  RelayFrame frame;
  std::string hex; // header and payload
};

// A frame added here is picked up by the three tests that loop over the table. One with a payload
// of variable length must also be named in the truncation test, which otherwise expects each
// shorter payload to fail.
std::vector<Case> cases() {
  std::string id1(64, '1');
  std::string idaa(64, 'a');
  ServerHelloFrame hello;
  hello.flags = RELAY_HELLO_BIND_TLS;
  hello.challenge.fill(0x22);
  ClientProofFrame proof;
  proof.id = id_of(0x11);
  proof.signature.fill(0x33);
  // Each hex text starts with one type byte and a four-byte length, high byte first, which counts
  // the payload without those 5 bytes. The client proof has 0x61 = 97 bytes: 1, then an id of 32
  // and a signature of 64. Server info has 0x26 = 38: 4 for the interval (20000 is 0x4e20), 2 for
  // the port (7842 is 0x1ea2) and 32 for the id; without discovery, port and id are zeros and the
  // length stays the same.
  return {
      {"server hello", hello,
       "0100000022"
       "0101" +
           std::string(64, '2')},
      {"client proof", proof,
       "0200000061"
       "01" +
           id1 + std::string(128, '3')},
      {"server info with discovery",
       ServerInfoFrame{std::chrono::milliseconds(20000), RelayDiscovery{id_of(0xaa), 7842}},
       "0300000026"
       "00004e20"
       "1ea2" +
           idaa},
      {"server info without discovery", ServerInfoFrame{std::chrono::milliseconds(1000), {}},
       "0300000026"
       "000003e8"
       "0000" +
           std::string(64, '0')},
      {"send packet", SendPacketFrame{id_of(0x11), PACKET}, "0400000023" + id1 + "c00102"},
      {"receive packet", RecvPacketFrame{id_of(0x11), PACKET}, "0500000023" + id1 + "c00102"},
      {"empty packet", SendPacketFrame{id_of(0x11), {}}, "0400000020" + id1},
      {"peer gone", PeerGoneFrame{id_of(0x11), PeerGoneReason::NotHere}, "0600000021" + id1 + "01"},
      {"keep-alive", KeepAliveFrame{}, "0700000000"},
      {"ping", PingFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
       "0800000008"
       "0102030405060708"},
      {"pong", PongFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
       "0900000008"
       "0102030405060708"},
      {"close", CloseFrame{"bye"},
       "0a00000003"
       "627965"},
  };
}

TEST(RelayFrames, EncodeToExactBytesAndDecodeBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    base::Bytes bytes = encoded(c.frame);
    EXPECT_EQ(hex(bytes), c.hex);

    RelayFrameReader reader;
    reader.append(bytes);
    auto raw = reader.next();
    ASSERT_TRUE(raw && *raw);
    auto decoded = decode_relay_frame(**raw);
    ASSERT_TRUE(decoded && *decoded) << (decoded ? "unknown" : decoded.error().chain_text());
    EXPECT_TRUE(same_frame(**decoded, c.frame));
    // Nothing may be left over: a reader that took too few bytes would start the next frame in the
    // wrong place.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RelayFrames, EncodingAppendsAfterBytesAlreadyThere) {
  base::Bytes out = {'f', 'o', 'o'};
  ASSERT_TRUE(encode_relay_frame(KeepAliveFrame{}, out));
  // The first three bytes are the old content, then type 07 and a length of zero.
  EXPECT_EQ(hex(out), "666f6f0700000000");
}

TEST(RelayFrames, OversizedFieldsAreRefusedAndLeaveTheBufferAlone) {
  base::Bytes big(MAX_RELAY_PACKET_LEN + 1);
  base::Bytes out = {1};
  auto packet = encode_relay_frame(SendPacketFrame{id_of(1), big}, out);
  ASSERT_FALSE(packet);
  EXPECT_TRUE(packet.error().is(base::ErrorKind::InvalidInput));
  auto reason = encode_relay_frame(CloseFrame{std::string(MAX_RELAY_REASON_LEN + 1, 'x')}, out);
  ASSERT_FALSE(reason);
  // Checked after both refusals, so neither may have written a header before it found the field
  // too long.
  EXPECT_EQ(out, base::Bytes{1});
  // The largest packet fits.
  base::Bytes largest(MAX_RELAY_PACKET_LEN);
  // The limit is on the packet alone: the 32 id bytes in the same payload do not count against it.
  EXPECT_TRUE(encode_relay_frame(SendPacketFrame{id_of(1), largest}, out));
}

TEST(RelayFrames, EveryTruncatedPayloadFailsNamingTheFrame) {
  for (const Case& c : cases()) {
    base::Bytes bytes = encoded(c.frame);
    bool variable = std::holds_alternative<SendPacketFrame>(c.frame) ||
                    std::holds_alternative<RecvPacketFrame>(c.frame) ||
                    std::holds_alternative<CloseFrame>(c.frame);
    // For the keep-alive this is 0, so the loop below has no cut to try.
    std::size_t payload = bytes.size() - RELAY_FRAME_HEADER_LEN;
    for (std::size_t cut = 0; cut < payload; ++cut) {
      // Packets and reasons may be shorter; only their id part is fixed.
      if (variable && cut >= (std::holds_alternative<CloseFrame>(c.frame) ? 0 : EndpointId::SIZE)) {
        // For a close frame the bound is 0, so each of its cuts is skipped. For a packet frame the
        // cuts 0 to 31 are tried, which end inside the id; with the 3-byte packet, 32 to 34 are
        // still valid shorter packets.
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(cut));
      // Built by hand, past the reader, which would wait for the missing bytes because the header
      // still gives the full length. This way the decoder itself meets the short payload.
      RawRelayFrame raw{bytes[0], base::ByteView(bytes).subspan(RELAY_FRAME_HEADER_LEN, cut)};
      auto decoded = decode_relay_frame(raw);
      ASSERT_FALSE(decoded);
      EXPECT_TRUE(decoded.error().is(base::ErrorKind::InvalidData));
      EXPECT_NE(decoded.error().message().find("relay frame "), std::string::npos);
    }
  }
}

TEST(RelayFrames, BadFieldValuesAreRefused) {
  struct Bad {
    const char* name;
    std::uint8_t type;
    base::Bytes payload;
    const char* field;
  };
  // The length is right for a peer-gone frame, 32 id bytes and one reason byte, so the reason
  // value 7 is what gets it refused.
  base::Bytes gone(EndpointId::SIZE + 1, 0);
  gone.back() = 7;
  const Bad bad[] = {
      {"unknown peer-gone reason", 0x06, gone, "reason"},
      {"close reason not UTF-8", 0x0a, {'a', 0xff, 'b'}, "UTF-8"},
      {"close reason too long", 0x0a, base::Bytes(MAX_RELAY_REASON_LEN + 1, 'a'), "too long"},
      {"keep-alive with a payload", 0x07, {0}, "payload of 1 bytes"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto decoded = decode_relay_frame({b.type, b.payload});
    ASSERT_FALSE(decoded);
    // The text must name the fault, so that a payload refused for some other reason does not pass.
    EXPECT_NE(decoded.error().message().find(b.field), std::string::npos)
        << decoded.error().message();
  }
}

TEST(RelayFrames, UnknownTypesDecodeToNothing) {
  base::Bytes payload = {1, 2, 3};
  auto decoded = decode_relay_frame({0x7f, payload});
  ASSERT_TRUE(decoded);
  // An unknown type is a success without a frame, which lets a caller tell it from a damaged
  // frame.
  EXPECT_FALSE(*decoded);
}

TEST(RelayFrameReader, FramesSplitAtEveryByteComeOutWhole) {
  base::Bytes stream;
  std::vector<RelayFrame> frames;
  for (const Case& c : cases()) {
    ASSERT_TRUE(encode_relay_frame(c.frame, stream));
    frames.push_back(c.frame);
  }
  // This frame takes 5 + 32 + 5000 = 5037 bytes, so it spans several pieces even at the largest
  // piece size.
  base::Bytes big(5000, 0x5a);
  ASSERT_TRUE(encode_relay_frame(RecvPacketFrame{id_of(9), big}, stream));
  frames.push_back(RecvPacketFrame{id_of(9), big});

  // Pieces of 1 split at each byte, header included. The twelve frames of the table take 421 bytes
  // together, so a piece of 1500 brings them all at once with the start of the big one.
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1500}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    RelayFrameReader reader;
    std::size_t seen = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // Half the pieces through prepare/commit, half through append.
      base::ByteView part = base::ByteView(stream).subspan(at, std::min(piece, stream.size() - at));
      if ((at / piece) % 2 == 0) {
        auto room = reader.prepare();
        // The room offered may be smaller than the piece, so the rest goes through append, after
        // the commit, to keep the bytes in stream order.
        std::size_t n = std::min(room.size(), part.size());
        std::copy_n(part.begin(), n, room.begin());
        reader.commit(n);
        reader.append(part.subspan(n));
      } else {
        reader.append(part);
      }
      // One piece may finish several frames or none, so the reader is drained until it has no
      // whole frame left.
      for (;;) {
        auto raw = reader.next();
        ASSERT_TRUE(raw);
        if (!*raw) {
          break;
        }
        auto decoded = decode_relay_frame(**raw);
        ASSERT_TRUE(decoded && *decoded);
        ASSERT_LT(seen, frames.size());
        EXPECT_TRUE(same_frame(**decoded, frames[seen])) << "frame " << seen;
        ++seen;
      }
    }
    // Without this count, a reader that never gave out a frame would pass the loop above.
    EXPECT_EQ(seen, frames.size());
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RelayFrameReader, AnOversizedLengthFailsFromTheHeaderAlone) {
  // The header claims 4 GiB; the reader must refuse before the payload arrives, and stay
  // refused, since the stream has lost its framing.
  RelayFrameReader reader;
  reader.append(base::Bytes{0x04, 0xff, 0xff, 0xff, 0xff});
  auto raw = reader.next();
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().is(base::ErrorKind::InvalidData));
  EXPECT_NE(raw.error().message().find("over the limit"), std::string::npos);
  // No bytes were added in between, so the failure has to come from the state the reader kept.
  EXPECT_FALSE(reader.next());

  // One byte over the limit is refused; the limit itself waits for its payload.
  RelayFrameReader small(100);
  small.append(base::Bytes{0x04, 0, 0, 0, 101});
  EXPECT_FALSE(small.next());
  RelayFrameReader exact(100);
  exact.append(base::Bytes{0x04, 0, 0, 0, 100});
  auto waiting = exact.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
}

TEST(RelayProof, TheMessageBindsContextChannelAndChallenge) {
  std::array<std::uint8_t, RELAY_CHALLENGE_LEN> challenge;
  challenge.fill(0x42);
  base::Bytes binding = {9, 8, 7};
  base::Bytes message = relay_proof_message(binding, challenge);
  // The expected order is the context, one byte with the value 3 for the three binding bytes, the
  // binding itself and then the challenge.
  EXPECT_EQ(hex(message),
            hex(base::as_bytes(RELAY_PROOF_CONTEXT)) + "03" + "090807" + hex(challenge));
  EXPECT_NE(relay_proof_message({}, challenge), message);
}

} // namespace
} // namespace quorvel::transport
