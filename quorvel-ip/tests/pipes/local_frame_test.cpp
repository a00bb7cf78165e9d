/*
 * Checks the pipe's frame format: two big-endian bytes of body length, a kind byte (0 packet, 1
 * message), then at most 16384 body bytes. Writing is compared with literal hex. For reading, a
 * test writes its bytes into one end of a socket pair, closes it and runs the event loop until the
 * reader is done. Reading frame by frame and through one LocalFrameReader must give the same items
 * and errors. The last test connects to a pipe that does not exist.
 */
#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace quorvel::ip {
namespace {
namespace asio = boost::asio;
using base::Bytes;
using base::Result;

// A small message enum of the kind pipes carry.
struct Status {};
struct Route {
  std::string name;
  std::uint32_t metric;
  friend bool operator==(const Route&, const Route&) = default;
};
// The place in the variant goes on the wire as the body's first byte, so Route starts with 01.
// Reordering the alternatives would break the hex expected below.
struct TestMessage {
  std::variant<Status, Route> kind;
};
bool operator==(const Status&, const Status&) {
  return true;
}
bool operator==(const TestMessage& a, const TestMessage& b) {
  return a.kind == b.kind;
}

using Item = LocalItem<TestMessage>;

// Frame by frame from the pipe, or through the reader's own buffer.
enum class Reading { Direct, Buffered };

std::string reading_name(const ::testing::TestParamInfo<Reading>& info) {
  return info.param == Reading::Direct ? "Direct" : "Buffered";
}

// `count` frames read from `stream` the one way or the other.
asio::awaitable<std::vector<Result<Item>>> read_frames(sys::LocalStream& stream, Reading reading,
                                                       std::size_t count) {
  std::vector<Result<Item>> items;
  // Made once, before the loop: bytes it has read past one frame are needed for the next call. In
  // Direct mode it stays idle.
  LocalFrameReader<TestMessage, sys::LocalStream> buffered(stream);
  for (std::size_t i = 0; i < count; ++i) {
    if (reading == Reading::Direct) {
      // An error is stored like an item and the loop goes on, so a test can see what follows a bad
      // frame.
      items.push_back(co_await read_local_frame<TestMessage>(stream));
    } else {
      items.push_back(co_await buffered.next());
    }
  }
  co_return items;
}

// Writes `bytes` into one end of a socket pair, closes it, and reads frames from the other.
class PipeFixture : public ::testing::TestWithParam<Reading> {
protected:
  PipeFixture() : writer_(io_), reader_(io_) { asio::local::connect_pair(writer_, reader_); }

  std::vector<Result<Item>> read_all(const Bytes& bytes, std::size_t frames) {
    // Blocks until everything is in the socket's buffer. Nobody reads yet, so input far larger
    // than these tests use would hang here.
    asio::write(writer_, asio::buffer(bytes));
    // After the close, a reader that asks for too much gets an end of file instead of waiting
    // forever.
    writer_.close();
    std::vector<Result<Item>> items;
    // Kept in a named variable because the coroutine uses the lambda's captures after the call
    // returns; it must live until run() is done.
    auto task = [&]() -> asio::awaitable<Result<void>> {
      items = co_await read_frames(reader_, GetParam(), frames);
      co_return base::ok();
    };
    base::spawn(io_.get_executor(), "reader", task(), [](Result<void>) {});
    io_.run();
    return items;
  }

