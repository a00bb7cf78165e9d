// The packed block format over bytes, and packed stream halves on a real QUIC stream on
// loopback: the bytes that go onto the stream, what a reader makes of them, and the block
// errors as the frame functions report them.

#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;
using testing::random_bytes;
using testing::sample_text;
using transport::testing::run;

constexpr std::string_view PACKED_PROTOCOL = "quorvel/packed-test/1";
using transport::AS_TUPLE;

struct Block {
  bool compressed = false;
  base::Bytes payload;
};

// Splits stream bytes into blocks; fails the test on bytes that are not whole blocks.
std::vector<Block> parse_blocks(base::ByteView bytes) {
  std::vector<Block> blocks;
  while (!bytes.empty()) {
    if (bytes.size() < BLOCK_HEADER_LEN) {
      ADD_FAILURE() << "a partial block header";
      return blocks;
    }
    const std::uint32_t header = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                 (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    const std::size_t length = header & ~COMPRESSED_BIT;
    if (bytes.size() < BLOCK_HEADER_LEN + length) {
      ADD_FAILURE() << "a partial block payload";
      return blocks;
    }
    blocks.push_back(
        {(header & COMPRESSED_BIT) != 0,
         base::Bytes(bytes.begin() + BLOCK_HEADER_LEN,
                     bytes.begin() + static_cast<std::ptrdiff_t>(BLOCK_HEADER_LEN + length))});
    bytes = bytes.subspan(BLOCK_HEADER_LEN + length);
  }
  return blocks;
}

base::Bytes block_bytes(std::uint32_t header, base::ByteView payload) {
  base::Bytes bytes = {static_cast<std::uint8_t>(header >> 24),
                       static_cast<std::uint8_t>(header >> 16),
                       static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// What zstd itself makes of `chunks` as one frame with the writer's window, flushed after
// each chunk: the payloads that compressed blocks of those chunks must carry.
std::vector<base::Bytes> zstd_flushed(int level, const std::vector<base::Bytes>& chunks,
                                      int window_log = WINDOW_LOG) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  std::vector<base::Bytes> payloads;
  for (const base::Bytes& chunk : chunks) {
    base::Bytes out(ZSTD_compressBound(chunk.size()) + 64);
    ZSTD_inBuffer input{chunk.data(), chunk.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_flush) != 0) {
    }
    out.resize(output.pos);
    payloads.push_back(std::move(out));
  }
  ZSTD_freeCCtx(context);
  return payloads;
}

base::Bytes frame_of(base::ByteView body) {
  base::Bytes frame = block_bytes(static_cast<std::uint32_t>(body.size()), body);
  return frame;
}

base::Bytes concat(base::ByteView a, base::ByteView b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Seals each of `blocks` as a block of its own and gives the bytes the writer made.
base::Bytes write_blocks(const std::vector<base::Bytes>& blocks) {
  BlockWriter writer;
  base::Bytes stream;
  for (const base::Bytes& data : blocks) {
    EXPECT_EQ(writer.append(data), data.size());
    EXPECT_FALSE(writer.seal());
    for (base::ByteView part : writer.output()) {
      stream.insert(stream.end(), part.begin(), part.end());
    }
    writer.written(writer.output()[0].size() + writer.output()[1].size());
  }
  return stream;
}

// Feeds `bytes` to a reader and gives the data it decoded, or the first block error.
struct ReadOutcome {
  base::Bytes data;
  boost::system::error_code error;
  bool between_blocks = false;
};
ReadOutcome read_blocks(base::ByteView bytes) {
  BlockReader reader;
  ReadOutcome outcome;
  while (true) {
    std::size_t used = 0;
    outcome.error = reader.feed(bytes, used);
    outcome.data.insert(outcome.data.end(), reader.data().begin(), reader.data().end());
    reader.take(reader.data().size());
    bytes = bytes.subspan(used);
    if (outcome.error || bytes.empty()) {
      break;
    }
  }
  outcome.between_blocks = reader.is_between_blocks();
  return outcome;
}

TEST(PackedFormatTest, KnownFormatsAreRecognisedByTheirFirstBytes) {
  struct Case {
    const char* name;
    base::Bytes start;
    bool known;
  };
  const std::vector<Case> cases = {
      {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, true},
      {"png", {0x89, 0x50, 0x4E, 0x47, 0x0D}, true},
      {"webp", {0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50}, true},
      {"riff that is not webp",
       {0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x41, 0x56, 0x45},
       false},
      {"gzip", {0x1F, 0x8B, 0x08}, true},
      {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, true},
      {"zip", {0x50, 0x4B, 0x03, 0x04}, true},
      {"xz", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, true},
      {"xz cut short", {0xFD, 0x37, 0x7A, 0x58, 0x5A}, false},
      {"bzip2", {0x42, 0x5A, 0x68, 0x39}, true},
      {"7-zip", {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, true},
      {"iso media", {0, 0, 0, 0x20, 0x66, 0x74, 0x79, 0x70}, true},
      {"ftyp at the start", {0x66, 0x74, 0x79, 0x70, 0, 0, 0, 0}, false},
      {"woff2", {0x77, 0x4F, 0x46, 0x32}, true},
      {"ogg", {0x4F, 0x67, 0x67, 0x53}, true},
      {"flac", {0x66, 0x4C, 0x61, 0x43}, true},
      {"jpeg one byte later", {0x00, 0xFF, 0xD8, 0xFF}, false},
      {"text", sample_text(64), false},
  };
  for (const Case& c : cases) {
    base::Bytes data = c.start;
    data.resize(std::max<std::size_t>(data.size(), 64), 0x20);
    EXPECT_EQ(starts_with_known_format(data), c.known) << c.name;
    EXPECT_EQ(starts_with_known_format(c.start), c.known) << c.name << " alone";
  }
}

// Each letter is one block: R 1000 random bytes, T 1000 bytes of text, S 10 bytes of text,
// J 1000 bytes that start like a JPEG file. Each mark is how it was sent: C compressed,
// . as it is.
TEST(PackedFormatTest, CompressionPausesWhileItDoesNotPay) {
  struct Case {
    const char* name;
    std::string blocks;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"text is compressed block after block", "TTTT", "CCCC"},
      {"small blocks are never compressed", "SSTS", "..C."},
      {"pauses of 4, 8 and 16 blocks", "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR",
       "C....C........C................C"},
      {"small blocks do not count against a pause", "RSSSSRRRRR", "C........C"},
      {"a block with gain ends the back-off", "RTTTTTRRRRRR", "C....CC....C"},
      {"an already compressed format pauses for 64 blocks", "J" + std::string(64, 'T') + "TT",
       "." + std::string(64, '.') + "CC"},
      {"a known format met during a pause does not lengthen it", "RJTTTTTTTT", "C....CCCCC"},
  };
  for (const Case& c : cases) {
    std::vector<base::Bytes> blocks;
    std::uint32_t seed = 1;
    for (char kind : c.blocks) {
      ++seed;
      switch (kind) {
      case 'R':
        blocks.push_back(random_bytes(1000, seed));
        break;
      case 'T':
        blocks.push_back(sample_text(1000, seed));
        break;
      case 'S':
        blocks.push_back(sample_text(10, seed));
        break;
      case 'J': {
        base::Bytes jpeg = random_bytes(1000, seed);
        jpeg[0] = 0xFF;
        jpeg[1] = 0xD8;
        jpeg[2] = 0xFF;
        blocks.push_back(std::move(jpeg));
        break;
      }
      }
    }
    const base::Bytes stream = write_blocks(blocks);
    std::string sent;
    for (const Block& block : parse_blocks(stream)) {
      sent += block.compressed ? 'C' : '.';
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    base::Bytes all;
    for (const base::Bytes& block : blocks) {
      all.insert(all.end(), block.begin(), block.end());
    }
    ReadOutcome read = read_blocks(stream);
    EXPECT_FALSE(read.error) << c.name << ": " << read.error.message();
    EXPECT_EQ(read.data, all) << c.name;
  }
}

// The level is chosen by the first compressed block of a direction and kept; the payloads are
// zstd's own flushes of one frame.
TEST(PackedFormatTest, CompressedPayloadsAreFlushesOfOneFrame) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    int level;
  };
  const std::vector<Case> cases = {
      {"a small first block takes level 3", {1000, 65536, 500}, SMALL_BLOCK_LEVEL},
      {"a large first block takes level 1", {32768, 1000, 65536}, LARGE_BLOCK_LEVEL},
  };
  for (const Case& c : cases) {
    std::vector<base::Bytes> chunks;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      chunks.push_back(sample_text(c.sizes[i], static_cast<std::uint32_t>(i + 7)));
    }
    std::vector<Block> blocks = parse_blocks(write_blocks(chunks));
    std::vector<base::Bytes> expected = zstd_flushed(c.level, chunks);
    ASSERT_EQ(blocks.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_TRUE(blocks[i].compressed) << c.name << " block " << i;
      EXPECT_EQ(blocks[i].payload, expected[i]) << c.name << " block " << i;
    }
  }
}

