#include "quorvel/mesh/agent_client/packed_stream.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class PackedCategory final : public base::KindedErrorCategory {
public:
  const char* name() const noexcept override { return "packed stream"; }

  std::string message(int value) const override {
    if (value >= static_cast<int>(PackedError::Compress)) {
      return ZSTD_getErrorString(
          static_cast<ZSTD_ErrorCode>(value - static_cast<int>(PackedError::Compress)));
    }
    switch (static_cast<PackedError>(value)) {
    case PackedError::ImpossibleSize:
      return std::string(BLOCK_IMPOSSIBLE_SIZE_TEXT);
    case PackedError::TooLarge:
      return std::string(BLOCK_TOO_LARGE_TEXT);
    case PackedError::CannotUnpack:
      return std::string(BLOCK_CANNOT_UNPACK_TEXT);
    case PackedError::UnexpectedEnd:
      return std::string(proto::UNEXPECTED_EOF_TEXT);
    case PackedError::WriteZero:
      return std::string(proto::WRITE_ZERO_TEXT);
    case PackedError::Compress:
      break;
    }
    return "packed stream error " + std::to_string(value);
  }

  base::ErrorKind kind_of(int value) const noexcept override {
    switch (static_cast<PackedError>(value)) {
    case PackedError::ImpossibleSize:
    case PackedError::TooLarge:
    case PackedError::CannotUnpack:
      return base::ErrorKind::InvalidData;
    case PackedError::UnexpectedEnd:
      return base::ErrorKind::UnexpectedEof;
    case PackedError::WriteZero:
      return base::ErrorKind::WriteZero;
    case PackedError::Compress:
      break;
    }
    return base::ErrorKind::Io;
  }
};

bool has_at(base::ByteView data, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
  return data.size() >= offset + bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Writes out everything `writer` holds: its output block, then each block made of the
// pending data, until nothing is left.
asio::awaitable<error_code> send_held(transport::SendStream& stream, BlockWriter& writer) {
  for (;;) {
    while (writer.has_output()) {
      const std::array<base::ByteView, 2> out = writer.output();
      const std::array<asio::const_buffer, 2> buffers = {
          asio::buffer(out[0].data(), out[0].size()), asio::buffer(out[1].data(), out[1].size())};
      auto [code, count] =
          co_await stream.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
      writer.written(count);
      if (code) {
        co_return code;
      }
      if (count == 0) {
        co_return make_error_code(PackedError::WriteZero);
      }
    }
    if (!writer.has_pending()) {
      co_return error_code{};
    }
    if (auto failed = writer.seal()) {
      co_return failed;
    }
  }
}

// Writes `blocks` full blocks of `data` behind their headers in one stream write; gives the
// data bytes taken: each block the stream took at least a byte of, its rest held by `writer`.
asio::awaitable<std::pair<error_code, std::size_t>> pass_blocks(transport::SendStream& stream,
                                                                BlockWriter& writer,
                                                                base::ByteView data,
                                                                std::size_t blocks) {
  constexpr std::size_t BLOCK_LEN = BLOCK_HEADER_LEN + BLOCK_DATA_MAX;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(2 * blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    buffers.push_back(asio::buffer(PASSED_BLOCK_HEADER));
    buffers.push_back(asio::buffer(data.data() + i * BLOCK_DATA_MAX, BLOCK_DATA_MAX));
  }
  auto [code, count] =
      co_await stream.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
  if (!code && count == 0) {
    co_return std::pair{make_error_code(PackedError::WriteZero), std::size_t{0}};
  }
  const std::size_t whole = count / BLOCK_LEN;
  const std::size_t rest = count % BLOCK_LEN;
  writer.passed(whole + (rest > 0 ? 1 : 0));
  std::size_t taken = whole * BLOCK_DATA_MAX;
  if (rest > 0) {
    writer.hold_rest_of_passed(data.subspan(taken, BLOCK_DATA_MAX), rest);
    taken += BLOCK_DATA_MAX;
  }
  co_return std::pair{code, taken};
}

} // namespace

