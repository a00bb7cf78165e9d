#include "quorvel/ip/program/program.h"

#include "quorvel/base/log.h"
#include "quorvel/base/log_file.h"

#include <string>
#include <system_error>

namespace quorvel::ip {

void rotate_log_file_at_start(const std::filesystem::path& path) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  if (failed || size <= base::log::LOG_FILE_ROTATE_BYTES) {
    return;
  }
  std::filesystem::rename(path, base::log::RotatingLogFile::old_path(path), failed);
}

void set_up_logging(const LogPlace& place) {
  base::log::LogSetup setup;
  setup.default_filter = std::string(DEFAULT_LOG_FILTER);
  setup.filter_variable = std::string(LOG_FILTER_VARIABLE);
  setup.quiet_about_variable = true;
  base::log::init(setup);
  if (!place.file) {
    return;
  }
  // The file's writer would make a missing folder; a folder that is not there means the log
  // stays on standard error.
  std::error_code failed;
  if (!std::filesystem::is_directory(place.file->parent_path(), failed)) {
    return;
  }
  rotate_log_file_at_start(*place.file);
  // A file that cannot be opened leaves the log where `init` put it.
  (void)base::log::add_log_file(*place.file, place.also_standard_error, false);
}

boost::asio::awaitable<void> wait_for_ctrl_c(std::shared_ptr<base::StopSignals> signals) {
  (void)co_await signals->wait();
}

} // namespace quorvel::ip
