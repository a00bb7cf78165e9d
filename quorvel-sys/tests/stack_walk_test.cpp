#include "quorvel/sys/stack_walk.h"
#include "quorvel/sys/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quorvel::sys {

// Outside any unnamed namespace, so that its name reads as written.
[[gnu::noinline]] std::vector<StackFrame> walk_from_named_function_for_test() {
  std::vector<StackFrame> frames = walk_stack(64);
  asm volatile(""); // not a tail call: this frame stays on the stack
  return frames;
}

namespace {

TEST(StackWalk, NamesTheFunctionsOfTheProgramWithTheirStart) {
  const std::vector<StackFrame> frames = walk_from_named_function_for_test();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(frames[0].name.find("quorvel::sys::walk_stack"), std::string::npos);
  bool found = false;
  for (const StackFrame& frame : frames) {
    if (frame.name.starts_with("quorvel::sys::walk_from_named_function_for_test")) {
      found = true;
      ASSERT_TRUE(frame.function_start);
      EXPECT_GE(frame.address, *frame.function_start);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_LE(walk_stack(3).size(), 3u);
}

TEST(ThreadName, MainIsMainAndANamedThreadKeepsItsName) {
  // gtest runs the tests on the main thread.
  EXPECT_EQ(current_thread_name(), "main");
  std::string named;
  std::string unnamed;
  std::thread([&] {
    unnamed = current_thread_name();
    name_current_thread("worker-2");
    named = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "worker-2");
}

} // namespace
} // namespace quorvel::sys
