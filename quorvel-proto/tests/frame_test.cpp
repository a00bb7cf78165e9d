/*
 * Checks how message bodies travel as frames, each a four-byte big-endian length and then the
 * body, over a stream whose input, errors and write sizes the test scripts. The fixture's write
 * and read run the frame coroutines to their end on its io_context, and the stream's record of
 * writes, read requests and consumed bytes is then compared with what the frame rules demand.
 * Typed messages are tested on top of that: encoding to one frame, decoding from one, and skipping
 * kinds the reader does not know. Failures are taken apart with frame_error, which finds the
 * FrameError inside a general error.
 */
#include "quorvel/proto/frame.h"

#include "scripted_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::hex;
using testing::run_to_end;
using testing::ScriptedStream;
using testing::WriteStep;

// Builds the expected wire bytes independently of write_frame. A body of 5000 bytes gets the
// header 00 00 13 88. The length must fit in 32 bits, since the cast drops higher bits.
base::Bytes frame_of(const base::Bytes& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  base::Bytes frame = {static_cast<std::uint8_t>(length >> 24),
                       static_cast<std::uint8_t>(length >> 16),
                       static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Gives a header without a body, so that a test can announce one length and supply another.
base::Bytes header_of(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The frame failure that an error carries; a default one when it carries none, so that the
// checks that follow fail rather than crash.
FrameError frame_error(const base::Error& error) {
  // The pointer leads into the error, so the function returns a copy that does not depend on the
  // error's lifetime.
  const FrameError* reason = error.reason<FrameError>();
  // This has to be an EXPECT: a fatal ASSERT returns without a value, which a function returning
  // FrameError cannot do.
  EXPECT_NE(reason, nullptr) << error.chain_text();
  return reason != nullptr ? *reason : FrameError(FrameError::TooLarge{});
}

// Each test gets a fresh fixture and so a fresh io_context. Streams take their executor from it
// and the coroutines run on it, so a stream has to be driven by the fixture that made it.
class FrameTest : public ::testing::Test {
protected:
  base::Result<void> write(ScriptedStream& stream, const base::Bytes& body) {
    return run_to_end(io_, write_frame(stream, body));
  }
  base::Result<base::Bytes> read(ScriptedStream& stream, std::size_t limit = MAX_FRAME_LEN) {
    return run_to_end(io_, read_frame(stream, limit));
  }
  ScriptedStream stream(base::Bytes input = {}) {
    return ScriptedStream(io_.get_executor(), std::move(input));
  }

  // As a member of the fixture it outlives the streams, which are locals of the test bodies and
  // hold its executor.
  asio::io_context io_;
};

TEST_F(FrameTest, WritesASmallFrameInOneWriteAndALargerOneAsHeaderThenBody) {
  auto out = stream();
  ASSERT_TRUE(write(out, hex("61 62 63")));
  EXPECT_THAT(out.writes(), ElementsAre(hex("00 00 00 03 61 62 63")));

  auto empty = stream();
  ASSERT_TRUE(write(empty, {}));
  EXPECT_THAT(empty.writes(), ElementsAre(hex("00 00 00 00")));

  // The boundary counts body bytes and leaves the header out: a body of exactly
  // ONE_WRITE_FRAME_LEN still goes out in one write together with its four header bytes, and one
  // byte more makes two writes. The bytes on the wire have the same layout either way.
  for (const std::size_t size : {ONE_WRITE_FRAME_LEN, ONE_WRITE_FRAME_LEN + 1}) {
    SCOPED_TRACE(size);
    const base::Bytes body(size, 0x5a);
    auto large = stream();
    ASSERT_TRUE(write(large, body));
    EXPECT_EQ(large.written(), frame_of(body));
    EXPECT_EQ(large.writes().size(), size == ONE_WRITE_FRAME_LEN ? 1u : 2u);
  }
}

TEST_F(FrameTest, ABodyOfExactlyTheMaximumTravelsAndOneByteMoreIsRefusedUnwritten) {
  base::Bytes largest(MAX_FRAME_LEN);
  for (std::size_t i = 0; i < largest.size(); ++i) {
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a lost or
    // shifted piece shows up unless the shift is a multiple of 256.
    largest[i] = static_cast<std::uint8_t>(i * 7);
  }
  auto out = stream();
  ASSERT_TRUE(write(out, largest));
  base::Bytes wire = out.written();
  // The maximum is 16777216 bytes, or 2^24, which sets just the top byte of the header to 1.
  EXPECT_EQ(base::to_hex(base::ByteView(wire).first(4)), "01000000");
  auto in = stream(std::move(wire));
  auto body = read(in);
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == largest);

  largest.push_back(0);
  auto refused_out = stream();
  auto refused = write(refused_out, largest);
  ASSERT_FALSE(refused);
  // get_if points into the temporary that frame_error returns, which dies at the end of the full
  // expression. That is why the next check calls frame_error again rather than keeping the
  // pointer.
  ASSERT_NE(frame_error(refused.error()).get_if<FrameError::TooLarge>(), nullptr);
  EXPECT_EQ(frame_error(refused.error()).get_if<FrameError::TooLarge>()->length, 16777217u);
  EXPECT_EQ(refused.error().chain_text(), "a frame of 16777217 bytes exceeds the limit");
  // The size is checked before the header goes out. A header without its body would leave the peer
  // waiting for bytes that never come.
  EXPECT_TRUE(refused_out.writes().empty());
}

TEST_F(FrameTest, AnAnnouncedLengthOverTheLimitIsRejectedBeforeTheBodyIsRead) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::uint32_t length;
    bool accepted;
  };
  // The limit in force is the smaller of the caller's and MAX_FRAME_LEN, and a length equal to it
  // passes. With a caller limit of twice the maximum, 16777217 is still refused; with 4096, 4096
  // passes and 4097 does not.
  const std::vector<Case> cases = {
      {"one over the maximum", MAX_FRAME_LEN, 16777217, false},
      {"a caller limit above the maximum does not raise it", 2 * MAX_FRAME_LEN, 16777217, false},
      {"one over the caller's limit", 4096, 4097, false},
      {"exactly the caller's limit", 4096, 4096, true},
      {"the largest 32-bit length", MAX_FRAME_LEN, 0xffffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes input = header_of(c.length);
    // Body bytes follow the header even in the refused cases, so a reader that went on past the
    // header would be caught by the consumed count. The cap of 8192 keeps the 0xffffffff case from
    // allocating 4 GiB and still supplies the accepted 4096 bytes in full.
    input.resize(input.size() + std::min<std::size_t>(c.length, 8192), 0x5a);
    auto in = stream(input);
    auto body = read(in, c.limit);
    if (c.accepted) {
      ASSERT_TRUE(body) << body.error().chain_text();
      EXPECT_EQ(body->size(), c.length);
      continue;
    }
    ASSERT_FALSE(body);
    ASSERT_NE(frame_error(body.error()).get_if<FrameError::TooLarge>(), nullptr);
    EXPECT_EQ(frame_error(body.error()).get_if<FrameError::TooLarge>()->length, c.length);
    EXPECT_EQ(in.consumed(), 4u) << "the body stays on the stream";
  }
}

TEST_F(FrameTest, AStreamThatEndsOrFailsInsideAFrameNamesWhere) {
  struct Case {
    std::string name;
    base::Bytes input;
    boost::system::error_code end;
    std::string text;
    base::ErrorKind kind;
  };
  // Announces ten bytes and holds five, so the stream ends in the middle of the body.
  base::Bytes half_body = header_of(10);
  half_body.resize(4 + 5, 0x41);
  // The two end texts tell where the stream stopped: "early eof" within the header, even before
  // its first byte, and "unexpected end of file" within the body. Both have the kind
  // UnexpectedEof, so callers that look at the kind alone see no difference. A reset reads the
  // same in either place.
  const std::vector<Case> cases = {
      {"nothing at all",
       {},
       asio::error::eof,
       "stream i/o: early eof",
       base::ErrorKind::UnexpectedEof},
      {"two header bytes", hex("00 00"), asio::error::eof, "stream i/o: early eof",
       base::ErrorKind::UnexpectedEof},
      {"half the body", half_body, asio::error::eof, "stream i/o: unexpected end of file",
       base::ErrorKind::UnexpectedEof},
      {"a reset inside the header", hex("00"), asio::error::connection_reset,
       "stream i/o: Connection reset by peer", base::ErrorKind::ConnectionReset},
      {"a reset inside the body", half_body, asio::error::connection_reset,
       "stream i/o: Connection reset by peer", base::ErrorKind::ConnectionReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = stream(c.input);
    // Sets the error the stream reports once its input is used up.
    in.set_end(c.end);
    auto body = read(in);
    ASSERT_FALSE(body);
    ASSERT_NE(frame_error(body.error()).get_if<FrameError::Io>(), nullptr);
    EXPECT_EQ(body.error().chain_text(), c.text);
    EXPECT_EQ(body.error().kind(), c.kind);
  }
}

TEST_F(FrameTest, FramesReadBackFromAnyCuttingOfTheStream) {
  const base::Bytes first = hex("01 02 03 04 05");
  const base::Bytes second = hex("ff");
  // The wire holds three frames of 9, 4 and 5 bytes, 18 in total. The empty one in the middle
  // shows that a zero length is a message of its own and not an end.
  base::Bytes wire = frame_of(first);
  const base::Bytes empty_frame = frame_of({});
  wire.insert(wire.end(), empty_frame.begin(), empty_frame.end());
  const base::Bytes last = frame_of(second);
  wire.insert(wire.end(), last.begin(), last.end());

  // An ASSERT in here leaves just the lambda, so the loop below goes on to the next split after a
  // failure.
  auto check = [&](ScriptedStream& in) {
    auto a = read(in);
    ASSERT_TRUE(a) << a.error().chain_text();
    EXPECT_EQ(*a, first);
    // After the first frame exactly 9 bytes may be gone. Each read_frame call gets nothing but the
    // stream, so bytes taken beyond the frame would be lost to the next call.
    EXPECT_EQ(in.consumed(), 4u + first.size()) << "read past its frame";
    auto b = read(in);
    ASSERT_TRUE(b) << b.error().chain_text();
    EXPECT_TRUE(b->empty());
    auto c = read(in);
    ASSERT_TRUE(c) << c.error().chain_text();
    EXPECT_EQ(*c, second);
    // At a frame boundary the end of the stream is still an error, the same one as an end inside
    // the header.
    auto end = read(in);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().chain_text(), "stream i/o: early eof");
  };

  {
    SCOPED_TRACE("one byte at a time");
    auto in = stream(wire);
    in.set_piece_size(1);
    check(in);
  }
  // Cuts the 18 bytes at each inner position, 1 to 17, which covers cuts inside headers, inside
  // bodies and exactly between frames.
  for (std::size_t split = 1; split < wire.size(); ++split) {
    SCOPED_TRACE(split);
    auto in = stream(wire);
    in.set_pieces({split});
    check(in);
  }
}

// An announced length alone must not make the reader reserve 16 MiB. The buffer starts at 64 KiB
// and doubles to 128 and then 256 KiB as it fills. The 200 KiB sent are 204800 bytes, so the
// request for 131072 gets 73728 of them, and the last request asks for the remaining room, 57344
// bytes, and meets the end.
TEST_F(FrameTest, TheBodyBufferStartsSmallAndGrowsWithTheData) {
  // A peer announces the maximum and sends 200 KiB before it stops.
  base::Bytes input = header_of(MAX_FRAME_LEN);
  input.resize(4 + 200 * 1024, 0x11);
  auto in = stream(input);
  auto body = read(in);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().chain_text(), "stream i/o: unexpected end of file");
  // Header, then room that only doubles once the room before it is full.
  EXPECT_THAT(in.read_requests(), ElementsAre(4u, 65536u, 65536u, 131072u, 262144u - 204800u));

  auto small = stream(frame_of(hex("aa bb")));
  ASSERT_TRUE(read(small));
  // The first body request is also capped by the announced length: two bytes here, not 65536.
  // Asking for more could take bytes of the next frame.
  EXPECT_THAT(small.read_requests(), ElementsAre(4u, 2u));
}

