/*
 * Starts child programs for tests, collects what they print, and finds free loopback ports for
 * them. Program connects the child's output to a pipe or pseudo-terminal and hands the reading end
 * to a ProgramOutput, whose thread appends to a text under a mutex and wakes those waiting for a
 * marker or the end. The parent closes its writing ends after the spawn, because a reader finishes
 * only when no writer is left. For the same reason destruction kills and reaps the child before it
 * joins the readers.
 */
#include "quorvel/transport/testing/program.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace quorvel::transport::testing {

// Port 0 lets the system choose. The acceptor closes on return, so the port can be bound but is
// not held for the caller.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::uint16_t free_tcp_and_udp_port() {
  boost::asio::io_context io;
  for (;;) {
    // Stays open while UDP tries the same number; if that is taken, the next round asks for
    // another port.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t port = acceptor.local_endpoint().port();
    boost::asio::ip::udp::socket socket(io, boost::asio::ip::udp::v4());
    boost::system::error_code error;
    socket.bind({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) {
      return port;
    }
  }
}

ProgramOutput::ProgramOutput(int fd) : fd_(fd), reader_([this] { read_all(); }) {}

ProgramOutput::~ProgramOutput() {
  // Blocks until the output ends, and comes before the close because the thread still reads from
  // the descriptor.
  reader_.join();
  ::close(fd_);
}

void ProgramOutput::read_all() {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Taken only after read() returns, so a silent program does not block those who look at the
    // text.
    std::lock_guard lock(mu_);
    // A terminal whose other side has closed reads as an error (EIO): the end as well.
    if (got <= 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    for (ssize_t i = 0; i < got; ++i) {
      // The terminal turns "\n" into "\r\n"; dropping "\r" lets the same marker match in each
      // output mode.
      if (buffer[i] != '\r') {
        text_.push_back(buffer[i]);
      }
    }
    changed_.notify_all();
  }
}

// Searches everything received so far, so a marker printed before the call counts. False means the
// output ended without it.
bool ProgramOutput::wait_for(std::string_view marker) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return ended_ || text_.find(marker) != std::string::npos; });
  return text_.find(marker) != std::string::npos;
}

bool ProgramOutput::wait_for(std::string_view marker, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return ended_ || text_.find(marker) != std::string::npos; });
  return text_.find(marker) != std::string::npos;
}

void ProgramOutput::wait_for_end() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return ended_; });
}

std::string ProgramOutput::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

Program::Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 StandardOutput output) {
  int out_read = -1, out_write = -1, err_pipe[2] = {-1, -1};
  if (output == StandardOutput::Terminal) {
    struct termios mode{};
    cfmakeraw(&mode);
    // Raw mode turns output processing off; these flags bring back the newline translation of an
    // ordinary terminal.
    mode.c_oflag |= OPOST | ONLCR;
    if (::openpty(&out_read, &out_write, nullptr, &mode, nullptr) != 0) {
      return;
    }
    ::fcntl(out_read, F_SETFD, FD_CLOEXEC);
    ::fcntl(out_write, F_SETFD, FD_CLOEXEC);
  } else {
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      return;
    }
    out_read = out_pipe[0];
    out_write = out_pipe[1];
  }
  if (output != StandardOutput::WithErrors && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec while the close-on-exec originals do not, so the
  // child holds no spare writing end.
  posix_spawn_file_actions_adddup2(&actions, out_write, 1);
  posix_spawn_file_actions_adddup2(
      &actions, output == StandardOutput::WithErrors ? out_write : err_pipe[1], 2);
  // Given entries win: with "HOME=/tmp" in `env`, the inherited HOME is left out and other
  // variables pass through.
  std::vector<std::string> environment = env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
      return std::string_view(given).substr(0, given.find('=')) == name;
    });
    if (!replaced) {
      environment.emplace_back(text);
    }
  }
  // These point into `args` and `environment`, so neither may change before the spawn.
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path; PATH is not searched.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_write);
  out_ = std::make_unique<ProgramOutput>(out_read);
  if (err_pipe[1] >= 0) {
    ::close(err_pipe[1]);
    err_ = std::make_unique<ProgramOutput>(err_pipe[0]);
  }
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  out_.reset();
  err_.reset();
}

void Program::signal(int number) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, number);
  }
}

int Program::wait() {
  if (pid_ <= 0) {
    return -1;
  }
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    on_reaped(status);
  }
  return status_;
}

void Program::on_reaped(int status) {
  reaped_ = true;
  // An exit code of 3 stays 3; death by SIGKILL, signal 9, gives 137, as in a shell.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Checks at least once, even with a limit of zero. Running out of time leaves the program running
// and unreaped, so a later wait still works.
std::optional<int> Program::wait_at_most(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) {
    return wait();
  }
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      on_reaped(status);
      return status_;
    }
    if (ended < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

} // namespace quorvel::transport::testing