TEST(PackedFormatTest, ReaderRefusesBlocksItCannotTake) {
  // A compressed block of one byte more data than a block may hold.
  base::Bytes too_much = zstd_flushed(3, {sample_text(BLOCK_DATA_MAX + 1)})[0];
  // Data whose frame needs a window of 2 MiB.
  base::Bytes wide = zstd_flushed(3, {sample_text(1000)}, WINDOW_LOG + 1)[0];
  base::Bytes garbage = random_bytes(100);
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::optional<PackedError> error;
  };
  const std::vector<Case> cases = {
      {"a length of 0", block_bytes(0, {}), PackedError::ImpossibleSize},
      {"a compressed length of 0", block_bytes(COMPRESSED_BIT, {}), PackedError::ImpossibleSize},
      {"a length of 65889", block_bytes(BLOCK_PAYLOAD_MAX + 1, {}), PackedError::ImpossibleSize},
      {"a compressed length of 65889", block_bytes(COMPRESSED_BIT | (BLOCK_PAYLOAD_MAX + 1), {}),
       PackedError::ImpossibleSize},
      {"a length of 65888", block_bytes(BLOCK_PAYLOAD_MAX, random_bytes(BLOCK_PAYLOAD_MAX)),
       std::nullopt},
      {"65537 data bytes", block_bytes(COMPRESSED_BIT | too_much.size(), too_much),
       PackedError::TooLarge},
      {"bytes that are not zstd", block_bytes(COMPRESSED_BIT | garbage.size(), garbage),
       PackedError::CannotUnpack},
      {"a window over 1 MiB", block_bytes(COMPRESSED_BIT | wide.size(), wide),
       PackedError::CannotUnpack},
  };
  for (const Case& c : cases) {
    ReadOutcome read = read_blocks(concat(c.bytes, block_bytes(2, base::as_bytes("ok"))));
    if (!c.error) {
      EXPECT_FALSE(read.error) << c.name << ": " << read.error.message();
      EXPECT_EQ(read.data.size(), c.bytes.size() - BLOCK_HEADER_LEN + 2) << c.name;
      continue;
    }
    EXPECT_EQ(read.error, make_error_code(*c.error)) << c.name;
    EXPECT_TRUE(read.data.empty()) << c.name;
    base::Error error = base::error_from_code(read.error);
    EXPECT_EQ(error.kind(), base::ErrorKind::InvalidData) << c.name;
  }
  EXPECT_EQ(make_error_code(PackedError::ImpossibleSize).message(), BLOCK_IMPOSSIBLE_SIZE_TEXT);
  EXPECT_EQ(make_error_code(PackedError::TooLarge).message(), BLOCK_TOO_LARGE_TEXT);
  EXPECT_EQ(make_error_code(PackedError::CannotUnpack).message(), BLOCK_CANNOT_UNPACK_TEXT);
}

