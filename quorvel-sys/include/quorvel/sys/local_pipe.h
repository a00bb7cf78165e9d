#pragma once
// Local pipes between the programs of one computer.
//
// A pipe has a name ("quorvel-network") and a scope. On this system a pipe is a Unix stream
// socket: per-user pipes live in the user's runtime folder (`$XDG_RUNTIME_DIR/quorvel`),
// system pipes in `/run/quorvel`, and pipes for administrators only in
// `/run/quorvel/protected`, a root-owned 0711 folder: only root makes pipes there, while an
// account that knows a pipe's name reaches it when the pipe's own mode lets it. Servers learn
// who called from the socket's peer credentials.

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quorvel::sys {

enum class PipeScope {
  User,          // served by a program of the person who uses it
  System,        // served by a system service to everyone allowed by its rights
  Administrators // the protected namespace: only root can create or open it
};

struct PipeName {
  PipeScope scope;
  std::string name;
};

// Where the pipes of each scope live; tests point them at a temporary folder.
struct PipeFolders {
  std::filesystem::path user;
  std::filesystem::path system;
  std::filesystem::path administrators;

  // `$XDG_RUNTIME_DIR/quorvel` (else `/tmp/quorvel-<uid>`), `/run/quorvel`,
  // `/run/quorvel/protected`.
  static PipeFolders standard();
};

std::filesystem::path pipe_path(const PipeName& pipe, const PipeFolders& folders);

using LocalStream = boost::asio::local::stream_protocol::socket;

// Opens a client connection to the pipe at `path`. When the server's queue of waiting
// connections is full the call waits until it takes one, without a time limit of its own.
// Fails with the system's error: kind NotFound or ConnectionRefused when no server runs,
// PermissionDenied when the pipe's rights refuse the caller.
boost::asio::awaitable<base::Result<LocalStream>> connect_pipe(std::filesystem::path path);

// Who is at the other end of a connection, as the kernel reports it.
struct PeerCredentials {
  pid_t pid;
  uid_t uid;
  gid_t gid;
};

base::Result<PeerCredentials> peer_credentials(LocalStream& stream);

// The account that owns the socket file at `path`, looked at without following a link. Fails
// with the system's error.
base::Result<uid_t> pipe_file_owner(const std::filesystem::path& path);

// The account that owns the socket file at `path`, none when nothing is there or it is no
// socket (a link to one included), looked at without following a link. Fails with the system's
// error when it cannot be looked at for another reason.
base::Result<std::optional<uid_t>> socket_file_owner(const std::filesystem::path& path);

// Refusal of a protected folder that belongs to another account than root or the server's own;
// "{}" are the folder and the owner's user number.
inline constexpr std::string_view PIPE_FOLDER_OF_ANOTHER = "{} belongs to the account {}";

// Refusal of a pipe that someone other than the system's administrator serves.
inline constexpr std::string_view PIPE_NOT_SERVED_BY_ADMINISTRATOR =
    "the pipe {} is not served by root";

// Opens a client connection to the pipe at `path` only when the system's administrator serves
// it: its socket file belongs to root (not followed when it is a link) and so does the process
// at the other end. Fails as `connect_pipe`, or with kind PermissionDenied and
// PIPE_NOT_SERVED_BY_ADMINISTRATOR (the connection is dropped before anything is written).
boost::asio::awaitable<base::Result<LocalStream>>
connect_administrators_pipe(std::filesystem::path path);

// Whether the pipe at `path` that `stream` is connected to is served by root or by the local
// account `account`: its socket file belongs to one of them (not followed when it is a link)
// and so does the process at the other end. Without such an account only root counts.
bool pipe_served_by(LocalStream& stream, const std::filesystem::path& path,
                    std::string_view account);

enum class PipeAccess {
  Owner,    // 0600: the serving account only
  Everyone, // 0666: any local account; the server checks peer credentials itself
};

// Refusal of a pipe name that a running server holds.
inline constexpr std::string_view PIPE_SERVED_ALREADY = "another program serves this pipe";
// Refusal of a pipe name that a socket file nobody answers on holds, when it is to be kept.
inline constexpr std::string_view PIPE_LEFT_BEHIND = "a pipe that nobody serves has this name";
// Refusal of a pipe whose path does not fit a socket's address (107 bytes at most).
inline constexpr std::string_view PIPE_PATH_TOO_LONG = "the path is too long for a pipe";

// What `PipeListener::bind` does with a socket file that nobody answers on any more.
enum class StalePipe {
  Replace, // the server that left it crashed; its name is taken over
  Keep,    // only another server may take the name over; binding fails
};

// The serving end of a pipe.
class PipeListener {
public:
  // Creates the pipe's folder (for the administrators' scope root-owned 0711, else 0755) and
  // listens at `path`. A socket file that nobody answers on any more, left by a server that
  // crashed, is replaced (with StalePipe::Keep binding fails instead, with kind AlreadyExists
  // and PIPE_LEFT_BEHIND); one that still answers belongs to another server, and binding fails
  // with kind AlreadyExists and PIPE_SERVED_ALREADY. A path too long for a socket fails with kind
  // InvalidInput and PIPE_PATH_TOO_LONG. A folder named "protected" that is a link fails with
  // the system's error, one of another account than root or the caller's own with kind
  // PermissionDenied and PIPE_FOLDER_OF_ANOTHER; either stays as it was. Other failures are the
  // system's errors.
  static base::Result<PipeListener> bind(boost::asio::any_io_executor executor,
                                         std::filesystem::path path, PipeAccess access,
                                         StalePipe stale = StalePipe::Replace);

  PipeListener(PipeListener&&) = default;
  PipeListener& operator=(PipeListener&&) = default;
  ~PipeListener();

  boost::asio::awaitable<base::Result<LocalStream>> accept();
  const std::filesystem::path& path() const { return path_; }
  // Stops listening and removes the pipe; a waiting `accept` fails. Also done when it goes.
  void close();

private:
  PipeListener(boost::asio::local::stream_protocol::acceptor acceptor, std::filesystem::path path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
};

// Creates `folder` (and its missing parents) for the pipe of a server that runs as `owner`:
// the folder is given to that account with mode 0755, so that it can serve its pipe there and
// no other account can take the pipe's name. A link at the name is not followed. Fails with
// the system's error.
base::Result<void> make_pipe_folder_for(const std::filesystem::path& folder, uid_t owner);

// Whether `path` fits a pipe's address (a socket address keeps room for its closing NUL).
bool fits_pipe_address(const std::filesystem::path& path);

// Takes `folder` for pipes that only this account may reach: made with mode 0700 when missing
// (its parent must be there); one that is there already is taken only when it is a folder
// itself, not a link, owned by this account and closed to everyone else. Looked at with lstat,
// then opened without following a link and checked again on the open folder, so that nothing
// put in its place in between is taken. Fails with the reason (kind PermissionDenied when the
// name is someone else's or open to others).
base::Result<void> claim_private_folder(const std::filesystem::path& folder);

} // namespace quorvel::sys
