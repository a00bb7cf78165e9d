#include "handshake/packet_protection.h"

#include "../hex_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Known answers from RFC 9001, Appendix A: the Initial keys of a client's first destination
// connection id, the client's and the server's protected Initial packets, a Retry, and a
// short-header packet under ChaCha20-Poly1305.
namespace quorvel::transport::detail {
namespace {

constexpr std::string_view RFC_DCID = "8394c8f03e515708";

ngtcp2_callbacks protection_callbacks() {
  ngtcp2_callbacks callbacks{};
  set_protection_callbacks(callbacks);
  return callbacks;
}

// Protects a packet as the library does with our callbacks: AEAD over the payload with the
// header as associated data and nonce = iv xor packet number, then header protection with a
// sample taken 4 bytes after the start of the packet number.
base::Bytes protect(const CipherSuite& suite, const PacketKeys& keys, base::Bytes header,
                    std::size_t pn_offset, std::size_t pn_length, std::uint64_t pn,
                    base::ByteView payload) {
  ngtcp2_callbacks callbacks = protection_callbacks();
  AeadCtx aead = make_aead_ctx(suite, keys.key_view(), Direction::Seal);
  CipherCtx hp = make_header_protection_ctx(suite, keys.hp_view());
  EXPECT_TRUE(aead && hp);
  std::array<std::uint8_t, AEAD_NONCE_BYTES> nonce = keys.iv;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[AEAD_NONCE_BYTES - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  }
  base::Bytes packet = header;
  packet.resize(header.size() + payload.size() + AEAD_TAG_BYTES);
  ngtcp2_crypto_aead aead_info{suite.native_aead(), AEAD_TAG_BYTES};
  ngtcp2_crypto_aead_ctx aead_ctx{aead.get()};
  EXPECT_EQ(callbacks.encrypt(packet.data() + header.size(), &aead_info, &aead_ctx, payload.data(),
                              payload.size(), nonce.data(), nonce.size(), header.data(),
                              header.size()),
            0);
  ngtcp2_crypto_cipher hp_info{suite.native_aead()};
  ngtcp2_crypto_cipher_ctx hp_ctx{hp.get()};
  std::array<std::uint8_t, 5> mask{};
  EXPECT_EQ(callbacks.hp_mask(mask.data(), &hp_info, &hp_ctx, packet.data() + pn_offset + 4), 0);
  packet[0] ^= mask[0] & ((packet[0] & 0x80) != 0 ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_length; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
  }
  return packet;
}

TEST(InitialKeys, MatchTheKnownAnswersForBothSides) {
  InitialSecrets secrets;
  ASSERT_TRUE(derive_initial_secrets(hex(RFC_DCID), secrets));
  auto suite = CipherSuite::from_id(TLS_AES_128_GCM_SHA256);
  ASSERT_TRUE(suite);
  struct Case {
    const char* side;
    base::ByteView secret;
    std::string_view want_secret, key, iv, hp;
  };
  const Case cases[] = {
      {"client", secrets.client, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {"server", secrets.server, "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(hex(c.secret), c.want_secret);
    PacketKeys keys;
    ASSERT_TRUE(derive_packet_keys(*suite, c.secret, keys));
    EXPECT_EQ(hex(keys.key_view()), c.key);
    EXPECT_EQ(hex(keys.iv), c.iv);
    EXPECT_EQ(hex(keys.hp_view()), c.hp);
  }
}

TEST(InitialPacket, ClientPacketStartsAsTheKnownAnswer) {
  // The client's packet is 1162 bytes of which the known header, the protected packet number
  // and the first ciphertext block (AES-GCM encrypts in counter mode, so it depends only on
  // the first 16 plaintext bytes) are checked here.
  InitialSecrets secrets;
  ASSERT_TRUE(derive_initial_secrets(hex(RFC_DCID), secrets));
  auto suite = CipherSuite::from_id(TLS_AES_128_GCM_SHA256);
  PacketKeys keys;
  ASSERT_TRUE(derive_packet_keys(*suite, secrets.client, keys));
  base::Bytes header = hex("c300000001088394c8f03e5157080000449e00000002");
  base::Bytes payload = hex("060040f1010000ed0303ebf8fa56f129");
  payload.resize(1162 - header.size() - AEAD_TAG_BYTES); // the rest does not touch the prefix
  base::Bytes packet = protect(*suite, keys, header, 18, 4, 2, payload);
  EXPECT_EQ(hex(base::ByteView(packet).first(22 + 16)),
            "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b");
}

TEST(InitialPacket, ServerPacketIsTheKnownAnswerAndOpensAgain) {
  InitialSecrets secrets;
  ASSERT_TRUE(derive_initial_secrets(hex(RFC_DCID), secrets));
  auto suite = CipherSuite::from_id(TLS_AES_128_GCM_SHA256);
  PacketKeys keys;
  ASSERT_TRUE(derive_packet_keys(*suite, secrets.server, keys));
  base::Bytes header = hex("c1000000010008f067a5502a4262b50040750001");
  base::Bytes payload =
      hex("02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a"
          "045a1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311"
          "bcf32bb9da1a002b00020304");
  const std::string_view want =
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c6979"
      "7554780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f"
      "3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc421"
      "58407dd074ee";
  base::Bytes packet = protect(*suite, keys, header, 18, 2, 1, payload);
  EXPECT_EQ(hex(packet), want);

  // Opening the packet's payload with the header as associated data gives the frames back;
  // a changed byte anywhere makes the tag fail.
  ngtcp2_callbacks callbacks = protection_callbacks();
  AeadCtx open = make_aead_ctx(*suite, keys.key_view(), Direction::Open);
  ngtcp2_crypto_aead aead_info{suite->native_aead(), AEAD_TAG_BYTES};
  ngtcp2_crypto_aead_ctx open_ctx{open.get()};
  std::array<std::uint8_t, AEAD_NONCE_BYTES> nonce = keys.iv;
  nonce.back() ^= 1;
  base::Bytes sealed(packet.begin() + header.size(), packet.end());
  base::Bytes opened(sealed.size());
  ASSERT_EQ(callbacks.decrypt(opened.data(), &aead_info, &open_ctx, sealed.data(), sealed.size(),
                              nonce.data(), nonce.size(), header.data(), header.size()),
            0);
  opened.resize(payload.size());
  EXPECT_EQ(opened, payload);
  sealed[sealed.size() / 2] ^= 0x40;
  EXPECT_EQ(callbacks.decrypt(opened.data(), &aead_info, &open_ctx, sealed.data(), sealed.size(),
                              nonce.data(), nonce.size(), header.data(), header.size()),
            NGTCP2_ERR_DECRYPT);
}

TEST(RetryPacket, CarriesTheKnownIntegrityTag) {
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  ngtcp2_cid odcid{};
  base::Bytes scid_bytes = hex("f067a5502a4262b5");
  base::Bytes odcid_bytes = hex(RFC_DCID);
  ngtcp2_cid_init(&dcid, nullptr, 0);
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  ngtcp2_cid_init(&odcid, odcid_bytes.data(), odcid_bytes.size());
  std::array<std::uint8_t, 256> out{};
  ngtcp2_ssize written =
      write_retry_packet(out, NGTCP2_PROTO_VER_V1, dcid, scid, odcid, base::as_bytes("token"));
  ASSERT_GT(written, 0);
  base::Bytes packet(out.begin(), out.begin() + written);

  // The tag is AES-128-GCM under the fixed Retry key over the original destination id and
  // the packet, with no plaintext. The known packet has its four unused first-byte bits set;
  // ours are random, so the tag is checked by recomputing it for both.
  auto suite = CipherSuite::from_id(TLS_AES_128_GCM_SHA256);
  AeadCtx retry_aead = make_aead_ctx(
      *suite, {reinterpret_cast<const std::uint8_t*>(NGTCP2_RETRY_KEY_V1), 16}, Direction::Seal);
  auto tag_of = [&](base::ByteView without_tag) {
    base::Bytes pseudo{static_cast<std::uint8_t>(odcid_bytes.size())};
    pseudo.insert(pseudo.end(), odcid_bytes.begin(), odcid_bytes.end());
    pseudo.insert(pseudo.end(), without_tag.begin(), without_tag.end());
    std::array<std::uint8_t, AEAD_TAG_BYTES> tag{};
    EXPECT_TRUE(retry_aead->seal({reinterpret_cast<const std::uint8_t*>(NGTCP2_RETRY_NONCE_V1), 12},
                                 pseudo, {}, tag.data()));
    return hex(tag);
  };
  EXPECT_EQ(tag_of(hex("ff000000010008f067a5502a4262b5746f6b656e")),
            "04a265ba2eff4d829058fb3f0f2496ba");

  ASSERT_EQ(packet.size(), 36u);
  EXPECT_EQ(packet[0] & 0xf0, 0xf0);
  EXPECT_EQ(hex(base::ByteView(packet).subspan(1, 19)), "000000010008f067a5502a4262b5746f6b656e");
  EXPECT_EQ(tag_of(base::ByteView(packet).first(20)), hex(base::ByteView(packet).last(16)));
}

TEST(ShortHeaderPacket, ChaCha20PacketIsTheKnownAnswer) {
  auto suite = CipherSuite::from_id(TLS_CHACHA20_POLY1305_SHA256);
  ASSERT_TRUE(suite);
  base::Bytes secret = hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  PacketKeys keys;
  ASSERT_TRUE(derive_packet_keys(*suite, secret, keys));
  EXPECT_EQ(hex(keys.key_view()),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(hex(keys.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(hex(keys.hp_view()),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  std::array<std::uint8_t, 32> next{};
  ASSERT_TRUE(hkdf_expand_label(suite->hash, secret, "quic ku", next));
  EXPECT_EQ(hex(next), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  base::Bytes packet = protect(*suite, keys, hex("4200bff4"), 1, 3, 654360564, hex("01"));
  EXPECT_EQ(hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

// Sealing and opening, in place as the library does it, under each suite: what was sealed
// opens to the same bytes, and a change to any part (payload, tag, header, nonce) makes the
// open fail. Sizes cover an empty payload, one byte, and a full packet.
TEST(Aead, OpensWhatItSealedAndRefusesAnyChange) {
  for (std::uint16_t id :
       {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    auto suite = CipherSuite::from_id(id);
    ASSERT_TRUE(suite) << id;
    base::Bytes key(suite->key_bytes, 0x5a);
    AeadCtx seal = make_aead_ctx(*suite, key, Direction::Seal);
    AeadCtx open = make_aead_ctx(*suite, key, Direction::Open);
    ASSERT_TRUE(seal && open);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1400}}) {
      SCOPED_TRACE(::testing::Message() << "suite " << id << ", " << size << " bytes");
      base::Bytes header = hex("4300112233");
      std::array<std::uint8_t, AEAD_NONCE_BYTES> nonce{};
      nonce[11] = 7;
      base::Bytes payload(size);
      for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
      }
      base::Bytes sealed = payload;
      sealed.resize(size + AEAD_TAG_BYTES);
      ASSERT_TRUE(seal->seal(nonce, header, {sealed.data(), size}, sealed.data()));

      base::Bytes opened = sealed;
      ASSERT_TRUE(open->open(nonce, header, opened, opened.data()));
      EXPECT_EQ(hex(base::ByteView(opened).first(size)), hex(payload));

      struct Change {
        const char* what;
        std::size_t at; // in the sealed bytes, or the header or nonce as named
      };
      std::vector<Change> changes{
          {"tag", size}, {"tag end", size + AEAD_TAG_BYTES - 1}, {"header", 0}, {"nonce", 11}};
      if (size > 0) {
        changes.push_back({"payload", size - 1});
      }
      for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        base::Bytes bytes = sealed;
        base::Bytes aad = header;
        auto iv = nonce;
        std::string_view what = change.what;
        if (what == "header") {
          aad[change.at] ^= 1;
        } else if (what == "nonce") {
          iv[change.at] ^= 1;
        } else {
          bytes[change.at] ^= 1;
        }
        EXPECT_FALSE(open->open(iv, aad, bytes, bytes.data()));
      }
      // A refused packet leaves the context fit for the next one.
      opened = sealed;
      EXPECT_TRUE(open->open(nonce, header, opened, opened.data()));
    }
  }
}

TEST(CipherSuite, KnowsTheThreeQuicSuitesAndNothingElse) {
  for (std::uint16_t id :
       {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    auto suite = CipherSuite::from_id(id);
    ASSERT_TRUE(suite) << id;
    auto back = CipherSuite::from_aead(suite->to_ngtcp2().aead.native_handle);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, id);
  }
  EXPECT_EQ(CipherSuite::from_id(TLS_AES_256_GCM_SHA384)->secret_bytes(), 48u);
  EXPECT_FALSE(CipherSuite::from_id(0x1304)); // TLS_AES_128_CCM_SHA256: not offered
}

} // namespace
} // namespace quorvel::transport::detail
