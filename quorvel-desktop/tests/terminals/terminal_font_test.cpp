/*
 * Checks how the terminal text size is read, stepped, written as TOML and saved in the background.
 * Reading and stepping treat a size out of range differently: a bad value in the file gives the
 * default of 13.5, while a step is held at the nearest limit. The writer tests hand it an
 * executor, first one that is run by hand to count the tasks, then a pool of four threads to let
 * them compete.
 */
#include "quorvel/desktop/terminals/terminal_font.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quorvel::desktop {
namespace {

using base::testing::read_text;
using base::testing::write_text;

TEST(TerminalFontFile, ASizeFrom8To28IsKeptAndAnythingElseGivesTheDefault) {
  const base::testing::TempFolder folder;
  EXPECT_EQ(read_terminal_font_size(folder.path()), 13.5f) << "no file";
  // Both limits are included, and a whole number counts as a size. A value just outside, such as
  // 7.99, is not pulled to 8. Text that is not valid TOML as a whole, by a repeated key, an open
  // bracket or bytes that are not UTF-8 even in a comment, loses an otherwise good size.
  const std::pair<std::string, float> cases[] = {
      {"font_size = 14.5\n", 14.5f},
      {"font_size = 9\n", 9.0f},
      {"font_size = 8\n", 8.0f},
      {"font_size = 28.0\n", 28.0f},
      {"theme = \"dark\"\nfont_size = 20.0\n", 20.0f},
      {"font_size = 30\n", 13.5f},
      {"font_size = 7.99\n", 13.5f},
      {"font_size = -12.0\n", 13.5f},
      {"font_size = nan\n", 13.5f},
      {"font_size = inf\n", 13.5f},
      {"font_size = \"14\"\n", 13.5f},
      {"font_size = 14.0\nfont_size = 15.0\n", 13.5f},
      {"", 13.5f},
      {"theme = \"dark\"\n", 13.5f},
      {"font_size = [", 13.5f},
      {"font_size = 14.0 # \xff\xfe\n", 13.5f},
  };
  for (const auto& [text, size] : cases) {
    write_text(folder.path() / "terminals.toml", text);
    EXPECT_EQ(read_terminal_font_size(folder.path()), size) << text;
  }
}

TEST(TerminalFontFile, StepsAreHeldTo8And28AndZeroGoesBackToTheDefault) {
  // 27.5 + 1 = 28.5 is cut to 28. A step of 0 is not "no change" but the way back to 13.5.
  EXPECT_EQ(stepped_terminal_font_size(27.5f, 1), 28.0f);
  EXPECT_EQ(stepped_terminal_font_size(28.0f, 1), 28.0f);
  EXPECT_EQ(stepped_terminal_font_size(20.0f, 0), 13.5f);
  float size = 13.5f;
  for (int i = 0; i < 6; ++i) {
    size = stepped_terminal_font_size(size, -1);
  }
  EXPECT_EQ(size, 8.0f) << "13.5, 12.5, ... 8.5, then held at 8";
}

TEST(TerminalFontFile, TheTextIsOneLineWithATomlFloat) {
  EXPECT_EQ(serialize_terminal_settings(14.5f).value(), "font_size = 14.5\n");
  EXPECT_EQ(serialize_terminal_settings(28.0f).value(), "font_size = 28.0\n");
  EXPECT_EQ(serialize_terminal_settings(8.0f).value(), "font_size = 8.0\n");
  // TOML could hold a nan, but the reader would refuse it, so no text is made for one.
  EXPECT_FALSE(serialize_terminal_settings(std::nanf("")));
  // What is written reads back as the same size.
  const base::testing::TempFolder folder;
  for (float size : {8.0f, 13.5f, 14.5f, 21.0f, 28.0f}) {
    write_text(folder.path() / "terminals.toml", serialize_terminal_settings(size).value());
    EXPECT_EQ(read_terminal_font_size(folder.path()), size);
  }
}

TEST(TerminalFontWriter, SizesAskedForBeforeTheWriteRunsLeaveOnlyTheNewestWrittenOnce) {
  const base::testing::TempFolder folder;
  boost::asio::io_context runtime;
  TerminalFontWriter writer;
  writer.write(runtime.get_executor(), folder.path(), 9.0f);
  writer.write(runtime.get_executor(), folder.path(), 10.0f);
  writer.write(runtime.get_executor(), folder.path(), 11.0f);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "terminals.toml"))
      << "never written on the asking thread";
  // run() returns the number of handlers it ran, and nothing runs before it, so the three requests
  // have surely met in the writer by then.
  EXPECT_EQ(runtime.run(), 1u) << "one write task for the three sizes";
  EXPECT_EQ(read_text(folder.path() / "terminals.toml"), "font_size = 11.0\n");

  writer.write(runtime.get_executor(), folder.path(), 11.0f);
  // An io_context that ran out of work is stopped, and run() would return 0 at once without a
  // restart.
  runtime.restart();
  EXPECT_EQ(runtime.run(), 1u) << "the same size is written again";
  EXPECT_EQ(read_text(folder.path() / "terminals.toml"), "font_size = 11.0\n");
}

TEST(TerminalFontWriter, ManyStepsOnManyThreadsEndWithTheLastSizeWhole) {
  const base::testing::TempFolder folder;
  boost::asio::thread_pool runtime(4);
  TerminalFontWriter writer;
  float size = 13.5f;
  for (int i = 0; i < 400; ++i) {
    // Two steps up for one down: the size climbs to 28 and then moves between 27 and 28. The last
    // step, i = 399, goes down to 27, so an older 28 written late would show.
    size = stepped_terminal_font_size(size, i % 3 == 0 ? -1 : 1);
    writer.write(runtime.get_executor(), folder.path(), size);
  }
  // Waits for all the queued writes; the file must not be read before.
  runtime.join();
  EXPECT_EQ(read_text(folder.path() / "terminals.toml"), serialize_terminal_settings(size).value());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "terminals.toml.tmp"));
}

} // namespace
} // namespace quorvel::desktop
