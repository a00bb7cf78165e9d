#pragma once
// The log of the test's own process, read while the test runs: the events that a filter lets
// through, as the lines the program writes to standard error.

#include "quorvel/base/testing/temp_folder.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport::testing {

// Installs `filter` and sends standard error to a file until it goes away; then standard error
// and the default filter are back. Lines that any thread writes meanwhile are all kept, however
// often they are read. One capture at a time in a process. The tests' logging is set up first
// (`init_test_logging`), so that it cannot put its filter in place of the capture's later.
class CapturedLog {
public:
  explicit CapturedLog(std::string_view filter);
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog();

  // The lines logged so far that hold `text`, in the order they were written.
  std::vector<std::string> lines_with(std::string_view text) const;

private:
  base::testing::TempFolder folder_;
  int saved_stderr_ = -1;
};

} // namespace quorvel::transport::testing
