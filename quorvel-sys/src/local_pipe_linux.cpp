#include "quorvel/sys/local_pipe.h"

#include "quorvel/sys/file_descriptor.h"
#include "quorvel/sys/sockets.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

namespace {

// The socket address of `path`, which must leave room for the address's closing NUL.
Result<asio::local::stream_protocol::endpoint> pipe_endpoint(const std::filesystem::path& path) {
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error(std::string(PIPE_PATH_TOO_LONG), ErrorKind::InvalidInput);
  }
  return asio::local::stream_protocol::endpoint(path.string());
}

} // namespace

asio::awaitable<Result<LocalStream>> connect_pipe(std::filesystem::path path) {
  Result<asio::local::stream_protocol::endpoint> address = pipe_endpoint(path);
  if (!address) {
    co_return std::move(address).context("connecting to the pipe {}", path.string()).error();
  }
  LocalStream stream(co_await asio::this_coro::executor);
  boost::system::error_code opened;
  open_socket(stream, asio::local::stream_protocol(), opened);
  if (opened) {
    co_return base::error_from_code(opened).context("connecting to the pipe {}", path.string());
  }
  // A full accept queue makes the non-blocking connect wait for the socket to become
  // writable, which is the wait for a free instance.
  auto [code] = co_await stream.async_connect(*address, asio::as_tuple(asio::use_awaitable));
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

Result<uid_t> pipe_file_owner(const std::filesystem::path& path) {
  struct stat file{};
  if (::lstat(path.c_str(), &file) != 0) {
    return base::error_from_errno(errno).context("looking at the pipe {}", path.string());
  }
  return file.st_uid;
}

Result<std::optional<uid_t>> socket_file_owner(const std::filesystem::path& path) {
  struct stat file{};
  if (::lstat(path.c_str(), &file) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::optional<uid_t>();
    }
    return base::error_from_errno(errno).context("looking at the pipe {}", path.string());
  }
  if (!S_ISSOCK(file.st_mode)) {
    return std::optional<uid_t>();
  }
  return std::optional<uid_t>(file.st_uid);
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

namespace {

std::optional<uid_t> account_uid(std::string_view account) {
  const std::string name(account);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

} // namespace

bool pipe_served_by(LocalStream& stream, const std::filesystem::path& path,
                    std::string_view account) {
  const std::optional<uid_t> service = account_uid(account);
  const auto allowed = [&](uid_t uid) {
    return uid == 0 || (service && uid == *service);
  };
  struct stat file{};
  if (::lstat(path.c_str(), &file) != 0 || !allowed(file.st_uid)) {
    return false;
  }
  Result<PeerCredentials> peer = peer_credentials(stream);
  return peer && allowed(peer->uid);
}

namespace {

// Whether a server still answers on the socket file at `path`: a connect that the kernel
// takes (or queues) reaches a listening socket; a refused one finds a file that nobody serves.
bool socket_answers(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return false;
  }
  path.native().copy(address.sun_path, path.native().size());
  FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) {
    return false;
  }
  const int connected =
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return connected == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

// The protected folder: only root makes pipes there, while any account may pass through it to
// a pipe whose own mode lets it in. Opened without following a link, so that a link at its name
// never hands root's rights to what it points at; and a folder of another account's is refused,
// as that account could put its own socket in the pipe's place.
Result<void> protect_folder(const std::filesystem::path& folder) {
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    return base::error_from_errno(errno).context("opening {}", folder.string());
  }
  struct stat info{};
  if (::fstat(opened.get(), &info) != 0) {
    return base::error_from_errno(errno).context("opening {}", folder.string());
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return Error(fmt::format(fmt::runtime(PIPE_FOLDER_OF_ANOTHER), folder.string(), info.st_uid),
                 ErrorKind::PermissionDenied);
  }
  if (::geteuid() == 0 && ::fchown(opened.get(), 0, 0) != 0) {
    return base::error_from_errno(errno).context("giving {} to root", folder.string());
  }
  if (::fchmod(opened.get(), 0711) != 0) {
    return base::error_from_errno(errno).context("restricting {}", folder.string());
  }
  return base::ok();
}

} // namespace

