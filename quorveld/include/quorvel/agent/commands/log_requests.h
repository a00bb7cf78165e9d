#pragma once
// The Logs and ClearLogs requests: the ends of the log files the agent offers, and emptying
// them. The list is the agent's own (dispatch/offered_logs.h), never a path a peer names.

#include "quorvel/proto/agent_messages.h"

#include "quorvel/sys/log_files.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quorvel::agent {

inline constexpr std::uint32_t MAX_LOG_LINES = 5000;
// The most bytes of one log's end that an answer carries.
inline constexpr std::size_t MAX_LOG_TEXT = 1024 * 1024;

// The last `count` lines (clamped to 1..5000, at most MAX_LOG_TEXT bytes) of each file of
// `files` that is a plain file, with its size and time of change, each read from the one
// descriptor its check opened; bytes that are no UTF-8 read as U+FFFD. Blocks.
proto::AgentReply read_log_files(std::span<const sys::LogFile> files, std::uint32_t count);
// The same, running `after_opening` once each file is opened and checked, before it is read:
// where a test changes the file.
proto::AgentReply read_log_files(std::span<const sys::LogFile> files, std::uint32_t count,
                                 const std::function<void()>& after_opening);

// Empties each file; the names emptied and one text per failure. Blocks.
proto::AgentReply clear_log_files(std::span<const sys::LogFile> files);

} // namespace quorvel::agent