TEST(PackedFormatTest, BlockThatDecodesToNothingIsFollowedByTheNext) {
  // A zstd frame header (no content size, 1 KiB window) and one empty raw block.
  const base::Bytes empty_frame = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00};
  ReadOutcome read =
      read_blocks(concat(block_bytes(COMPRESSED_BIT | empty_frame.size(), empty_frame),
                         block_bytes(5, base::as_bytes("hello"))));
  EXPECT_FALSE(read.error) << read.error.message();
  EXPECT_EQ(base::as_text(read.data), "hello");
  EXPECT_TRUE(read.between_blocks);
}

// Two endpoints on loopback with one connection; each test opens its own stream on it.
class PackedStreamTest : public ::testing::Test {
protected:
  // `send_buffer`: how many unacknowledged bytes a stream's send side holds at most.
  explicit PackedStreamTest(
      std::size_t send_buffer = transport::TransportSettings{}.stream_send_buffer)
      : server_(bind({std::string(PACKED_PROTOCOL)}, send_buffer)), client_(bind({}, send_buffer)) {
    auto pair =
        run(io_, transport::testing::connect_pair(client_, server_, std::string(PACKED_PROTOCOL)));
    if (pair && *pair) {
      client_connection_ = pair->value().client;
      server_connection_ = pair->value().server;
    } else {
      ADD_FAILURE() << "connecting the endpoints";
    }
  }
  ~PackedStreamTest() override { run(io_, close_both(client_, server_)); }