const boost::system::error_category& packed_category() {
  static const PackedCategory category;
  return category;
}

error_code make_error_code(PackedError error) {
  return {static_cast<int>(error), packed_category()};
}

bool starts_with_known_format(base::ByteView data) {
  return has_at(data, 0, {0xFF, 0xD8, 0xFF}) ||                   // JPEG
         has_at(data, 0, {0x89, 0x50, 0x4E, 0x47}) ||             // PNG
         (has_at(data, 0, {0x52, 0x49, 0x46, 0x46}) &&            // RIFF
          has_at(data, 8, {0x57, 0x45, 0x42, 0x50})) ||           // WEBP
         has_at(data, 0, {0x1F, 0x8B}) ||                         // gzip
         has_at(data, 0, {0x28, 0xB5, 0x2F, 0xFD}) ||             // zstd
         has_at(data, 0, {0x50, 0x4B, 0x03, 0x04}) ||             // ZIP
         has_at(data, 0, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}) || // xz
         has_at(data, 0, {0x42, 0x5A, 0x68}) ||                   // bzip2
         has_at(data, 0, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}) || // 7-Zip
         has_at(data, 4, {0x66, 0x74, 0x79, 0x70}) ||             // ISO media
         has_at(data, 0, {0x77, 0x4F, 0x46, 0x32}) ||             // WOFF2
         has_at(data, 0, {0x4F, 0x67, 0x67, 0x53}) ||             // Ogg
         has_at(data, 0, {0x66, 0x4C, 0x61, 0x43});               // FLAC
}

struct BlockWriter::Compressor {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ~Compressor() { ZSTD_freeCCtx(context); }
};

BlockWriter::BlockWriter() {
  pending_.reserve(BLOCK_DATA_MAX);
  out_.reserve(BLOCK_HEADER_LEN + ZSTD_COMPRESSBOUND(BLOCK_DATA_MAX) + 64);
}

BlockWriter::~BlockWriter() = default;

