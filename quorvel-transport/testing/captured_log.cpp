/*
 * Points the process's stderr descriptor at a file while the object lives, so that log lines can
 * be read back and searched. Descriptor and log filter are process-wide: output of other threads
 * and libraries lands in the file too.
 */
#include "quorvel/transport/testing/captured_log.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvel::transport::testing {
namespace {

constexpr const char* LOG_FILE = "stderr.log";

} // namespace

CapturedLog::CapturedLog(std::string_view filter) {
  init_test_logging();
  const std::string path = (folder_.path() / LOG_FILE).string();
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) {
    throw std::runtime_error("cannot open " + path);
  }
  // Text still buffered belongs to the old stderr, so it goes out before the descriptor is
  // swapped.
  std::fflush(stderr);
  saved_stderr_ = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  base::log::set_filter(base::log::Filter::parse(filter).value());
}

CapturedLog::~CapturedLog() {
  // This sets the default filter, whichever one was in force before the capture.
  base::log::set_filter(base::log::Filter());
  // Flushed while the descriptor still leads to the file, so late output does not spill into the
  // restored stderr.
  std::fflush(stderr);
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
}

std::vector<std::string> CapturedLog::lines_with(std::string_view text) const {
  std::fflush(stderr);
  std::ifstream file(folder_.path() / LOG_FILE, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> found;
  // A line still being written has no line end yet: it counts once it is whole.
  std::size_t start = 0;
  for (std::size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    const std::string_view line(log.data() + start, end - start);
    if (line.find(text) != std::string_view::npos) {
      found.emplace_back(line);
    }
  }
  return found;
}

} // namespace quorvel::transport::testing
