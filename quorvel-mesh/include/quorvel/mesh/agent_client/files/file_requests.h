#pragma once
// The small requests of the Files and Machines pages to a machine's agent: the facts of one
// path, one folder's listing, one change of files, the whole content of one small file, and
// the machine's keep-awake state. The file requests run as the administrator when the caller
// gives the password the person typed: they then travel inside `Admin`.
//
// The one-question operations take the expected answer as their result; an `Error` answer is
// an error that carries the `ErrorBody` (`error.reason<proto::ErrorBody>()`), whose text is
// the agent's message; any other answer is "unexpected response: " and the answer.

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// Above the failure of reading the data or the trailer of a file.
inline constexpr std::string_view READING_THE_FILE_TEXT = "reading the file";
// The data did not hash to the trailer the agent sent after it.
inline constexpr std::string_view FILE_CHANGED_TEXT = "the file changed; try again";
// The largest file the Files page reads whole.
inline constexpr std::uint64_t FILES_PAGE_READ_LIMIT = 1048576;

// `request` as the agent command that carries it: inside `Admin` with `password`, else as the
// plain command of the same name.
proto::AgentCommand file_command(proto::AdminFileRequest request,
                                 const std::optional<std::string>& password);

// Errors and failures as the header says; the connection and reading failures are those of
// `ask_agent_once`.
boost::asio::awaitable<base::Result<proto::FileStat>>
stat_agent_path(AgentTarget target, std::string path, std::optional<std::string> password);

boost::asio::awaitable<base::Result<proto::DirListing>>
list_agent_directory(AgentTarget target, std::string path, std::optional<std::string> password);

// Meant for `Change` requests; sends whatever it is given and accepts only `Changed`, whose
// text it gives.
boost::asio::awaitable<base::Result<std::string>>
change_agent_files(AgentTarget target, proto::AdminFileRequest request,
                   std::optional<std::string> password);

// Absent `on` asks for the state; present sets it.
boost::asio::awaitable<base::Result<proto::AwakeState>>
set_machine_keep_awake(AgentTarget target, std::optional<bool> on);

// The whole file at `path`, or none when the agent announces more than `max_size` bytes (then
// no data is read; a file of exactly `max_size` bytes is read). The data must hash (BLAKE3) to
// the trailer frame that follows it, else FILE_CHANGED_TEXT. Fails as `ask_agent_once` while
// connecting, opening and sending; an answer left out on an open connection fails with the
// hint `ask_agent_once` gives (the agent is too old for `Admin`), another failure to read the
// answer in the context "reading response", reading the data or the trailer in the context
// "reading the file". The connection is closed
// with code 0 "done" after a whole file and after a file over the size.
boost::asio::awaitable<base::Result<std::optional<base::Bytes>>>
read_agent_file(AgentTarget target, std::string path, std::optional<std::string> password,
                std::uint64_t max_size);

} // namespace quorvel::mesh