std::size_t BlockWriter::append(base::ByteView data) {
  std::size_t count = std::min(data.size(), BLOCK_DATA_MAX - pending_.size());
  pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

std::array<base::ByteView, 2> BlockWriter::output() const {
  return {base::ByteView(out_).subspan(out_written_),
          base::ByteView(plain_).subspan(plain_written_)};
}

void BlockWriter::written(std::size_t count) {
  const std::size_t from_out = std::min(count, out_.size() - out_written_);
  out_written_ += from_out;
  assert(count - from_out <= plain_.size() - plain_written_ && "more written than the block holds");
  plain_written_ += count - from_out;
  if (out_written_ == out_.size() && plain_written_ == plain_.size()) {
    out_.clear();
    out_written_ = 0;
    plain_.clear();
    plain_written_ = 0;
  }
}

std::size_t BlockWriter::blocks_to_pass(std::size_t available) const {
  if (!pending_.empty()) {
    return 0;
  }
  return std::min<std::size_t>(available / BLOCK_DATA_MAX, skip_);
}

void BlockWriter::passed(std::size_t count) {
  assert(count <= skip_ && "more blocks passed than the pause holds");
  skip_ -= static_cast<unsigned>(count);
}

void BlockWriter::hold_rest_of_passed(base::ByteView data, std::size_t written) {
  assert(!has_output() && written > 0 && written < BLOCK_HEADER_LEN + data.size() &&
         "a rest needs an empty output and a block the stream took in part");
  out_.assign(PASSED_BLOCK_HEADER.begin(), PASSED_BLOCK_HEADER.end());
  out_written_ = std::min(written, BLOCK_HEADER_LEN);
  plain_.assign(data.begin(), data.end());
  plain_written_ = written - out_written_;
}

error_code BlockWriter::seal() {
  assert(!has_output() && has_pending() && "sealing needs pending data and a written block");
  const std::size_t n = pending_.size();
  const bool candidate = n >= COMPRESS_MIN && skip_ == 0;
  const bool known_format = candidate && starts_with_known_format(pending_);
  const bool compress = candidate && !known_format;
  std::size_t length = n;
  out_.resize(BLOCK_HEADER_LEN);
  if (compress) {
    if (!compressor_) {
      compressor_ = std::make_unique<Compressor>();
      const int level = n < LOW_LEVEL_BELOW ? SMALL_BLOCK_LEVEL : LARGE_BLOCK_LEVEL;
      ZSTD_CCtx_setParameter(compressor_->context, ZSTD_c_compressionLevel, level);
      ZSTD_CCtx_setParameter(compressor_->context, ZSTD_c_windowLog, WINDOW_LOG);
    }
    out_.resize(BLOCK_HEADER_LEN + ZSTD_compressBound(n));
    ZSTD_inBuffer input{pending_.data(), n, 0};
    ZSTD_outBuffer output{out_.data() + BLOCK_HEADER_LEN, out_.size() - BLOCK_HEADER_LEN, 0};
    for (;;) {
      const std::size_t left =
          ZSTD_compressStream2(compressor_->context, &output, &input, ZSTD_e_flush);
      if (ZSTD_isError(left)) {
        pending_.clear();
        out_.clear();
        return {static_cast<int>(PackedError::Compress) + static_cast<int>(ZSTD_getErrorCode(left)),
                packed_category()};
      }
      if (left == 0) {
        break;
      }
      if (output.pos == output.size) {
        // The flush has more to give than the bound left room for; make room and go on.
        out_.resize(out_.size() + left);
        output.dst = out_.data() + BLOCK_HEADER_LEN;
        output.size = out_.size() - BLOCK_HEADER_LEN;
      }
    }
    length = output.pos;
    out_.resize(BLOCK_HEADER_LEN + length);
    if (length > n - n / GAIN_DIVISOR) {
      backoff_ = std::min(std::max(BACKOFF_FIRST, 2 * backoff_), BACKOFF_MAX);
      skip_ = backoff_;
    } else {
      backoff_ = 0;
    }
  } else {
    if (known_format) {
      backoff_ = KNOWN_FORMAT_PAUSE;
      skip_ = KNOWN_FORMAT_PAUSE;
    } else if (n >= COMPRESS_MIN && skip_ > 0) {
      --skip_;
    }
    // The data goes out as it is, from its own buffer; the pending buffer takes the old one.
    std::swap(plain_, pending_);
  }
  const auto header = static_cast<std::uint32_t>(length) | (compress ? COMPRESSED_BIT : 0);
  out_[0] = static_cast<std::uint8_t>(header >> 24);
  out_[1] = static_cast<std::uint8_t>(header >> 16);
  out_[2] = static_cast<std::uint8_t>(header >> 8);
  out_[3] = static_cast<std::uint8_t>(header);
  pending_.clear();
  return {};
}

struct BlockReader::Decompressor {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ~Decompressor() { ZSTD_freeDCtx(context); }
};

BlockReader::BlockReader() = default;
BlockReader::~BlockReader() = default;

std::span<std::uint8_t> BlockReader::next_input() {
  if (!data_.empty() || failure_) {
    return {};
  }
  if (filled_ < BLOCK_HEADER_LEN) {
    return std::span<std::uint8_t>(header_).subspan(filled_);
  }
  return std::span<std::uint8_t>(payload_).subspan(filled_ - BLOCK_HEADER_LEN);
}

error_code BlockReader::commit(std::size_t count) {
  if (failure_) {
    return failure_;
  }
  assert(count <= next_input().size() && "more committed than the reader asked for");
  filled_ += count;
  if (filled_ == BLOCK_HEADER_LEN && count > 0) {
    const std::uint32_t header = (std::uint32_t{header_[0]} << 24) |
                                 (std::uint32_t{header_[1]} << 16) |
                                 (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    compressed_ = (header & COMPRESSED_BIT) != 0;
    length_ = header & ~COMPRESSED_BIT;
    if (length_ == 0 || length_ > BLOCK_PAYLOAD_MAX) {
      failure_ = make_error_code(PackedError::ImpossibleSize);
      return failure_;
    }
    payload_.resize(length_);
    return {};
  }
  if (filled_ > BLOCK_HEADER_LEN && filled_ == BLOCK_HEADER_LEN + length_) {
    filled_ = 0;
    failure_ = on_payload();
    return failure_;
  }
  return {};
}

error_code BlockReader::on_payload() {
  if (!compressed_) {
    data_ = payload_;
    return {};
  }
  if (!decompressor_) {
    decompressor_ = std::make_unique<Decompressor>();
    ZSTD_DCtx_setParameter(decompressor_->context, ZSTD_d_windowLogMax, WINDOW_LOG);
    // One byte more than a block may hold, so that a block that holds more shows it.
    decoded_.resize(BLOCK_DATA_MAX + 1);
  }
  ZSTD_inBuffer input{payload_.data(), payload_.size(), 0};
  ZSTD_outBuffer output{decoded_.data(), decoded_.size(), 0};
  for (;;) {
    const std::size_t consumed = input.pos;
    const std::size_t produced = output.pos;
    const std::size_t result = ZSTD_decompressStream(decompressor_->context, &output, &input);
    if (ZSTD_isError(result)) {
      return make_error_code(PackedError::CannotUnpack);
    }
    if (output.pos > BLOCK_DATA_MAX) {
      return make_error_code(PackedError::TooLarge);
    }
    if (input.pos == consumed && output.pos == produced) {
      break;
    }
  }
  if (input.pos < input.size) {
    return make_error_code(PackedError::CannotUnpack);
  }
  data_ = base::ByteView(decoded_).first(output.pos);
  return {};
}

error_code BlockReader::feed(base::ByteView input, std::size_t& used) {
  used = 0;
  while (used < input.size()) {
    std::span<std::uint8_t> into = next_input();
    if (into.empty()) {
      return failure_;
    }
    const std::size_t count = std::min(into.size(), input.size() - used);
    std::memcpy(into.data(), input.data() + used, count);
    used += count;
    if (auto failed = commit(count)) {
      return failed;
    }
  }
  return {};
}

std::size_t BlockReader::plain_payload_left() const {
  if (failure_ || compressed_ || filled_ < BLOCK_HEADER_LEN) {
    return 0;
  }
  return BLOCK_HEADER_LEN + length_ - filled_;
}

void BlockReader::passed_through(std::size_t count) {
  assert(count <= plain_payload_left() && "more passed through than the payload holds");
  filled_ += count;
  if (filled_ == BLOCK_HEADER_LEN + length_) {
    filled_ = 0;
  }
}

base::ByteView BlockReader::data() const {
  return data_;
}

void BlockReader::take(std::size_t count) {
  assert(count <= data_.size() && "more taken than the reader holds");
  data_ = data_.subspan(count);
}

namespace detail {

std::array<asio::mutable_buffer, 2> passing_buffers(BlockReader& reader,
                                                    asio::mutable_buffer into) {
  const std::size_t left = reader.plain_payload_left();
  const std::size_t direct = std::min(into.size(), left);
  const std::span<std::uint8_t> header = reader.next_header();
  return {asio::buffer(into.data(), direct),
          direct == left ? asio::buffer(header.data(), header.size()) : asio::mutable_buffer()};
}

std::pair<error_code, std::size_t> passing_read_done(BlockReader& reader, std::size_t direct,
                                                     error_code code, std::size_t count) {
  const std::size_t passed = std::min(count, direct);
  reader.passed_through(passed);
  if (count > passed) {
    // The reader keeps a failure for the next read.
    (void)reader.commit(count - passed);
  }
  if (passed > 0) {
    return {error_code{}, passed};
  }
  return {code == asio::error::eof || !code ? make_error_code(PackedError::UnexpectedEnd) : code,
          std::size_t{0}};
}

} // namespace detail

PackedSend PackedSend::plain(transport::SendStream stream) {
  return PackedSend(std::move(stream), nullptr);
}

PackedSend PackedSend::packed(transport::SendStream stream) {
  return PackedSend(std::move(stream), std::make_unique<BlockWriter>());
}

asio::awaitable<std::pair<error_code, std::size_t>>
PackedSend::write_some_held_first(transport::SendStream stream, BlockWriter* writer,
                                  base::ByteView data) {
  if (auto failed = co_await send_held(stream, *writer)) {
    co_return std::pair{failed, std::size_t{0}};
  }
  if (const std::size_t blocks = writer->blocks_to_pass(data.size()); blocks > 0) {
    co_return co_await pass_blocks(stream, *writer, data, blocks);
  }
  co_return std::pair{error_code{}, writer->append(data)};
}

asio::awaitable<base::Result<void>> PackedSend::end_message() {
  if (!writer_) {
    co_return base::ok();
  }
  if (auto failed = co_await send_held(stream_, *writer_)) {
    co_return base::error_from_code(failed);
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> PackedSend::finish() {
  if (auto sent = co_await end_message(); !sent) {
    co_return sent;
  }
  co_return co_await stream_.finish();
}

PackedRecv PackedRecv::plain(transport::RecvStream stream) {
  return PackedRecv(std::move(stream), nullptr);
}

PackedRecv PackedRecv::packed(transport::RecvStream stream) {
  return PackedRecv(std::move(stream), std::make_unique<BlockReader>());
}

std::size_t PackedRecv::copy_out(BlockReader& reader, asio::mutable_buffer buffer) {
  const std::size_t count = std::min(buffer.size(), reader.data().size());
  if (count == 0) {
    // An empty buffer may have no address, which memcpy must never be given.
    return 0;
  }
  std::memcpy(buffer.data(), reader.data().data(), count);
  reader.take(count);
  return count;
}

asio::awaitable<std::pair<error_code, std::size_t>>
PackedRecv::read_block(transport::RecvStream stream, BlockReader* reader,
                       asio::mutable_buffer into) {
  for (;;) {
    if (auto failed = reader->failure()) {
      co_return std::pair{failed, std::size_t{0}};
    }
    if (reader->plain_payload_left() > 0) {
      // Data sent as it is goes straight into the caller's buffer.
      const auto passing = detail::passing_buffers(*reader, into);
      auto [code, count] =
          co_await stream.async_read_some(passing, asio::as_tuple(asio::use_awaitable));
      co_return detail::passing_read_done(*reader, passing[0].size(), code, count);
    }
    std::span<std::uint8_t> input = reader->next_input();
    auto [code, count] = co_await stream.async_read_some(asio::buffer(input.data(), input.size()),
                                                         asio::as_tuple(asio::use_awaitable));
    if (count > 0) {
      if (auto failed = reader->commit(count)) {
        co_return std::pair{failed, std::size_t{0}};
      }
    }
    if (!reader->data().empty()) {
      co_return std::pair{error_code{}, copy_out(*reader, into)};
    }
    if (code == asio::error::eof || (!code && count == 0)) {
      // The end of the stream is normal only between blocks.
      co_return std::pair{reader->is_between_blocks() ? error_code(asio::error::eof)
                                                      : make_error_code(PackedError::UnexpectedEnd),
                          std::size_t{0}};
    }
    if (code) {
      co_return std::pair{code, std::size_t{0}};
    }
  }
}

asio::awaitable<base::Result<void>> write_packed(PackedSend& send, base::ByteView bytes) {
  co_return co_await proto::detail::write_all(send, bytes);
}

asio::awaitable<base::Result<void>> read_packed_block(PackedRecv& recv,
                                                      std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto [code, count] =
        co_await recv.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                      asio::as_tuple(asio::use_awaitable));
    filled += count;
    if (filled == buffer.size() || code == asio::error::interrupted) {
      continue;
    }
    if (code == asio::error::eof || (!code && count == 0)) {
      co_return base::Error(std::string(proto::EARLY_EOF_TEXT), base::ErrorKind::UnexpectedEof);
    }
    if (code) {
      co_return base::error_from_code(code);
    }
  }
  co_return base::ok();
}

} // namespace quorvel::mesh
