#pragma once
// What the pipe's tests share: an io_context on a thread of its own, a short socket path in a
// fresh folder, and a blocking client.

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::desktop::pipe_testing {

class RunningIo {
public:
  RunningIo() : thread_([this] { io_.run(); }) {}
  ~RunningIo() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
};

using Client = boost::asio::local::stream_protocol::socket;

inline Client connect_client(boost::asio::io_context& io, const std::filesystem::path& path) {
  Client client(io);
  client.connect(boost::asio::local::stream_protocol::endpoint(path.string()));
  return client;
}

// Everything the server sends until it closes the connection.
inline std::string read_to_end(Client& client) {
  std::string got;
  boost::system::error_code code;
  boost::asio::read(client, boost::asio::dynamic_buffer(got), code);
  return got;
}

// The reply line, "\n" included, or what came before the server closed. The server waits for
// the client to close after its reply, so a reply is read only up to its end.
inline std::string read_reply(Client& client) {
  std::string got;
  boost::system::error_code code;
  boost::asio::read_until(client, boost::asio::dynamic_buffer(got), '\n', code);
  return got;
}

// Waits, a bounded while, for `holds` to become true; a hung condition fails the test after it.
inline bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 2000; ++i) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holds();
}

} // namespace quorvel::desktop::pipe_testing
