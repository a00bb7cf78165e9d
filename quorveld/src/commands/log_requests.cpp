#include "quorvel/agent/commands/log_requests.h"

#include "quorvel/agent/printing/printed_texts.h"

#include "quorvel/base/clock.h"

#include <algorithm>

namespace quorvel::agent {

namespace {

// `text` (valid UTF-8) cut at the front to at most MAX_LOG_TEXT bytes, between code points:
// replacement characters take three bytes where the byte they replace took one.
std::string within_limit(std::string text) {
  if (text.size() <= MAX_LOG_TEXT) {
    return text;
  }
  std::size_t from = text.size() - MAX_LOG_TEXT;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) {
    ++from;
  }
  return text.substr(from);
}

// The last `lines` lines of the open file of `size` bytes, reading at most MAX_LOG_TEXT bytes
// from its end; bytes that are no UTF-8 read as U+FFFD, so that one broken log cannot keep the
// answer from being written.
std::string tail_of(sys::OpenFile& file, std::uint64_t size, std::uint32_t lines) {
  const std::uint64_t start = size > MAX_LOG_TEXT ? size - MAX_LOG_TEXT : 0;
  base::Bytes read;
  if (file.seek(start)) {
    read = file.read_up_to(static_cast<std::size_t>(size - start)).value_or(base::Bytes{});
  }
  std::string text(read.begin(), read.end());
  // A final line feed ends the last line; it opens no line of its own.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') {
    --end;
  }
  std::size_t cut = end;
  for (std::uint32_t seen = 0; seen < lines; ++seen) {
    std::size_t feed = cut == 0 ? std::string::npos : text.rfind('\n', cut - 1);
    if (feed == std::string::npos) {
      return within_limit(replace_invalid_utf8(std::move(text)));
    }
    cut = feed;
  }
  return within_limit(replace_invalid_utf8(text.substr(cut + 1)));
}

} // namespace

proto::AgentReply read_log_files(std::span<const sys::LogFile> files, std::uint32_t count) {
  return read_log_files(files, count, {});
}

proto::AgentReply read_log_files(std::span<const sys::LogFile> files, std::uint32_t count,
                                 const std::function<void()>& after_opening) {
  std::uint32_t lines = std::clamp<std::uint32_t>(count, 1, MAX_LOG_LINES);
  proto::AgentReply::Logs logs;
  for (const sys::LogFile& file : files) {
    std::optional<sys::OpenedPlainFile> opened = sys::open_plain_file(file.path);
    if (!opened) {
      continue;
    }
    if (after_opening) {
      after_opening();
    }
    logs.files.push_back(proto::LogFile{.name = file.name,
                                        .path = file.path.string(),
                                        .size = opened->facts.size,
                                        .modified = base::unix_time_ms(opened->facts.modified),
                                        .text = tail_of(opened->file, opened->facts.size, lines)});
  }
  return proto::AgentReply{std::move(logs)};
}

proto::AgentReply clear_log_files(std::span<const sys::LogFile> files) {
  sys::EmptiedLogs emptied = sys::empty_files(files);
  return proto::AgentReply{
      proto::AgentReply::LogsCleared{std::move(emptied.cleared), std::move(emptied.failed)}};
}

} // namespace quorvel::agent
