#include "quorvel/base/log_file.h"

#include "log_sinks.h"

#include "quorvel/base/system_error.h"

#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <system_error>

namespace quorvel::base::log {
namespace {

namespace fs = std::filesystem;

// Raised while this thread holds the file sink's lock.
thread_local bool writing_log = false;

class WritingLog {
public:
  WritingLog() { writing_log = true; }
  WritingLog(const WritingLog&) = delete;
  WritingLog& operator=(const WritingLog&) = delete;
  ~WritingLog() { writing_log = false; }
};

Result<std::FILE*> open_for_appending(const fs::path& path) {
  std::error_code code;
  fs::create_directories(path.parent_path(), code);
  if (code) {
    return error_from_code(code);
  }
  // Close-on-exec ("e"): a command the agent starts under another account must not be able to
  // write the agent's log.
  std::FILE* file = std::fopen(path.c_str(), "abe");
  if (file == nullptr) {
    return error_from_errno(errno);
  }
  return file;
}

Result<std::uint64_t> file_length(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return error_from_errno(errno);
  }
  const long length = std::ftell(file);
  if (length < 0) {
    return error_from_errno(errno);
  }
  return static_cast<std::uint64_t>(length);
}

// Formats each event as the logger's pattern says and hands the line to the file whole.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit RotatingFileSink(std::unique_ptr<RotatingLogFile> file) : file_(std::move(file)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const WritingLog writing;
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    // A line that cannot be written is lost; the program goes on.
    (void)file_->write(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

private:
  std::unique_ptr<RotatingLogFile> file_;
};

} // namespace

bool is_writing_log_on_this_thread() {
  return writing_log;
}

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(const fs::path& path) {
  auto file = open_for_appending(path);
  if (!file) {
    return file.error();
  }
  auto length = file_length(*file);
  if (!length) {
    std::fclose(*file);
    return length.error();
  }
  return std::unique_ptr<RotatingLogFile>(new RotatingLogFile(path, *file, *length));
}

int RotatingLogFile::descriptor() {
  std::lock_guard lock(mu_);
  return ::fileno(file_);
}

RotatingLogFile::~RotatingLogFile() {
  std::fclose(file_);
}

fs::path RotatingLogFile::old_path(const fs::path& path) {
  fs::path old = path;
  old.replace_extension("old.log");
  return old;
}

Result<void> RotatingLogFile::rotate_locked() {
  // A file already moved aside by a rotation whose new file could not be made is not moved
  // again: that would remove the very file the writer holds.
  if (!moved_aside_) {
    std::error_code ignored;
    fs::remove(old_path(path_), ignored);
    std::error_code code;
    fs::rename(path_, old_path(path_), code);
    if (code) {
      return error_from_code(code);
    }
    moved_aside_ = true;
  }
  auto fresh = open_for_appending(path_);
  if (!fresh) {
    // The old file, now under the older name, goes on taking the records.
    return fresh.error();
  }
  // The failure path writes to the descriptor without the lock: it moves on before the old one
  // is closed.
  detail::on_log_file_reopened(::fileno(file_), ::fileno(*fresh));
  std::fclose(file_);
  file_ = *fresh;
  size_ = 0;
  moved_aside_ = false;
  return ok();
}

Result<void> RotatingLogFile::write(std::string_view record) {
  std::lock_guard lock(mu_);
  if (size_ + record.size() > LOG_FILE_ROTATE_BYTES) {
    // Someone may have emptied the file meanwhile (a peer's request to clear the logs).
    auto length = file_length(file_);
    if (!length) {
      return length.error();
    }
    size_ = *length;
    if (size_ + record.size() > LOG_FILE_ROTATE_BYTES && size_ != 0) {
      // A rotation that fails (a log file that another program holds, a folder that cannot
      // be written) must not silence the log: the record goes to the file held, past the
      // limit, and the next record tries the rotation again.
      (void)rotate_locked();
    }
  }
  if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() ||
      std::fflush(file_) != 0) {
    const int code = errno;
    std::clearerr(file_);
    return error_from_errno(code);
  }
  size_ += record.size();
  return ok();
}

Result<void> add_log_file(const fs::path& path, bool also_standard_error, bool colour) {
  auto file = RotatingLogFile::open(path);
  if (!file) {
    return file.error();
  }
  const LogDescriptors descriptors{.file = (*file)->descriptor(),
                                   .standard = also_standard_error ? ::fileno(stderr) : -1};
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<RotatingFileSink>(std::move(*file))};
  if (also_standard_error) {
    sinks.push_back(detail::standard_sink(Output::StandardError, colour));
  }
  detail::replace_sinks(std::move(sinks), also_standard_error && colour, descriptors);
  return ok();
}

} // namespace quorvel::base::log
