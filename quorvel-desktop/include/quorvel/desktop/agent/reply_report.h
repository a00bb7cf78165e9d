#pragma once
// The one short report of the elevated copy to the app that started it, over the person's
// local pipe `quorvel-reply-<name>`: "ok" after a change that worked, else the failure on one
// line. The app creates the pipe before it starts the elevated copy and believes only that
// copy: a peer that is not root, or is not the process the app started, is dropped unread, so
// no other program of the computer can decide the outcome by answering first.

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view REPLY_OK = "ok";
inline constexpr std::string_view REPLY_PIPE_PREFIX = "quorvel-reply-";
inline constexpr std::string_view NOT_A_REPLY_NAME = "not a reply name";
inline constexpr std::string_view REPLY_PIPE_NOT_THEIRS = "{} is not a pipe of the account {}";
inline constexpr std::string_view REPORT_NOT_UTF8 = "stream did not contain valid UTF-8";
// The most of a report the app reads.
inline constexpr std::size_t MOST_REPLY_BYTES = 16384;

// Whether every character of `name` is an ASCII letter or digit (an empty name is one).
bool is_reply_name(std::string_view name);

// The person's pipe folder as a program of another account finds it: `/run/user/<uid>/quorvel`.
std::filesystem::path person_pipe_folder(uid_t person);

// The path of the reply pipe `name` in `folder`.
std::filesystem::path reply_pipe_path(const std::filesystem::path& folder, std::string_view name);

// The account the report goes to: PKEXEC_UID when it names one, else this process's own.
uid_t reply_account();

// Writes `report` whole to the reply pipe `name` in `folder` and closes it. Fails with
// NOT_A_REPLY_NAME (nothing written) for a bad name, with REPLY_PIPE_NOT_THEIRS when the socket
// file is a link, no socket or belongs to another account than `person`, and with the
// system's error when the pipe cannot be reached or written.
boost::asio::awaitable<base::Result<void>>
send_reply_report(std::string name, std::string report, std::filesystem::path folder, uid_t person);

// Who may write the report: the account of root and the process the app started.
struct ReplyWriter {
  uid_t uid = 0;
  pid_t pid = 0;
};

// Waits on `listener` for the report of `writer`: each other peer is dropped unread; the
// writer's report is read to its end, at most MOST_REPLY_BYTES of it. Fails with the listener's
// or the connection's error, and with REPORT_NOT_UTF8 (kind InvalidData) for bytes that are no
// UTF-8, a character cut at the limit included.
boost::asio::awaitable<base::Result<std::string>> read_reply_report(sys::PipeListener& listener,
                                                                    ReplyWriter writer);

} // namespace quorvel::desktop
