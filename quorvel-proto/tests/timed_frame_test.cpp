#include "quorvel/proto/timed_frame.h"

#include "scripted_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

namespace quorvel::proto {
namespace {
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testing::hex;
using testing::run_to_end;
using testing::ScriptedStream;

// A manual clock that counts the waits started on it: each one is a timer the writer set.
class CountingClock final : public base::Clock {
public:
  time_point now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
  asio::awaitable<base::Result<void>> wait_until(time_point deadline) override {
    ++waits;
    return inner_.wait_until(deadline);
  }

  std::size_t waits = 0;

private:
  base::ManualClock inner_;
};

// What the stream's write that never waits does: take up to `room` bytes, or fail.
struct NowStep {
  std::size_t room = 0;
  boost::system::error_code code;
};

// A scripted stream with a write that never waits, taking what its script gives it room for.
class NowWritingStream : public ScriptedStream {
public:
  NowWritingStream(executor_type executor, NowStep step)
      : ScriptedStream(std::move(executor)), step_(step) {}

  template <class Buffers, class Token>
  auto async_write_now(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::size_t count = 0;
          if (!step_.code) {
            base::Bytes taken(std::min(asio::buffer_size(buffers), step_.room));
            asio::buffer_copy(asio::buffer(taken), buffers);
            count = taken.size();
            taken_now.push_back(std::move(taken));
          }
          auto executor = asio::get_associated_executor(handler, get_executor());
          asio::post(executor, [handler = std::move(handler), code = step_.code, count]() mutable {
            std::move(handler)(code, count);
          });
        },
        token, buffers);
  }

  // What each write that never waits took, in call order.
  std::vector<base::Bytes> taken_now;

private:
  NowStep step_;
};

static_assert(NowWriteStream<NowWritingStream>);
static_assert(!NowWriteStream<ScriptedStream>);

// The frame goes first to the write that never waits; what it leaves is written against the
// limit, and only then is a timer set.
TEST(WriteFrameWithin, OffersTheWholeFrameAtOnceAndTimesOnlyWhatWasLeft) {
  const base::Bytes body = hex("61 62 63 64 65");
  const base::Bytes frame = hex("00 00 00 05 61 62 63 64 65");
  const boost::system::error_code reset = asio::error::connection_reset;
  const struct {
    const char* name;
    NowStep first;
    std::vector<base::Bytes> taken_now;
    std::vector<base::Bytes> written_after;
    std::size_t timers;
    bool fails;
  } cases[] = {
      {"the stream takes the whole frame", {64}, {frame}, {}, 0, false},
      {"the stream takes part of the header",
       {2},
       {hex("00 00")},
       {hex("00 05 61 62 63 64 65")},
       1,
       false},
      {"the stream takes the header and part of the body",
       {6},
       {hex("00 00 00 05 61 62")},
       {hex("63 64 65")},
       1,
       false},
      {"the stream is full", {0}, {base::Bytes{}}, {frame}, 1, false},
      {"the stream failed", {0, reset}, {}, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CountingClock clock;
    NowWritingStream stream(io.get_executor(), c.first);
    base::Result<void> written =
        run_to_end(io, write_frame_within(clock, 30s, stream, body, "too late"));
    EXPECT_THAT(stream.taken_now, ElementsAreArray(c.taken_now));
    EXPECT_THAT(stream.writes(), ElementsAreArray(c.written_after));
    EXPECT_EQ(clock.waits, c.timers);
    if (c.fails) {
      ASSERT_FALSE(written);
      const FrameError* reason = written.error().reason<FrameError>();
      ASSERT_NE(reason, nullptr) << written.error().chain_text();
      EXPECT_NE(reason->get_if<FrameError::Io>(), nullptr) << written.error().chain_text();
    } else {
      ASSERT_TRUE(written) << written.error().chain_text();
    }
  }
}

// A message framed in one buffer: the header, then the body as `encode` makes it; one that
// does not encode fails as it does.
TEST(EncodeFrame, PutsTheHeaderBeforeTheEncodedBody) {
  const base::Result<base::Bytes> frame = encode_frame(std::string("abc"));
  ASSERT_TRUE(frame) << frame.error().chain_text();
  EXPECT_EQ(*frame, hex("00 00 00 04 03 61 62 63"));
  EXPECT_FALSE(encode_frame(std::string("\xff")));
}

// A frame that others wrote the start of: what is left of it, and only that, goes first to the
// write that never waits and then against the limit.
TEST(WriteFrameRestWithin, WritesOnlyWhatIsLeftAfterTheBytesWrittenAlready) {
  const base::Bytes frame = hex("00 00 00 05 61 62 63 64 65");
  const struct {
    const char* name;
    std::size_t written;
    std::vector<base::Bytes> taken_now;
    std::vector<base::Bytes> written_after;
    std::size_t timers;
  } cases[] = {
      {"nothing written", 0, {hex("00 00")}, {hex("00 05 61 62 63 64 65")}, 1},
      {"inside the header", 3, {hex("05 61")}, {hex("62 63 64 65")}, 1},
      {"the header written", 4, {hex("61 62")}, {hex("63 64 65")}, 1},
      {"two bytes left", 7, {hex("64 65")}, {}, 0},
      {"all written", 9, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CountingClock clock;
    NowWritingStream stream(io.get_executor(), NowStep{2});
    base::Result<void> written =
        run_to_end(io, write_frame_rest_within(clock, 30s, stream, frame, c.written, "too late"));
    ASSERT_TRUE(written) << written.error().chain_text();
    EXPECT_THAT(stream.taken_now, ElementsAreArray(c.taken_now));
    EXPECT_THAT(stream.writes(), ElementsAreArray(c.written_after));
    EXPECT_EQ(clock.waits, c.timers);
  }
}

TEST(WriteFrameWithin, ABodyOverTheLimitIsRefusedBeforeAnyWrite) {
  asio::io_context io;
  CountingClock clock;
  NowWritingStream stream(io.get_executor(), {64});
  const base::Bytes body(MAX_FRAME_LEN + 1);
  base::Result<void> written =
      run_to_end(io, write_frame_within(clock, 30s, stream, body, "too late"));
  ASSERT_FALSE(written);
  const FrameError* reason = written.error().reason<FrameError>();
  ASSERT_NE(reason, nullptr) << written.error().chain_text();
  EXPECT_EQ(*reason, FrameError(FrameError::TooLarge{MAX_FRAME_LEN + 1}));
  EXPECT_TRUE(stream.taken_now.empty());
  EXPECT_TRUE(stream.writes().empty());
}

// A stream of which the first `arrived` bytes of `input` came already. A read that never
// waits takes from those, then reports nothing, or the end once all of `input` came; a read
// that waits takes the rest, then the end.
class ArrivingStream {
public:
  using executor_type = asio::any_io_executor;

  ArrivingStream(executor_type executor, base::Bytes input, std::size_t arrived)
      : executor_(std::move(executor)), input_(std::move(input)), arrived_(arrived) {}

  executor_type get_executor() { return executor_; }

  template <class Buffers, class Token> auto async_read_now(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (position_ == input_.size()) {
            complete(std::move(handler), asio::error::eof, 0);
            return;
          }
          complete(std::move(handler), {}, take(buffers, arrived_));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          ++waiting_reads;
          if (position_ == input_.size()) {
            complete(std::move(handler), asio::error::eof, 0);
            return;
          }
          complete(std::move(handler), {}, take(buffers, input_.size()));
        },
        token, buffers);
  }

  std::size_t waiting_reads = 0;

private:
  template <class Buffers> std::size_t take(const Buffers& buffers, std::size_t until) {
    const std::size_t count =
        std::min(asio::buffer_size(buffers), until - std::min(until, position_));
    asio::buffer_copy(buffers, asio::buffer(input_.data() + position_, count));
    position_ += count;
    return count;
  }

  template <class Handler>
  void complete(Handler handler, boost::system::error_code code, std::size_t count) {
    auto executor = asio::get_associated_executor(handler, executor_);
    asio::post(executor, [handler = std::move(handler), code, count]() mutable {
      std::move(handler)(code, count);
    });
  }

  executor_type executor_;
  base::Bytes input_;
  std::size_t arrived_;
  std::size_t position_ = 0;
};

