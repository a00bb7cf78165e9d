#include "quorvel/sys/pseudo_terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::sys {
namespace {

using namespace std::chrono_literals;

constexpr auto QUIET_WAIT = 300ms;

// What a reader handed over, and whether its thread still holds the callback.
struct Collected {
  std::mutex mu;
  std::string output;
  std::size_t calls = 0;
};

// Starts `script` on a pseudo-terminal with output processing off and reads it with a reader
// whose callback keeps at most `calls_wanted` pieces (then answers false), taking
// `per_piece` over each.
struct ReadProgram {
  explicit ReadProgram(const std::string& script, std::size_t calls_wanted = SIZE_MAX,
                       std::chrono::milliseconds per_piece = 0ms) {
    auto started = start_on_pseudo_terminal({.program = "/bin/sh",
                                             .arguments = {"-c", "stty -opost; " + script},
                                             .term = "dumb",
                                             .cols = 80,
                                             .rows = 24});
    EXPECT_TRUE(started) << started.error().chain_text();
    child.emplace(std::move(*started));
    auto held = std::make_shared<int>(0);
    callback_held = held;
    auto reader_started = TerminalReader::start(
        child->terminal.get(),
        {.thread_name = "test-pty-read",
         .buffer_size = 4096,
         .gather_wait = 1ms,
         .quiet_wait = QUIET_WAIT},
        [collected = collected, held, calls_wanted, per_piece](base::ByteView bytes) {
          // A slow taker, like a session waiting for its stream to make room.
          std::this_thread::sleep_for(per_piece);
          std::lock_guard lock(collected->mu);
          collected->output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return ++collected->calls < calls_wanted;
        },
        [held] {});
    EXPECT_TRUE(reader_started) << reader_started.error().chain_text();
    reader.emplace(std::move(*reader_started));
  }

  // Whether the reader's thread let its callback go within a generous bound (a hung thread
  // fails the test instead of holding it).
  bool reader_ended() const {
    for (auto waited = 0ms; waited < 30s; waited += 5ms) {
      if (callback_held.expired()) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string output() {
    std::lock_guard lock(collected->mu);
    return collected->output;
  }

  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::weak_ptr<int> callback_held;
  std::optional<TerminalChild> child;
  std::optional<TerminalReader> reader;
};

TEST(TerminalReaderTest, HandsOverEveryByteInOrderAndEndsWithTheProgram) {
  std::string expected;
  for (int i = 1; i <= 60000; ++i) {
    expected += std::to_string(i) + "\n";
  }
  ReadProgram read("seq 1 60000");
  // The reader has a copy of its own: the agent's side may go while it reads.
  read.child->terminal = FileDescriptor(-1);
  ASSERT_TRUE(read.child->process.reap_blocking());
  ASSERT_TRUE(read.reader_ended());
  EXPECT_EQ(read.output(), expected);
}

TEST(TerminalReaderTest, AfterTheProgramEndedASlowTakerStillGetsEveryByte) {
  std::string expected;
  for (int i = 1; i <= 3000; ++i) {
    expected += std::to_string(i) + "\n";
  }
  // Each piece keeps the thread away from the terminal for longer than the quiet wait.
  ReadProgram read("seq 1 3000", SIZE_MAX, QUIET_WAIT + 100ms);
  ASSERT_TRUE(read.child->process.reap_blocking());
  read.reader->program_ended();
  ASSERT_TRUE(read.reader_ended());
  EXPECT_EQ(read.output(), expected);
}

TEST(TerminalReaderTest, EndsWhenStoppedSilentAfterTheEndOrWhenTheCallbackSaysSo) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t calls_wanted;
    // What the test does to the reader once it runs.
    void (*act)(TerminalReader&);
  };
  const Case cases[] = {
      // What the program left behind may keep the terminal open for good.
      {"silent once told that the program ended", "echo ready; exec sleep 30", SIZE_MAX,
       [](TerminalReader& reader) {
         reader.program_ended();
       }},
      {"stopped while the program waits", "echo ready; exec sleep 30", SIZE_MAX,
       [](TerminalReader& reader) {
         reader.stop();
       }},
      {"the callback answers false", "exec yes", 1,
       [](TerminalReader&) {
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadProgram read(c.script, c.calls_wanted);
    c.act(*read.reader);
    EXPECT_TRUE(read.reader_ended());
    EXPECT_FALSE(read.child->process.try_reap()) << "the program ended first";
    if (c.calls_wanted != SIZE_MAX) {
      std::lock_guard lock(read.collected->mu);
      EXPECT_EQ(read.collected->calls, c.calls_wanted);
    }
    read.child->process.kill_group();
    EXPECT_TRUE(read.child->process.reap_blocking());
  }
}

} // namespace
} // namespace quorvel::sys