TEST_F(FrameTest, WritesFinishThroughPartialAndInterruptedWritesAndFailOtherwise) {
  const base::Bytes body = hex("10 20 30 40 50");
  {
    SCOPED_TRACE("one byte per write");
    auto out = stream();
    // Each write takes one byte, so the seven-byte body's worth of progress a single call might
    // make has to come from a loop that resumes where the last write stopped.
    out.set_write_limit(1);
    ASSERT_TRUE(write(out, body));
    EXPECT_EQ(out.written(), frame_of(body));
  }
  {
    SCOPED_TRACE("an interrupted write is retried");
    auto out = stream();
    // Only the first write is scripted to fail; the retry must send the frame from its start,
    // without a gap or a repeat.
    out.script_writes({WriteStep{asio::error::interrupted}});
    ASSERT_TRUE(write(out, body));
    EXPECT_EQ(out.written(), frame_of(body));
  }
  // Written as header and body apart, so that a failure can come on either.
  const base::Bytes large(ONE_WRITE_FRAME_LEN + 1, 0x77);
  struct Failure {
    std::string name;
    std::vector<WriteStep> steps;
    // A reference, so the large body is not copied into each row. Both bodies are declared before
    // the table and outlive it.
    const base::Bytes& body;
    std::string text;
    base::ErrorKind kind;
  };
  // WriteStep{{}, true} reports success but takes no bytes, which has to end the call or it would
  // loop forever. In the last row the plain WriteStep{} lets the header through, so the reset
  // lands on the second write, the body. A broken pipe keeps its own text but shares the kind
  // ConnectionReset.
  const std::vector<Failure> failures = {
      {"a write that takes nothing",
       {WriteStep{{}, true}},
       body,
       "stream i/o: write zero",
       base::ErrorKind::WriteZero},
      {"a broken pipe on the frame",
       {WriteStep{asio::error::broken_pipe}},
       body,
       "stream i/o: Broken pipe",
       base::ErrorKind::ConnectionReset},
      {"a broken pipe on a large frame's header",
       {WriteStep{asio::error::broken_pipe}},
       large,
       "stream i/o: Broken pipe",
       base::ErrorKind::ConnectionReset},
      {"a reset on a large frame's body",
       {WriteStep{}, WriteStep{asio::error::connection_reset}},
       large,
       "stream i/o: Connection reset by peer",
       base::ErrorKind::ConnectionReset},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto out = stream();
    out.script_writes(f.steps);
    auto written = write(out, f.body);
    ASSERT_FALSE(written);
    ASSERT_NE(frame_error(written.error()).get_if<FrameError::Io>(), nullptr);
    EXPECT_EQ(written.error().chain_text(), f.text);
    EXPECT_EQ(written.error().kind(), f.kind);
  }
}

