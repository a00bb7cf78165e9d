#pragma once
// What the audit log's tests share: a wall clock that the test sets, also backwards, a device
// key made once, and the lines of a file.

#include "quorvel/agent/audit/audit_log.h"

#include "file_text.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::agent::testing {

// Wall time that moves only when set; nothing waits on it.
class SettableClock final : public base::Clock {
public:
  explicit SettableClock(std::uint64_t ms = 1700000000000) { set_ms(ms); }
  void set_ms(std::uint64_t ms) {
    wall_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  void advance_ms(std::uint64_t ms) { wall_ += std::chrono::milliseconds(ms); }
  void back_ms(std::uint64_t ms) { wall_ -= std::chrono::milliseconds(ms); }

  time_point now() const override { return time_point{}; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  boost::asio::awaitable<base::Result<void>> wait_until(time_point) override {
    co_return base::ok();
  }

private:
  std::chrono::system_clock::time_point wall_;
};

// One key for the whole test program: deriving its post-quantum pair takes a while.
inline const mesh::DeviceKey& machine_key() {
  static const mesh::DeviceKey key = *mesh::DeviceKey::generate();
  return key;
}
inline const mesh::DeviceKey& other_machine_key() {
  static const mesh::DeviceKey key = *mesh::DeviceKey::generate();
  return key;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  const std::string text = read_text(path);
  for (std::string_view line : split_audit_lines(text)) {
    lines.emplace_back(line);
  }
  return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return text;
}

inline proto::AuditEvent control(std::string action) {
  return {proto::AuditEvent::Control{std::move(action)}};
}

} // namespace quorvel::agent::testing