static_assert(NowReadStream<ArrivingStream>);
static_assert(!NowReadStream<ScriptedStream>);

// What came is taken without a timer; only a frame still under way is read against the limit.
// Either way the outcome is what `read_frame` gives for the same bytes.
TEST(ReadFrameWithin, TakesWhatCameAtOnceAndTimesOnlyWhatIsStillToCome) {
  const struct {
    const char* name;
    const char* input;
    std::size_t arrived;
    std::size_t timers;
  } cases[] = {
      {"the whole frame came", "00 00 00 03 61 62 63", 7, 0},
      {"an empty frame came", "00 00 00 00", 4, 0},
      {"nothing came yet", "00 00 00 03 61 62 63", 0, 1},
      {"part of the header came", "00 00 00 03 61 62 63", 2, 1},
      {"the header and part of the body came", "00 00 00 03 61 62 63", 5, 1},
      {"the stream ended inside the header", "00 00", 2, 0},
      {"the stream ended inside the body", "00 00 00 03 61", 5, 0},
      {"the stream ended inside the header, not all of it here yet", "00 00", 1, 1},
      {"a length over the limit", "00 00 00 11 61", 5, 0},
  };
  constexpr std::size_t LIMIT = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream plain(io.get_executor(), hex(c.input));
    const base::Result<base::Bytes> want = run_to_end(io, read_frame(plain, LIMIT));
    CountingClock clock;
    ArrivingStream stream(io.get_executor(), hex(c.input), c.arrived);
    const base::Result<base::Bytes> got =
        run_to_end(io, read_frame_within(clock, 30s, stream, LIMIT, "too late"));
    EXPECT_EQ(clock.waits, c.timers);
    EXPECT_EQ(stream.waiting_reads > 0, c.timers > 0);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().chain_text(), want.error().chain_text());
      const FrameError* reason = got.error().reason<FrameError>();
      const FrameError* wanted = want.error().reason<FrameError>();
      ASSERT_TRUE(reason != nullptr && wanted != nullptr) << got.error().chain_text();
      EXPECT_EQ(*reason, *wanted);
    }
  }
}

} // namespace
} // namespace quorvel::proto