  asio::io_context io_;
  sys::LocalStream writer_;
  sys::LocalStream reader_;
};

INSTANTIATE_TEST_SUITE_P(BothWays, PipeFixture,
                         ::testing::Values(Reading::Direct, Reading::Buffered), reading_name);

Bytes framed(const Item& item) {
  Bytes out;
  EXPECT_TRUE(write_local_frame<TestMessage>(out, item));
  return out;
}

TEST(LocalFrame, WritesLengthKindAndBody) {
  Bytes packet(16384, 0x45);
  Bytes out = framed(Packet{packet});
  // Three header bytes and 16384 of body; 16384 is 0x4000, hence the header 40 00 and kind 00.
  ASSERT_EQ(out.size(), 16387u);
  EXPECT_EQ(base::to_hex(base::ByteView(out).first(3)), "400000");

  // Route "a" with metric 5: variant 1, name length 1, 'a', metric 5.
  EXPECT_EQ(base::to_hex(framed(TestMessage{Route{"a", 5}})), "0004010101"
                                                              "6105");

  // The byte already there must survive, since the writer appends. An empty packet is a valid
  // frame of three zero bytes.
  Bytes appended = {0xee};
  ASSERT_TRUE(write_local_frame<TestMessage>(appended, Packet{}));
  EXPECT_EQ(base::to_hex(appended), "ee000000");
}

TEST(LocalFrame, RefusesABodyOverTheLimitAndWritesNothing) {
  Bytes out = {0x01};
  Result<void> written = write_local_frame<TestMessage>(out, Packet{Bytes(16385, 0)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), MESSAGE_TOO_LONG);
  EXPECT_EQ(written.error().kind(), base::ErrorKind::InvalidData);
  EXPECT_EQ(out, Bytes{0x01});
}

// A cut in the middle of a character would make the text undecodable as well as too long.
TEST(LocalFrame, AReplyTextIsCutToFitAFrameAtACharactersStart) {
  const std::string euro = "\xe2\x82\xac"; // three bytes
  struct Case {
    const char* name;
    std::string text;
    // Bytes expected to remain. In the last case only the first of the euro sign's three bytes
    // would fit, so the cut falls back to before it.
    std::size_t kept;
  } cases[] = {
      {"short enough", std::string(100, 'x'), 100},
      {"exactly the longest", std::string(LONGEST_REPLY_TEXT, 'x'), LONGEST_REPLY_TEXT},
      {"longer", std::string(20000, 'x'), LONGEST_REPLY_TEXT},
      {"a character across the end", std::string(LONGEST_REPLY_TEXT - 1, 'x') + euro,
       LONGEST_REPLY_TEXT - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = fit_reply_text(c.text);
    EXPECT_EQ(cut.size(), c.kept);
    EXPECT_EQ(cut, c.text.substr(0, c.kept));
    Bytes out;
    // The limit leaves room for the variant byte, the length prefix and the metric around the
    // text, so even the longest cut fits.
    EXPECT_TRUE(write_local_frame<TestMessage>(out, TestMessage{Route{cut, 1}}));
  }
}

TEST(LocalFrame, PassesOnTheEncodersErrorAsItIs) {
  // 0xff occurs in no UTF-8 text. Encoding it directly first gives the error that the frame writer
  // must return unchanged.
  const TestMessage not_utf8{Route{"\xff", 1}};
  const Result<Bytes> encoded = proto::encode(not_utf8);
  ASSERT_FALSE(encoded);
  Bytes out = {0x01};
  Result<void> written = write_local_frame<TestMessage>(out, not_utf8);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), encoded.error());
  EXPECT_EQ(out, Bytes{0x01});
}