// A stream that packs what it is given and must be told where each message ends.
class PackingStream : public ScriptedStream {
public:
  using ScriptedStream::ScriptedStream;

  // Records the total written so far before it decides whether to fail, so a failed call leaves
  // its entry in ends too.
  asio::awaitable<base::Result<void>> end_message() {
    ends.push_back(written().size());
    if (fail_end) {
      co_return base::Error("the block did not go out", base::ErrorKind::ConnectionReset);
    }
    co_return base::ok();
  }

  // Running totals for the whole stream, not the length of each message.
  std::vector<std::size_t> ends;
  bool fail_end = false;
};
// Both directions are checked at compile time: a stream with end_message satisfies the concept,
// and one without it must not, so plain streams stay usable.
static_assert(MessageEndingStream<PackingStream>);
static_assert(!MessageEndingStream<ScriptedStream>);

TEST_F(FrameTest, AMessageEndingStreamIsToldAfterEachFrame) {
  PackingStream out(io_.get_executor());
  ASSERT_TRUE(run_to_end(io_, write_frame(out, hex("01 02"))));
  ASSERT_TRUE(run_to_end(io_, write_frame(out, {})));
  // The first frame ends at 4 + 2 = 6 bytes and the empty one at 6 + 4 = 10. The stream is told
  // after the body, and an empty message counts as well.
  EXPECT_THAT(out.ends, ElementsAre(6u, 10u));

  // The bytes of the next frame are accepted and just the end of the message fails. The call still
  // has to fail, with the same "stream i/o" layer that a failed write gets.
  out.fail_end = true;
  auto failed = run_to_end(io_, write_frame(out, hex("03")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "stream i/o: the block did not go out");
}

enum class Level { Low, High };
// Gives the number of Level values, which makes 2 the first index to be refused. It has to grow
// with the enum.
constexpr std::uint32_t variant_count(Level) {
  return 2;
}

// The fields go on the wire in the order name, level, up, so reordering them changes the bytes the
// test below expects.
struct Status {
  std::string name;
  Level level = Level::Low;
  bool up = false;
  friend bool operator==(const Status&, const Status&) = default;
};

TEST_F(FrameTest, TypedMessagesTravelAsOneFrameAndFailAsCodecErrors) {
  const Status status{"db", Level::High, true};
  auto out = stream();
  ASSERT_TRUE(run_to_end(io_, send_typed_message(out, status)));
  // The body is five bytes: 02 and "db" for the name, 01 for High and 01 for true.
  EXPECT_THAT(out.writes(), ElementsAre(hex("00 00 00 05 02 64 62 01 01")));

  auto in = stream(out.written());
  auto received = run_to_end(io_, receive_typed_message<Status>(in));
  ASSERT_TRUE(received) << received.error().chain_text();
  EXPECT_EQ(*received, status);

  auto unencodable_out = stream();
  // The byte c0 cannot occur in valid UTF-8, so encoding the name fails. The check for no writes
  // shows that encoding is finished before the stream is touched.
  auto unencodable = run_to_end(io_, send_typed_message(unencodable_out, Status{"\xc0"}));
  ASSERT_FALSE(unencodable);
  ASSERT_NE(frame_error(unencodable.error()).get_if<FrameError::Codec>(), nullptr);
  EXPECT_TRUE(unencodable_out.writes().empty());

  struct Case {
    std::string name;
    base::Bytes body;
    // An empty value marks a row that must fail; then error holds a part of the expected text.
    std::optional<Status> want;
    std::string error = {};
  };
  // Bytes after a complete message are ignored: 01 61 00 00 gives "a", Low and false, and ff ff is
  // left over. A value out of range is not forgiven, so a bool must be 0 or 1 and a level index
  // below 2.
  const std::vector<Case> cases = {
      {"extra bytes after the message", hex("01 61 00 00 ff ff"), Status{"a", Level::Low, false}},
      {"an empty body", {}, std::nullopt, "the body ends"},
      {"a bool byte of 2", hex("01 61 00 02"), std::nullopt, "a bool byte of 2"},
      {"an unknown level", hex("01 61 02 00"), std::nullopt, "variant index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = stream(frame_of(c.body));
    auto message = run_to_end(io_, receive_typed_message<Status>(frame));
    if (c.want) {
      ASSERT_TRUE(message) << message.error().chain_text();
      EXPECT_EQ(*message, *c.want);
      continue;
    }
    ASSERT_FALSE(message);
    ASSERT_NE(frame_error(message.error()).get_if<FrameError::Codec>(), nullptr);
    // The cause sits between the "decode" prefix and the closing hint, so the three checks match
    // the middle, the start and the end separately.
    EXPECT_THAT(message.error().chain_text(), HasSubstr(c.error));
    EXPECT_THAT(message.error().chain_text(), ::testing::StartsWith("decode: "));
    EXPECT_THAT(message.error().chain_text(),
                ::testing::EndsWith("(the other side runs another version of Quorvel: one of "
                                    "the two needs an update)"));
  }

  // The caller's limit reaches the frame layer: the text is that of a frame too large, not of a
  // decode failure, so the 5000 zero bytes were never decoded.
  auto limited = stream(frame_of(base::Bytes(5000, 0)));
  auto too_large = run_to_end(io_, receive_typed_message<Status>(limited, 4096));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().chain_text(), "a frame of 5000 bytes exceeds the limit");
}

// Five kinds of event as a reader of this version knows them.
struct Hello {
  std::string name;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};
// Third in Event, so its index is 2 and the body 02 2a carries the value 42.
struct Count {
  std::uint64_t value = 0;
  friend bool operator==(const Count&, const Count&) = default;
};
struct Note {
  std::string text;
  friend bool operator==(const Note&, const Note&) = default;
};
// Last in Event with index 4, which makes 5 the first index that counts as newer.
struct Flag {
  bool on = false;
  friend bool operator==(const Flag&, const Flag&) = default;
};
using Event = std::variant<Hello, Bye, Count, Note, Flag>;

TEST_F(FrameTest, KnownMessagesSkipKindsFromNewerProgramsOnly) {
  const base::Bytes next = hex("02 2a"); // Count 42
  struct Case {
    std::string name;
    std::vector<base::Bytes> bodies;
    bool returns_next;
  };
  // A readable index of 5 or more is skipped whatever follows it: ac 02 is 300, and ff ff ff ff 0f
  // is 2^32 - 1, the largest 32-bit index. 80 80 80 80 10 is 2^32 and no longer fits, so it is an
  // error. In the failing rows a good Count follows, so a reader that wrongly skipped the bad
  // frame would return it and be caught.
  const std::vector<Case> cases = {
      {"a newer kind of one byte", {hex("07"), next}, true},
      {"the first newer kind with a payload", {hex("05 01 02 03"), next}, true},
      {"several newer kinds in a row",
       {hex("06"), hex("ac 02 ff"), hex("ff ff ff ff 0f"), next},
       true},
      {"a known kind that does not decode", {hex("03 ff ff ff"), next}, false},
      {"an empty body", {{}, next}, false},
      {"a leading integer without an end in 10 bytes",
       {hex("80 80 80 80 80 80 80 80 80 80 01"), next},
       false},
      {"an index of 2^32", {hex("80 80 80 80 10"), next}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes wire;
    for (const auto& body : c.bodies) {
      const base::Bytes frame = frame_of(body);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    auto in = stream(wire);
    // The 5 is the number of kinds in Event. With a smaller number a known kind would be skipped,
    // and with a larger one index 5 would be treated as known.
    auto event = run_to_end(io_, receive_known_message<Event>(in, 5));
    if (c.returns_next) {
      ASSERT_TRUE(event) << event.error().chain_text();
      EXPECT_EQ(*event, Event{Count{42}});
      continue;
    }
    ASSERT_FALSE(event);
    EXPECT_NE(frame_error(event.error()).get_if<FrameError::Codec>(), nullptr)
        << event.error().chain_text();
  }

  // A stream failure while skipping is the call's failure.
  auto cut = stream(frame_of(hex("09")));
  auto ended = run_to_end(io_, receive_known_message<Event>(cut, 5));
  ASSERT_FALSE(ended);
  // The frame with index 9 is skipped, and the next read finds the end of the stream at once.
  EXPECT_EQ(ended.error().chain_text(), "stream i/o: early eof");
}

// Checks that the text, the layers, the kind and the typed reason agree for the three kinds of
// failure, since callers may use any of them.
TEST(FrameError, BecomesAnErrorWithItsTextAsLayersItsKindAndItselfAsReason) {
  struct Case {
    std::string name;
    FrameError error;
    std::string text;
    std::vector<std::string> chain;
    base::ErrorKind kind;
  };
  // Joining the layers of chain with ": " gives text. An i/o failure keeps the inner error's
  // layers and kind below a "stream i/o" layer; a frame too large is a single layer. The hint
  // about versions is appended to the innermost layer of a codec failure rather than added as a
  // layer.
  const std::vector<Case> cases = {
      {"i/o",
       FrameError::Io{base::Error("early eof", base::ErrorKind::UnexpectedEof)},
       "stream i/o: early eof",
       {"stream i/o", "early eof"},
       base::ErrorKind::UnexpectedEof},
      {"i/o with the stream's own context",
       FrameError::Io{base::Error("Connection reset by peer", base::ErrorKind::ConnectionReset)
                          .context("reading stream {}", 4)},
       "stream i/o: reading stream 4: Connection reset by peer",
       {"stream i/o", "reading stream 4", "Connection reset by peer"},
       base::ErrorKind::ConnectionReset},
      {"too large",
       FrameError::TooLarge{16777217},
       "a frame of 16777217 bytes exceeds the limit",
       {"a frame of 16777217 bytes exceeds the limit"},
       base::ErrorKind::InvalidData},
      {"codec",
       FrameError::Codec{
           base::Error("a bool byte of 2", base::ErrorKind::InvalidData).context("field {}", "up")},
       "decode: field up: a bool byte of 2 (the other side runs another version of Quorvel: one "
       "of the two needs an update)",
       {"decode", "field up",
        "a bool byte of 2 (the other side runs another version of Quorvel: one of the two needs "
        "an update)"},
       base::ErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    // Held in a local because reason returns a pointer into it, which the last two checks use.
    base::Error error = c.error.to_error();
    EXPECT_EQ(error.chain_text(), c.text);
    EXPECT_EQ(error.chain(), c.chain);
    EXPECT_EQ(error.kind(), c.kind);
    ASSERT_NE(error.reason<FrameError>(), nullptr);
    EXPECT_EQ(*error.reason<FrameError>(), c.error);
  }
}

} // namespace
} // namespace quorvel::proto