Result<PipeListener> PipeListener::bind(asio::any_io_executor executor, std::filesystem::path path,
                                        PipeAccess access, StalePipe stale) {
  Result<asio::local::stream_protocol::endpoint> address = pipe_endpoint(path);
  if (!address) {
    return std::move(address).context("serving the pipe {}", path.string()).error();
  }
  std::filesystem::path folder = path.parent_path();
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) {
    return base::error_from_code(code).context("creating the pipe folder {}", folder.string());
  }
  if (folder.filename() == "protected") {
    if (auto protected_folder = protect_folder(folder); !protected_folder) {
      return std::move(protected_folder.error());
    }
  }
  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return Error("a file that is not a pipe has its name", ErrorKind::AlreadyExists)
          .context("serving the pipe {}", path.string());
    }
    // A socket that still answers belongs to a running server, which keeps its name; one left
    // by a server that crashed would make bind fail for ever.
    if (socket_answers(path)) {
      return Error(std::string(PIPE_SERVED_ALREADY), ErrorKind::AlreadyExists)
          .context("serving the pipe {}", path.string());
    }
    if (stale == StalePipe::Keep) {
      return Error(std::string(PIPE_LEFT_BEHIND), ErrorKind::AlreadyExists)
          .context("serving the pipe {}", path.string());
    }
    ::unlink(path.c_str());
  }
  asio::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  open_socket(acceptor, asio::local::stream_protocol(), error);
  if (!error) {
    acceptor.bind(*address, error);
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

Result<void> make_pipe_folder_for(const std::filesystem::path& folder, uid_t owner) {
  std::error_code code;
  std::filesystem::create_directories(folder.parent_path(), code);
  if (code) {
    return base::error_from_code(code).context("creating {}", folder.parent_path().string());
  }
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::error_from_errno(errno).context("creating {}", folder.string());
  }
  // Opened without following a link, so that whatever stood at the name before is changed only
  // when it is a folder itself.
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    return base::error_from_errno(errno).context("opening {}", folder.string());
  }
  if (::fchown(opened.get(), owner, static_cast<gid_t>(-1)) != 0) {
    return base::error_from_errno(errno).context("giving {} to the account {}", folder.string(),
                                                 owner);
  }
  if (::fchmod(opened.get(), 0755) != 0) {
    return base::error_from_errno(errno).context("setting the rights of {}", folder.string());
  }
  return base::ok();
}

namespace {

// Why a folder's facts make it no private folder of this account, if they do.
std::optional<std::string> not_private(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) {
    return "it is not a folder";
  }
  if (info.st_uid != ::geteuid()) {
    return fmt::format("it belongs to the account {}", info.st_uid);
  }
  if ((info.st_mode & 077) != 0) {
    return fmt::format("other accounts may use it (mode {:o})", info.st_mode & 07777);
  }
  return std::nullopt;
}

} // namespace

bool fits_pipe_address(const std::filesystem::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

Result<void> claim_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::error_from_errno(errno).context("creating {}", folder.string());
  }
  struct stat seen{};
  if (::lstat(folder.c_str(), &seen) != 0) {
    return base::error_from_errno(errno).context("looking at {}", folder.string());
  }
  if (std::optional<std::string> why = not_private(seen)) {
    return Error(
        fmt::format("{} is not a private folder of this account: {}", folder.string(), *why),
        ErrorKind::PermissionDenied);
  }
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    return base::error_from_errno(errno).context("opening {}", folder.string());
  }
  struct stat held{};
  if (::fstat(opened.get(), &held) != 0) {
    return base::error_from_errno(errno).context("looking at {}", folder.string());
  }
  if (std::optional<std::string> why = not_private(held);
      why || held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) {
    return Error(fmt::format("{} was replaced while it was looked at", folder.string()),
                 ErrorKind::PermissionDenied);
  }
  return base::ok();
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
