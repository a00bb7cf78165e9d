/*
 * Pins the byte forms of the messages on a control watch: events going to a device and uploads
 * going to the control plane. One group of tests compares encoded values with hand-written hex;
 * another decodes short or damaged bodies and settles which of them read with defaults and which
 * fail. The stream tests wrap bodies in length-prefixed frames and read them through
 * receive_known_message, which passes over kinds above the known ones. Uploads go through
 * read_watch_upload, whose result tells a dropped message apart from a broken one.
 */
#include "quorvel/proto/control_watch.h"

#include "quorvel/proto/frame.h"

#include "message_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::proto {
namespace {

using testing::counting_id;
using testing::counting_id_hex;
using testing::half_upload_of_size;
using testing::hex;
using testing::relayed_half;
using testing::relayed_half_hex;
using testing::short_device;
using testing::short_device_hex;

using Event = ControlWatchEvent;
using Upload = ControlWatchUpload;

// network "net", the device, no other devices, relays ["r"].
std::string fleet_head_hex() {
  // The fallback list, the byte list and the reports follow this head, so tests append those to
  // build whole, short or damaged fleets.
  return "00 036e6574 " + short_device_hex() + " 00 01 0172";
}

// The fixed values must match fleet_head_hex byte for byte; only the three fields behind the
// relays vary between cases.
Event::Fleet fleet(std::vector<std::string> fallback, std::vector<std::uint8_t> run_as,
                   std::optional<Reports> reports) {
  return {"net", short_device(), {}, {"r"}, std::move(fallback), std::move(run_as), reports};
}

TEST(ControlWatchEvent, KindsHaveTheirWireForms) {
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  // Numbers are varints, low seven bits first: 300 is 2 * 128 + 44, so it becomes ac 02. An
  // optional field starts with a presence byte, which is why reports of {true, false} take 01 01
  // 00 and missing reports a single 00.
  const std::vector<Case> cases = {
      {"fleet",
       {fleet({"f"}, {1, 2}, Reports{true, false})},
       fleet_head_hex() + " 01 0166 020102 01 0100"},
      {"fleet without reports", {fleet({}, {}, std::nullopt)}, fleet_head_hex() + " 00 00 00"},
      {"audit cursor", {Event::AuditCursor{3, 300, true}}, "01 03 ac02 01"},
      {"removed", {Event::Removed{}}, "02"},
      {"refused", {Event::Refused{{ControlErrorCode::NotEnrolled, "no"}}}, "03 01 026e6f"},
      {"report all now", {Event::ReportNow{}}, "04 00"},
      {"report one end now",
       {Event::ReportNow{MapDeviceKind{MapDeviceKind::Device{counting_id()}}}},
       "04 01 00" + counting_id_hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.event, c.want);
  }
  // Only these two kinds are cut at each length. A fleet or an audit cursor cut in its tail still
  // reads, with defaults, as the next test shows.
  testing::expect_every_prefix_fails<Event>(hex("03 01 026e6f"));
  testing::expect_every_prefix_fails<Event>(hex("04 01 00" + counting_id_hex()));
}

TEST(ControlWatchEvent, OlderControlPlanesShorterEventsReadWithDefaults) {
  struct Case {
    std::string name;
    std::string body;
    Event want;
  };
  // The tail is lenient in two ways: a field may be missing, and reports or a bool that do not
  // decode fall back to their default. The lone 80 is a varint byte that announces another byte
  // which never comes, and it counts as a missing fallback list.
  const std::vector<Case> cases = {
      {"a fleet that ends after the relays", fleet_head_hex(), {fleet({}, {}, std::nullopt)}},
      {"a fleet whose fallback length is cut off",
       fleet_head_hex() + " 80",
       {fleet({}, {}, std::nullopt)}},
      {"a fleet that ends after the fallback",
       fleet_head_hex() + " 01 0166",
       {fleet({"f"}, {}, std::nullopt)}},
      {"a fleet that ends after the byte list",
       fleet_head_hex() + " 00 0107",
       {fleet({}, {7}, std::nullopt)}},
      {"reports whose second bool is 2",
       fleet_head_hex() + " 00 00 01 0102",
       {fleet({}, {}, std::nullopt)}},
      {"reports cut after the first bool",
       fleet_head_hex() + " 00 00 01 01",
       {fleet({}, {}, std::nullopt)}},
      {"reports behind a presence byte of 2",
       fleet_head_hex() + " 00 00 02 0101",
       {fleet({}, {}, std::nullopt)}},
      {"an audit cursor of only its two numbers", "01 03 07", {Event::AuditCursor{3, 7, false}}},
      {"an audit cursor whose bool is 2", "01 03 07 02", {Event::AuditCursor{3, 7, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode<Event>(hex(c.body));
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_TRUE(*read == c.want);
    // Values are compared after the second trip, not bytes, because the body written back need not
    // be as short as the one that was read.
    auto again = encode(*read);
    ASSERT_TRUE(again);
    auto back = decode<Event>(*again);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == c.want);
  }
}

TEST(ControlWatchEvent, BrokenFieldsOfKnownKindsFail) {
  // Leniency ends where a field has really begun. A length of 5 with one byte behind it fails,
  // although a length that is itself cut off reads as an empty list. The head up to the relays,
  // and both numbers of an audit cursor, are required.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a fleet cut inside its relays", "00 036e6574 " + short_device_hex() + " 00 01"},
      {"a fallback relay that does not decode", fleet_head_hex() + " 01 05ff"},
      {"a byte list longer than the event", fleet_head_hex() + " 00 0501"},
      {"an audit cursor without its sequence number", "01 03"},
      {"a refusal with an unknown code", "03 0b 00"},
      {"a report-now end of an unknown kind", "04 01 03"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto read = decode<Event>(hex(body));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidData));
  }
}

// Puts a four-byte length, highest byte first, before the body: 300 bytes give 00 00 01 2c. The
// length counts the body alone, and the body must be shorter than 4 GiB for the cast to keep its
// value.
base::Bytes frame_of(base::ByteView body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  base::Bytes frame = {static_cast<std::uint8_t>(length >> 24),
                       static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

class ControlWatchStream : public ::testing::Test {
protected:
  // Joins the frames without gaps, so a reader that took too much or too little of one frame would
  // misread the next.
  testing::ScriptedStream stream_of(const std::vector<std::string>& bodies) {
    base::Bytes wire;
    for (const auto& body : bodies) {
      auto frame = frame_of(hex(body));
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    return testing::ScriptedStream(io_.get_executor(), wire);
  }

  // The scripted stream uses this context's executor, so the test has to run its reads on the same
  // io_. As a fixture member it outlives the streams made inside a test body.
  asio::io_context io_;
};

TEST_F(ControlWatchStream, DeviceSkipsEventsOfLaterKinds) {
  // Kinds 7, 5 and 4294967295, the largest 32-bit value, lie above the last known kind, ReportNow
  // with 4. The first call passes over those three frames and returns the fourth; the second call
  // must then start exactly at the fifth.
  auto in = stream_of({"07", "05 ffff", "ffffffff0f", "02", fleet_head_hex()});
  auto first =
      testing::run_to_end(io_, receive_known_message<Event>(in, CONTROL_WATCH_KNOWN_EVENTS));
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(*first, Event{Event::Removed{}});
  auto second =
      testing::run_to_end(io_, receive_known_message<Event>(in, CONTROL_WATCH_KNOWN_EVENTS));
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(*second, Event{fleet({}, {}, std::nullopt)});
}

TEST_F(ControlWatchStream, KnownKindThatDoesNotDecodeEndsTheWatch) {
  // None of these counts as a later kind. The first is a known kind with a broken code, the second
  // is a varint worth 2^32 and so too large for a kind, and the third holds no kind at all.
  for (const std::string body : {"03 ff", "8080808010", ""}) {
    SCOPED_TRACE(body);
    // The valid Removed behind the bad frame would be returned if the reader skipped the bad one,
    // so a failure here proves that it stopped.
    auto in = stream_of({body, "02"});
    auto event =
        testing::run_to_end(io_, receive_known_message<Event>(in, CONTROL_WATCH_KNOWN_EVENTS));
    ASSERT_FALSE(event);
    // This has to be an ASSERT, since the next line dereferences the same pointer.
    ASSERT_NE(event.error().reason<FrameError>(), nullptr) << event.error().chain_text();
    EXPECT_NE(event.error().reason<FrameError>()->get_if<FrameError::Codec>(), nullptr);
  }
}

TEST(ControlWatchUpload, KindsHaveTheirWireForms) {
  // Fields not set here keep their defaults and still take room on the wire: the 32 zero bytes
  // after the time and the closing 00 in the expected text.
  SignedRecord record;
  record.record.log = 1;
  record.record.seq = 2;
  record.record.time_ms = 3;
  record.record.peer = counting_id();
  record.record.event = {AuditEvent::SubnetUse{SocketAddress{Ipv4Address{{10, 0, 0, 1}}, 443}, true,
                                               Outcome{Outcome::Refused{"x"}}}};
  struct Case {
    std::string name;
    Upload upload;
    std::string want;
  };
  // Port 443 is 3 * 128 + 59 and is written bb 03. The four bytes of the IPv4 address are raw,
  // without a length.
  const std::vector<Case> cases = {
      {"addresses", {Upload::Addrs{{{"r"}, {"1.2.3.4:5"}}}}, "00 01 0172 01 09312e322e332e343a35"},
      {"audit records",
       {Upload::Audit{{record}}},
       "01 01 01 02 03 " + std::string(64, '0') + " 01" + counting_id_hex() +
           " 13 00 0a000001 bb03 01 01 0178 00"},
      {"a half", {Upload::Half{relayed_half()}}, "02 " + relayed_half_hex()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_wire_form(c.upload, c.want);
    // Unlike fleets and audit cursors, these uploads have no tail that may be left out.
    testing::expect_every_prefix_fails<Upload>(hex(c.want));
  }
}

TEST(ControlWatchUpload, ControlPlaneDropsLaterKindsAndOversizeHalves) {
  struct Case {
    std::string name;
    base::Bytes body;
    bool decoded;
  };
  // The size limit is inclusive: a half of MAX_HALF_UPLOAD_LEN is decoded and one byte more is
  // dropped. Kind 3 is the first one behind Half, which is 2.
  const std::vector<Case> cases = {
      {"addresses", hex("00 00 00"), true},
      {"a half of the largest size", half_upload_of_size(MAX_HALF_UPLOAD_LEN), true},
      {"a half one byte larger", half_upload_of_size(MAX_HALF_UPLOAD_LEN + 1), false},
      {"a half of 5000 bytes", half_upload_of_size(5000), false},
      {"the first later kind", hex("03"), false},
      {"a later kind with a body", hex("09 0102"), false},
      {"the largest 32-bit kind", hex("ffffffff0f"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_watch_upload(c.body);
    // A dropped upload is a success holding an empty optional, so a caller must check both the
    // result and the optional before using the value.
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(read->has_value(), c.decoded);
  }
}

TEST(ControlWatchUpload, ControlPlaneFailsOnKnownKindsThatDoNotDecode) {
  // Being dropped is only for well-formed later kinds. An empty body has no kind, 8080808010 is
  // 2^32 and does not fit one, and ten ff bytes are a varint that never ends.
  for (const std::string body : {"", "00 01", "02 05", "8080808010", "ffffffffffffffffffff"}) {
    SCOPED_TRACE(body);
    auto read = read_watch_upload(hex(body));
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(base::ErrorKind::InvalidData));
  }
}

} // namespace
} // namespace quorvel::proto
