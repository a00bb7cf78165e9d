#include "quorvel/sys/local_pipe.h"

#include "quorvel/sys/sockets.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::sys {
namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using base::Result;

PipeFolders PipeFolders::standard() {
  PipeFolders folders;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folders.user = std::filesystem::path(runtime) / "quorvel";
  } else {
    folders.user = std::filesystem::path("/tmp") / ("quorvel-" + std::to_string(::getuid()));
  }
  folders.system = "/run/quorvel";
  folders.administrators = "/run/quorvel/protected";
  return folders;
}

std::filesystem::path pipe_path(const PipeName& pipe, const PipeFolders& folders) {
  switch (pipe.scope) {
  case PipeScope::User:
    return folders.user / pipe.name;
  case PipeScope::System:
    return folders.system / pipe.name;
  case PipeScope::Administrators:
    return folders.administrators / pipe.name;
  }
  return folders.system / pipe.name;
}

asio::awaitable<Result<LocalStream>> connect_pipe(std::filesystem::path path) {
  LocalStream stream(co_await asio::this_coro::executor);
  boost::system::error_code opened;
  open_socket(stream, asio::local::stream_protocol(), opened);
  if (opened) {
    co_return base::error_from_code(opened).context("connecting to the pipe {}", path.string());
  }
  // A full accept queue makes the non-blocking connect wait for the socket to become
  // writable, which is the wait for a free instance.
  auto [code] = co_await stream.async_connect(asio::local::stream_protocol::endpoint(path.string()),
                                              asio::as_tuple(asio::use_awaitable));
  if (code) {
    co_return base::error_from_code(code).context("connecting to the pipe {}", path.string());
  }
  co_return std::move(stream);
}

Result<PeerCredentials> peer_credentials(LocalStream& stream) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return base::error_from_errno(errno).context("asking who is at the other end of the pipe");
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

asio::awaitable<Result<LocalStream>> connect_administrators_pipe(std::filesystem::path path) {
  Result<LocalStream> stream = co_await connect_pipe(path);
  if (!stream) {
    co_return stream;
  }
  struct stat file{};
  const bool file_is_roots = ::lstat(path.c_str(), &file) == 0 && file.st_uid == 0;
  Result<PeerCredentials> peer = peer_credentials(*stream);
  if (!file_is_roots || !peer || peer->uid != 0) {
    co_return base::Error(
        fmt::format(fmt::runtime(PIPE_NOT_SERVED_BY_ADMINISTRATOR), path.string()),
        base::ErrorKind::PermissionDenied);
  }
  co_return stream;
}

Result<PipeListener> PipeListener::bind(asio::any_io_executor executor, std::filesystem::path path,
                                        PipeAccess access) {
  std::filesystem::path folder = path.parent_path();
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) {
    return base::error_from_code(code).context("creating the pipe folder {}", folder.string());
  }
  bool protected_folder = folder.filename() == "protected";
  if (protected_folder && ::chmod(folder.c_str(), 0700) != 0) {
    return base::error_from_errno(errno).context("restricting {}", folder.string());
  }
  // A socket file left by a server that crashed would make bind fail for ever.
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return Error("a file that is not a pipe has its name", ErrorKind::AlreadyExists)
          .context("serving the pipe {}", path.string());
    }
    ::unlink(path.c_str());
  }
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  open_socket(acceptor, asio::local::stream_protocol(), error);
  if (!error) {
    acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), error);
  }
  if (!error) {
    mode_t mode = access == PipeAccess::Everyone ? 0666 : 0600;
    if (::chmod(path.c_str(), mode) != 0) {
      return base::error_from_errno(errno).context("setting the rights of {}", path.string());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return base::error_from_code(error).context("serving the pipe {}", path.string());
  }
  return PipeListener(std::move(acceptor), std::move(path));
}

PipeListener::~PipeListener() {
  close();
}

void PipeListener::close() {
  if (acceptor_.is_open()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(path_.c_str());
  }
}

asio::awaitable<Result<LocalStream>> PipeListener::accept() {
  auto [code, stream] = co_await accept_socket(acceptor_);
  if (code) {
    co_return base::error_from_code(code).context("accepting on the pipe {}", path_.string());
  }
  co_return std::move(stream);
}

} // namespace quorvel::sys
