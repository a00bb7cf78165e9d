#pragma once
// A program that its caller talks with over a stream socket on the program's standard input,
// and that runs on by itself: dropping the handle neither ends nor reaps it. The app hands an
// update to a copy of the network helper that the system runs with administrator rights; that
// copy goes on installing after the app it replaces has quit.
//
//     caller                                 program
//     SocketProgram::start -> take_socket    take_socket_input -> local_stream_of

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/file_descriptor.h"
#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view INPUT_IS_NO_SOCKET = "standard input is not a local socket";

class SocketProgram {
public:
  // Starts `program` (looked up in PATH when it holds no slash) with `arguments`: its standard
  // input is one end of a new pair of local stream sockets, its standard output and error are
  // this process's, and it gets no other descriptor. Fails with the system's error (kind
  // NotFound for a program that does not exist).
  static base::Result<SocketProgram> start(const std::string& program,
                                           const std::vector<std::string>& arguments);

  int pid() const { return pid_; }
  // This process's end of the socket; none once taken.
  std::optional<FileDescriptor> take_socket() { return std::exchange(socket_, std::nullopt); }
  // Waits for the end and reaps it. Blocks.
  base::Result<ExitStatus> wait();

private:
  SocketProgram(int pid, FileDescriptor socket) : pid_(pid), socket_(std::move(socket)) {}
  int pid_ = -1;
  std::optional<FileDescriptor> socket_;
};

// In the program: standard input when it is a local stream socket, moved to a close-on-exec
// descriptor of its own with /dev/null left in its place, so that no program this one starts
// holds the caller's end open. Fails with INPUT_IS_NO_SOCKET or the system's error.
base::Result<FileDescriptor> take_socket_input();

// A connected local stream socket as a stream on `executor`; fails with the system's error.
base::Result<LocalStream> local_stream_of(boost::asio::any_io_executor executor,
                                          FileDescriptor socket);

} // namespace quorvel::sys