TEST_P(PipeFixture, ReadsPacketsAndMessagesBackToBack) {
  Bytes bytes = framed(Packet{});
  // The longest packet follows a short frame, so that its end is still to be read.
  const Bytes longest(16384, 0x45);
  for (const Item& item : {Item(TestMessage{Route{"lan", 10}}), Item(Packet{{1, 2, 3}}),
                           Item(Packet{longest}), Item(TestMessage{Status{}})}) {
    Bytes one = framed(item);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  auto items = read_all(bytes, 5);
  ASSERT_EQ(items.size(), 5u);
  for (const auto& item : items) {
    ASSERT_TRUE(item) << item.error().chain_text();
  }
  EXPECT_EQ(*items[0], Item(Packet{}));
  EXPECT_EQ(*items[1], Item(TestMessage{Route{"lan", 10}}));
  EXPECT_EQ(*items[2], Item(Packet{{1, 2, 3}}));
  EXPECT_EQ(*items[3], Item(Packet{longest}));
  EXPECT_EQ(*items[4], Item(TestMessage{Status{}}));
}

TEST_P(PipeFixture, BadFramesAreConsumedSoTheNextOneReads) {
  // Kind 2 with a 5-byte body, a message body that does not decode, then a good packet.
  Bytes bytes = {0x00, 0x05, 0x02, 1, 2, 3, 4, 5, 0x00, 0x01, 0x01, 0x09};
  // Reads only if both bad bodies, 5 bytes and 1 byte, were skipped by their lengths; otherwise
  // the reader would take leftover bytes for a header.
  Bytes good = framed(Packet{{7}});
  bytes.insert(bytes.end(), good.begin(), good.end());
  auto items = read_all(bytes, 3);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().message(), MESSAGE_OF_UNKNOWN_KIND);
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().message(), MESSAGE_NOT_KNOWN);
  ASSERT_TRUE(items[2]);
  EXPECT_EQ(*items[2], Item(Packet{{7}}));
}

TEST_P(PipeFixture, RefusesAnOversizeLengthBeforeReadingTheBody) {
  // Announces 65535 bytes and sends none: a reader that went for the body first would report an
  // early eof instead.
  auto items = read_all({0xff, 0xff, 0x00}, 1);
  ASSERT_FALSE(items[0]);
  EXPECT_EQ(items[0].error().message(), MESSAGE_TOO_LONG);
  EXPECT_EQ(items[0].error().kind(), base::ErrorKind::InvalidData);
}

TEST(LocalFrame, APipeEndingInsideAFrameIsAnEarlyEof) {
  struct Case {
    const char* name;
    // Bytes sent before the close: none, two of the three header bytes, or one of three body
    // bytes. Even a close before any frame counts as an early eof.
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"inside the header", {0x00, 0x03}},
      {"inside the body", {0x00, 0x03, 0x00, 0xaa}},
  };
  for (const Case& c : cases) {
    for (const Reading reading : {Reading::Direct, Reading::Buffered}) {
      SCOPED_TRACE(std::string(c.name) + (reading == Reading::Direct ? ", direct" : ", buffered"));
      asio::io_context io;
      sys::LocalStream writer(io), reader(io);
      asio::local::connect_pair(writer, reader);
      asio::write(writer, asio::buffer(c.bytes));
      writer.close();
      std::vector<Result<Item>> items;
      auto task = [&]() -> asio::awaitable<Result<void>> {
        items = co_await read_frames(reader, reading, 1);
        co_return base::ok();
      };
      base::spawn(io.get_executor(), "reader", task(), [](Result<void>) {});
      io.run();
      ASSERT_EQ(items.size(), 1u);
      ASSERT_FALSE(items[0]);
      EXPECT_EQ(items[0].error().message(), "early eof");
      EXPECT_EQ(items[0].error().kind(), base::ErrorKind::UnexpectedEof);
    }
  }
}

TEST(Pipes, ConnectingToAPipeWithoutServerFailsAtOnce) {
  base::testing::TempFolder folder;
  sys::PipeFolders folders{folder.path(), folder.path(), folder.path() / "protected"};
  asio::io_context io;
  // Stays empty if the completion callback never ran, which the first ASSERT tells apart from a
  // failed connection.
  std::optional<Result<sys::LocalStream>> connected;
  base::spawn(io.get_executor(), "client", connect_network_pipe(folders),
              [&](auto r) { connected = std::move(r); });
  io.run();
  ASSERT_TRUE(connected);
  ASSERT_FALSE(*connected);
  EXPECT_EQ(connected->error().kind(), base::ErrorKind::NotFound);
}

} // namespace
} // namespace quorvel::ip
