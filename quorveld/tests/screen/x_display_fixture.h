#pragma once
// A virtual X display for the screen tests: an Xvfb server 1600 by 600 pixels, split into
// two XRandR monitors ("left" 800 wide and primary, "right" 800 wide), and a child process
// with piped standard input and output that runs on it.

#include "quorvel/proto/frame.h"
#include "quorvel/proto/screen_messages.h"

#include "quorvel/sys/screen_capture.h"

#include "quorvel/base/bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Status, True) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quorvel::agent::testing {

// A started program, ended with SIGKILL when the object goes.
class ChildProgram {
public:
  // Runs `argv` with `environment` added to this process's; with `piped`, its standard
  // input and output are pipes of ours.
  ChildProgram(std::vector<std::string> argv, std::vector<std::string> environment, bool piped) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (piped && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "pipes";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (piped) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
      }
      for (std::string& variable : environment) {
        ::putenv(variable.data());
      }
      std::vector<char*> args;
      for (std::string& arg : argv) {
        args.push_back(arg.data());
      }
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (piped) {
      ::close(in[0]);
      ::close(out[1]);
      input_ = in[1];
      output_ = out[0];
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() {
    close_input();
    if (output_ >= 0) {
      ::close(output_);
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void close_input() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }

  // The exit status once the program ended by itself within `limit`, else none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    for (auto waited = std::chrono::milliseconds(0); waited < limit;
         waited += std::chrono::milliseconds(20)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return std::nullopt;
  }

  void send(const proto::ScreenInput& input) {
    auto frame = proto::encode_screen_frame(input);
    ASSERT_TRUE(frame);
    ASSERT_EQ(::write(input_, frame->data(), frame->size()), static_cast<ssize_t>(frame->size()));
  }

  // The next message on the program's output, or none when it ended or nothing came within
  // 20 seconds (a guard against a hanging test, not a measure).
  std::optional<proto::ScreenMessage> next_message() {
    std::uint8_t header[4];
    if (!read_exact(header, 4)) {
      return std::nullopt;
    }
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
    base::Bytes body(length);
    if (length > 0 && !read_exact(body.data(), length)) {
      return std::nullopt;
    }
    auto message = proto::decode<proto::ScreenMessage>(body);
    EXPECT_TRUE(message);
    if (!message) {
      return std::nullopt;
    }
    return *message;
  }

  // Reads messages until one of type M; none when the output ends first.
  template <class M>
  std::optional<M> next_of(std::vector<proto::ScreenMessage>* skipped = nullptr) {
    while (auto message = next_message()) {
      if (const auto* m = std::get_if<M>(&message->value)) {
        return *m;
      }
      if (skipped != nullptr) {
        skipped->push_back(*message);
      }
    }
    return std::nullopt;
  }

  // Whether a message is ready within `limit`.
  bool output_ready(std::chrono::milliseconds limit) {
    pollfd ready{output_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
  }

  int pid() const { return pid_; }

private:
  bool read_exact(std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      if (!output_ready(std::chrono::seconds(20))) {
        return false;
      }
      const ssize_t got = ::read(output_, data + filled, size - filled);
      if (got <= 0) {
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }

  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The Xvfb server and a connection of the test's own to it.
class XDisplayFixture : public ::testing::Test {
protected:
  void SetUp() override {
    int ready[2] = {-1, -1};
    ASSERT_EQ(::pipe(ready), 0);
    const int write_end = ready[1];
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(write_end),
                                             "-screen", "0", "1600x600x24", "-nolisten", "tcp"},
                    std::vector<std::string>{}, false);
    ::close(write_end);
    std::string number;
    char c = 0;
    pollfd wait{ready[0], POLLIN, 0};
    while (::poll(&wait, 1, 20000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
      number.push_back(c);
    }
    ::close(ready[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(display_, nullptr);
    // The left monitor takes the server's one output, so that the output's own monitor of
    // the whole screen goes away.
    XRRScreenResources* resources = XRRGetScreenResources(display_, DefaultRootWindow(display_));
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    add_monitor("left", 0, true, resources->outputs[0]);
    add_monitor("right", 800, false, None);
    XRRFreeScreenResources(resources);
  }

  void TearDown() override {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
    server_.reset();
  }

  void add_monitor(const char* name, int left, bool primary, RROutput output) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, output == None ? 0 : 1);
    if (output != None) {
      monitor->outputs[0] = output;
    }
    monitor->name = XInternAtom(display_, name, False);
    monitor->primary = primary ? True : False;
    monitor->x = left;
    monitor->y = 0;
    monitor->width = 800;
    monitor->height = 600;
    monitor->mwidth = 200;
    monitor->mheight = 150;
    XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
    XRRFreeMonitors(monitor);
    XSync(display_, False);
  }

  // Paints a rectangle of the root window, so that the screen changes.
  void paint(int x, int y, int width, int height, unsigned long colour) {
    Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XSetForeground(display_, gc, colour);
    XSetSubwindowMode(display_, gc, IncludeInferiors);
    XFillRectangle(display_, root, gc, x, y, width, height);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // Where the pointer is, read as the helper's capture reads it; (-1, -1) when it cannot be.
  std::pair<int, int> pointer() {
    auto capture = sys::open_screen_capture(name_);
    EXPECT_TRUE(capture) << capture.error().chain_text();
    auto state = capture ? (*capture)->pointer() : std::nullopt;
    EXPECT_TRUE(state.has_value());
    return state ? std::pair<int, int>{state->x, state->y} : std::pair<int, int>{-1, -1};
  }

  ChildProgram start_helper(std::vector<std::string> options) {
    std::vector<std::string> argv{QUORVELD, "screen-helper"};
    argv.insert(argv.end(), options.begin(), options.end());
    return ChildProgram(argv, {"DISPLAY=" + name_}, true);
  }

  std::string name_;
  Display* display_ = nullptr;
  std::optional<ChildProgram> server_;
};

} // namespace quorvel::agent::testing