  // The dialler opens a stream; the answerer sees it once bytes arrived on it.
  asio::awaitable<std::optional<transport::BiStream>> open() {
    auto stream = co_await client_connection_->open_bi();
    if (!stream) {
      ADD_FAILURE() << stream.error().chain_text();
      co_return std::nullopt;
    }
    co_return std::move(*stream);
  }
  asio::awaitable<std::optional<transport::BiStream>> accept() {
    auto stream = co_await server_connection_->accept_bi();
    if (!stream) {
      ADD_FAILURE() << stream.error().chain_text();
      co_return std::nullopt;
    }
    co_return std::move(*stream);
  }

  static asio::awaitable<base::Bytes> read_to_end(transport::RecvStream& recv) {
    base::Bytes all;
    base::Bytes chunk(100000);
    for (;;) {
      auto [code, count] = co_await recv.async_read_some(asio::buffer(chunk), AS_TUPLE);
      all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
      if (code) {
        EXPECT_EQ(code, asio::error::eof) << code.message();
        co_return all;
      }
    }
  }

  // The bytes that go onto the stream when `bodies` are written as frames on a send half of
  // the given form, then finished.
  base::Bytes wire_bytes_of(std::vector<base::Bytes> bodies, bool packed) {
    auto bytes = run(io_, wire_bytes_task(std::move(bodies), packed));
    return bytes ? *bytes : base::Bytes{};
  }

  static asio::awaitable<void> write_frames(PackedSend send, std::vector<base::Bytes> bodies) {
    for (const base::Bytes& body : bodies) {
      auto written = co_await proto::write_frame(send, body);
      EXPECT_TRUE(written) << written.error().chain_text();
    }
    auto finished = co_await send.finish();
    EXPECT_TRUE(finished) << finished.error().chain_text();
  }

  asio::awaitable<base::Bytes> accept_and_read() {
    auto accepted = co_await accept();
    if (!accepted) {
      co_return base::Bytes{};
    }
    co_return co_await read_to_end(accepted->recv());
  }

  asio::awaitable<base::Bytes> wire_bytes_task(std::vector<base::Bytes> bodies, bool packed) {
    using namespace asio::experimental::awaitable_operators;
    auto stream = co_await open();
    if (!stream) {
      co_return base::Bytes{};
    }
    auto halves = std::move(*stream).split();
    PackedSend send = packed ? PackedSend::packed(std::move(halves.first))
                             : PackedSend::plain(std::move(halves.first));
    // The reader runs beside the writer, which the stream's flow control would stop.
    co_return co_await (write_frames(std::move(send), std::move(bodies)) && accept_and_read());
  }

  // What goes onto the stream when `data` is written through a packed send half in one
  // `write_packed`, then finished.
  base::Bytes wire_bytes_of_data(base::Bytes data) {
    auto bytes = run(io_, data_wire_bytes_task(std::move(data)));
    return bytes ? *bytes : base::Bytes{};
  }

  static asio::awaitable<void> write_data_and_finish(PackedSend send, base::Bytes data) {
    auto written = co_await write_packed(send, data);
    EXPECT_TRUE(written) << written.error().chain_text();
    auto finished = co_await send.finish();
    EXPECT_TRUE(finished) << finished.error().chain_text();
  }

  asio::awaitable<base::Bytes> data_wire_bytes_task(base::Bytes data) {
    using namespace asio::experimental::awaitable_operators;
    auto stream = co_await open();
    if (!stream) {
      co_return base::Bytes{};
    }
    auto halves = std::move(*stream).split();
    co_return co_await (
        write_data_and_finish(PackedSend::packed(std::move(halves.first)), std::move(data)) &&
        accept_and_read());
  }

