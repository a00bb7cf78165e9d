/*
 * Sends a short text through a pipe and reads it back to its end, then writes to a pipe whose read
 * end is closed and expects an error result.
 */
#include "quorvel/sys/pipe_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace quorvel::sys {
namespace {

TEST(PipeInput, ReachesTheReaderWholeAndAGoneReaderIsAFailureNotASignal) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileDescriptor reader(ends[0]);
  ASSERT_TRUE(give_pipe_input(FileDescriptor(ends[1]), "qvj-secret"));
  char read_back[32] = {};
  EXPECT_EQ(::read(reader.get(), read_back, sizeof(read_back)), 10);
  EXPECT_EQ(std::string(read_back), "qvj-secret");
  EXPECT_EQ(::read(reader.get(), read_back, sizeof(read_back)), 0) << "the pipe was closed";

  // A program that ended without reading: this process lives on to see the failure.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  // Writing without a reader raises SIGPIPE, whose default action ends the process, so getting
  // past this call is part of the test.
  const base::Result<void> given = give_pipe_input(FileDescriptor(ends[1]), "qvj-secret");
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().message(), "giving the program its input");
}

} // namespace
} // namespace quorvel::sys