  // Writes data made of `parts` in one piece and compares the stream's bytes with what
  // sealing block after block makes of it.
  void expect_blocks_as_sealed_one_by_one() {
    base::Bytes jpeg = random_bytes(5 * BLOCK_DATA_MAX, 21);
    jpeg[0] = 0xFF;
    jpeg[1] = 0xD8;
    jpeg[2] = 0xFF;
    struct Case {
      const char* name;
      std::vector<base::Bytes> parts;
    };
    const std::vector<Case> cases = {
        {"bytes that do not compress", {random_bytes(40 * BLOCK_DATA_MAX + 1000, 22)}},
        {"text after bytes that do not compress",
         {random_bytes(10 * BLOCK_DATA_MAX, 23), sample_text(6 * BLOCK_DATA_MAX + 5, 24),
          random_bytes(20 * BLOCK_DATA_MAX, 25)}},
        {"a file of a compressed format", {jpeg, random_bytes(70 * BLOCK_DATA_MAX, 26)}},
        {"a start that is not a whole block", {sample_text(1000, 27), random_bytes(3 << 20, 28)}},
    };
    for (const Case& c : cases) {
      base::Bytes data;
      for (const base::Bytes& part : c.parts) {
        data.insert(data.end(), part.begin(), part.end());
      }
      std::vector<base::Bytes> blocks;
      for (std::size_t at = 0; at < data.size(); at += BLOCK_DATA_MAX) {
        const std::size_t end = std::min(data.size(), at + BLOCK_DATA_MAX);
        blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(end));
      }
      const base::Bytes wire = wire_bytes_of_data(data);
      EXPECT_EQ(wire, write_blocks(blocks)) << c.name;
      ReadOutcome read = read_blocks(wire);
      EXPECT_FALSE(read.error) << c.name << ": " << read.error.message();
      EXPECT_EQ(read.data, data) << c.name;
    }
  }

  // Raw `bytes` sent and finished, read through a packed receive half: every frame read, and
  // the failure that ended the reading.
  struct Received {
    std::vector<base::Bytes> frames;
    base::Error end{"none"};
  };
  Received receive_packed(base::Bytes bytes) {
    auto received = run(io_, receive_packed_task(std::move(bytes)));
    return received ? *received : Received{};
  }

  static asio::awaitable<void> write_raw(transport::SendStream send, base::Bytes bytes) {
    auto [code, count] = co_await asio::async_write(send, asio::buffer(bytes), AS_TUPLE);
    EXPECT_FALSE(code) << code.message();
    (void)co_await send.finish();
  }

  asio::awaitable<Received> receive_packed_task(base::Bytes bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto stream = co_await open();
    if (!stream) {
      co_return Received{};
    }
    auto halves = std::move(*stream).split();
    co_return co_await (write_raw(std::move(halves.first), std::move(bytes)) && read_frames());
  }

  asio::awaitable<Received> read_frames() {
    Received received;
    auto accepted = co_await accept();
    if (!accepted) {
      co_return received;
    }
    PackedRecv recv = PackedRecv::packed(std::move(accepted->recv()));
    for (;;) {
      auto frame = co_await proto::read_frame(recv, proto::MAX_FRAME_LEN);
      if (!frame) {
        received.end = std::move(frame.error());
        co_return received;
      }
      received.frames.push_back(std::move(*frame));
    }
  }

  asio::io_context io_;
  transport::Endpoint server_;
  transport::Endpoint client_;
  std::optional<transport::Connection> client_connection_;
  std::optional<transport::Connection> server_connection_;

private:
  transport::Endpoint bind(std::vector<std::string> protocols, std::size_t send_buffer) {
    auto config = transport::testing::loopback_config(protocols);
    config.transport.stream_send_buffer = send_buffer;
    auto endpoint =
        transport::Endpoint::bind(io_.get_executor(), *transport::SecretKey::generate(), config);
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }
  static asio::awaitable<void> close_both(transport::Endpoint client, transport::Endpoint server) {
    co_await client.close();
    co_await server.close();
  }
};

TEST_F(PackedStreamTest, SmallFrameIsOneBlockAsItIs) {
  const base::Bytes body = base::to_bytes("ten bytes!");
  base::Bytes expected = {0x00, 0x00, 0x00, 0x0E};
  base::Bytes frame = frame_of(body);
  expected.insert(expected.end(), frame.begin(), frame.end());
  EXPECT_EQ(wire_bytes_of({body}, true), expected);
}

TEST_F(PackedStreamTest, PlainFormCarriesFramesUnchanged) {
  const base::Bytes small = base::to_bytes("ten bytes!");
  const base::Bytes large = sample_text(100 * 1024);
  EXPECT_EQ(wire_bytes_of({small, large}, false), concat(frame_of(small), frame_of(large)));
}

TEST_F(PackedStreamTest, LargeTextFrameIsTwoCompressedBlocksAtLevelOne) {
  const base::Bytes body = sample_text(100 * 1024);
  const base::Bytes frame = frame_of(body);
  std::vector<Block> blocks = parse_blocks(wire_bytes_of({body}, true));
  ASSERT_EQ(blocks.size(), 2u);
  // The first block holds the frame's length and 65532 body bytes, the second the rest.
  const std::vector<base::Bytes> chunks = {
      base::Bytes(frame.begin(), frame.begin() + BLOCK_DATA_MAX),
      base::Bytes(frame.begin() + BLOCK_DATA_MAX, frame.end())};
  ASSERT_EQ(chunks[1].size(), 36868u);
  const std::vector<base::Bytes> expected = zstd_flushed(LARGE_BLOCK_LEVEL, chunks);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(blocks[i].compressed) << "block " << i;
    EXPECT_EQ(blocks[i].payload, expected[i]) << "block " << i;
  }
}

TEST_F(PackedStreamTest, FramesComeBackAsTheyWereWritten) {
  base::Bytes jpeg = random_bytes(200000, 3);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  jpeg[2] = 0xFF;
  const std::vector<base::Bytes> bodies = {base::Bytes{},           sample_text(1),
                                           sample_text(59),         sample_text(60),
                                           sample_text(65531),      sample_text(65532),
                                           sample_text(65533),      random_bytes(65536 * 3),
                                           sample_text(3 << 20, 9), jpeg,
                                           sample_text(100, 4),     random_bytes(70000, 5),
                                           sample_text(100000, 9),  sample_text(300000, 9)};
  base::Bytes wire = wire_bytes_of(bodies, true);
  Received received = receive_packed(wire);
  EXPECT_EQ(received.frames, bodies);
  EXPECT_EQ(received.end.kind(), base::ErrorKind::UnexpectedEof);
  EXPECT_EQ(received.end.chain_text(), "stream i/o: early eof");
  // Most of it is text, which travels packed.
  std::size_t total = 0;
  for (const base::Bytes& body : bodies) {
    total += body.size();
  }
  EXPECT_LT(wire.size(), total * 3 / 4);
}

TEST_F(PackedStreamTest, StreamEndsOnlyBetweenBlocks) {
  const base::Bytes frame = frame_of(base::to_bytes("hello"));
  const base::Bytes block = block_bytes(static_cast<std::uint32_t>(frame.size()), frame);
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::size_t frames;
    std::string end;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"after a complete block", block, 1, "stream i/o: early eof", base::ErrorKind::UnexpectedEof},
      {"after 2 header bytes", concat(block, base::Bytes{0x00, 0x00}), 1,
       "stream i/o: unexpected end of file", base::ErrorKind::UnexpectedEof},
      {"inside a payload", base::Bytes(block.begin(), block.end() - 1), 0,
       "stream i/o: unexpected end of file", base::ErrorKind::UnexpectedEof},
      {"at an impossible size", concat(block, block_bytes(BLOCK_PAYLOAD_MAX + 1, {})), 1,
       "stream i/o: a block has an impossible size", base::ErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    Received received = receive_packed(c.bytes);
    EXPECT_EQ(received.frames.size(), c.frames) << c.name;
    EXPECT_EQ(received.end.chain_text(), c.end) << c.name;
    EXPECT_EQ(received.end.kind(), c.kind) << c.name;
  }
}

// Full blocks that go out without a compression attempt leave straight from the writer's
// buffer, several in one stream write; the stream carries exactly the blocks that sealing
// block after block makes, also when the stream takes a write only in part.
class PackedStreamSmallSendBufferTest : public PackedStreamTest {
protected:
  // Not a whole number of blocks, so that writes end inside blocks.
  PackedStreamSmallSendBufferTest() : PackedStreamTest(100000) {}
};

TEST_F(PackedStreamTest, FullBlocksLeaveAsSealingBlockByBlockMakesThem) {
  expect_blocks_as_sealed_one_by_one();
}

TEST_F(PackedStreamSmallSendBufferTest, BlocksTakenInPartLeaveWhole) {
  expect_blocks_as_sealed_one_by_one();
}

} // namespace
} // namespace quorvel::mesh
