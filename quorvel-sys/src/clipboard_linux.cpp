#include "quorvel/sys/clipboard.h"

#include "quorvel/sys/file_descriptor.h"

#include "quorvel/base/system_error.h"

#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::sys {
namespace {

// Texts above this go in pieces of this size (INCR), below the server's request limit.
constexpr std::size_t LARGEST_PIECE = std::size_t{256} * 1024;
// Poll timeout of the clipboard thread; it is woken at once for requests.
constexpr int IDLE_WAKE_MS = 500;

struct Atoms {
  Atom clipboard;
  Atom targets;
  Atom utf8;
  Atom text;
  Atom incr;
  Atom property;
};

// A text that a requestor receives in pieces.
struct OutgoingPieces {
  std::string text;
  std::size_t offset = 0;
  Atom type = None;
};

class XClipboard final : public Clipboard {
public:
  XClipboard(x11::DisplayPointer display, FileDescriptor wake_read, FileDescriptor wake_write)
      : display_(std::move(display)), wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {
    Display* d = display_.get();
    atoms_ = {XInternAtom(d, "CLIPBOARD", False),   XInternAtom(d, "TARGETS", False),
              XInternAtom(d, "UTF8_STRING", False), XInternAtom(d, "TEXT", False),
              XInternAtom(d, "INCR", False),        XInternAtom(d, "QUORVEL_CLIPBOARD", False)};
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    int error_base = 0;
    if (XFixesQueryExtension(d, &fixes_event_base_, &error_base) != 0) {
      XFixesSelectSelectionInput(d, window_, atoms_.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    } else {
      fixes_event_base_ = -1;
    }
    XFlush(d);
    thread_ = std::thread([this] { run(); });
  }

  ~XClipboard() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
  }

  base::Result<void> set_text(std::string text) override {
    std::unique_lock lock(mutex_);
    pending_text_ = std::move(text);
    set_done_ = false;
    lock.unlock();
    wake();
    lock.lock();
    done_.wait(lock, [this] { return set_done_ || stopping_; });
    return set_result_;
  }

  base::Result<std::string> text(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    ask_ = Ask{};
    ask_.wanted = true;
    lock.unlock();
    wake();
    lock.lock();
    if (!done_.wait_for(lock, limit, [this] { return ask_.answer.has_value(); })) {
      ask_.wanted = false;
      return base::Error(std::string(CLIPBOARD_NO_ANSWER_TEXT), base::ErrorKind::TimedOut);
    }
    base::Result<std::string> answer = std::move(*ask_.answer);
    ask_ = Ask{};
    return answer;
  }

  std::uint64_t change_count() override { return changes_.load(); }

private:
  struct Ask {
    bool wanted = false;
    bool sent = false;
    // Pieces of an INCR answer gather here.
    bool in_pieces = false;
    std::string gathered;
    std::optional<base::Result<std::string>> answer;
  };

  void wake() {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }

  void run() {
    Display* d = display_.get();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (stopping_) {
          return;
        }
        if (pending_text_) {
          owned_ = std::move(*pending_text_);
          pending_text_.reset();
          XSetSelectionOwner(d, atoms_.clipboard, window_, CurrentTime);
          const bool ours = XGetSelectionOwner(d, atoms_.clipboard) == window_;
          set_result_ = ours
                            ? base::Result<void>()
                            : base::Result<void>(base::Error("another program kept the clipboard"));
          set_done_ = true;
          done_.notify_all();
        }
        if (ask_.wanted && !ask_.sent) {
          ask_.sent = true;
          XDeleteProperty(d, window_, atoms_.property);
          XConvertSelection(d, atoms_.clipboard, atoms_.utf8, atoms_.property, window_,
                            CurrentTime);
        }
      }
      XFlush(d);
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, IDLE_WAKE_MS) > 0 && (fds[1].revents & POLLIN) != 0) {
        char drained[64];
        (void)!::read(wake_read_.get(), drained, sizeof drained);
      }
    }
  }

  void handle(XEvent& event) {
    if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesSelectionNotify) {
      ++changes_;
      return;
    }
    switch (event.type) {
    case SelectionRequest:
      answer_request(event.xselectionrequest);
      break;
    case SelectionClear:
      if (event.xselectionclear.selection == atoms_.clipboard) {
        owned_.reset();
      }
      break;
    case SelectionNotify:
      on_selection_notify(event.xselection);
      break;
    case PropertyNotify:
      on_property(event.xproperty);
      break;
    default:
      break;
    }
  }

  void answer_request(const XSelectionRequestEvent& request) {
    Display* d = display_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Clients of the old protocol name no property: the target is the property then.
    reply.property = request.property != None ? request.property : request.target;
    const bool text_target = request.target == atoms_.utf8 || request.target == XA_STRING ||
                             request.target == atoms_.text;
    if (request.selection != atoms_.clipboard || !owned_) {
      reply.property = None;
    } else if (request.target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.utf8, XA_STRING, atoms_.text};
      XChangeProperty(d, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
    } else if (text_target) {
      const Atom type = request.target == XA_STRING ? XA_STRING : atoms_.utf8;
      if (owned_->size() > LARGEST_PIECE) {
        XSelectInput(d, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(owned_->size());
        XChangeProperty(d, request.requestor, reply.property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        outgoing_[{request.requestor, reply.property}] = OutgoingPieces{*owned_, 0, type};
      } else {
        XChangeProperty(d, request.requestor, reply.property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_->data()),
                        static_cast<int>(owned_->size()));
      }
    } else {
      reply.property = None;
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void on_property(const XPropertyEvent& event) {
    Display* d = display_.get();
    if (event.state == PropertyDelete) {
      auto found = outgoing_.find({event.window, event.atom});
      if (found == outgoing_.end()) {
        return;
      }
      OutgoingPieces& pieces = found->second;
      const std::size_t length = std::min(LARGEST_PIECE, pieces.text.size() - pieces.offset);
      XChangeProperty(d, event.window, event.atom, pieces.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(pieces.text.data() + pieces.offset),
                      static_cast<int>(length));
      pieces.offset += length;
      // The piece of no bytes ends the transfer.
      if (length == 0) {
        XSelectInput(d, event.window, NoEventMask);
        outgoing_.erase(found);
      }
      return;
    }
    if (event.window != window_ || event.atom != atoms_.property) {
      return;
    }
    const std::lock_guard lock(mutex_);
    if (!ask_.in_pieces || ask_.answer) {
      return;
    }
    Atom type = None;
    auto piece = read_property_locked(type);
    if (!piece) {
      finish_ask(std::move(piece.error()));
    } else if (piece->empty()) {
      finish_ask(std::move(ask_.gathered));
    } else {
      ask_.gathered += *piece;
    }
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (event.requestor != window_) {
      return;
    }
    const std::lock_guard lock(mutex_);
    if (!ask_.sent || ask_.answer) {
      return;
    }
    if (event.property == None) {
      finish_ask(base::Error(std::string(CLIPBOARD_NOT_TEXT), base::ErrorKind::NotFound));
      return;
    }
    Atom type = None;
    auto value = read_property_locked(type);
    if (!value) {
      finish_ask(std::move(value.error()));
    } else if (type == atoms_.incr) {
      // The property was deleted by the read: the owner now sends the pieces.
      ask_.in_pieces = true;
    } else {
      finish_ask(std::move(*value));
    }
  }

  // Reads and deletes our property; `type` becomes its type. Guarded by mutex_.
  base::Result<std::string> read_property_locked(Atom& type) {
    Display* d = display_.get();
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window_, atoms_.property, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success) {
      return base::Error(std::string(CLIPBOARD_NOT_TEXT), base::ErrorKind::NotFound);
    }
    std::string value;
    if (data != nullptr && format == 8) {
      value.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) {
      XFree(data);
    }
    if (type != atoms_.incr && type != atoms_.utf8 && type != XA_STRING && type != atoms_.text) {
      return base::Error(std::string(CLIPBOARD_NOT_TEXT), base::ErrorKind::NotFound);
    }
    return value;
  }

  // Guarded by mutex_.
  void finish_ask(base::Result<std::string> answer) {
    if (ask_.wanted) {
      ask_.answer = std::move(answer);
      done_.notify_all();
    }
  }

  x11::DisplayPointer display_;
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;
  Atoms atoms_{};
  Window window_ = 0;
  int fixes_event_base_ = -1;
  std::atomic<std::uint64_t> changes_{0};
  // Only on the clipboard's thread:
  std::optional<std::string> owned_;
  std::map<std::pair<Window, Atom>, OutgoingPieces> outgoing_;

  std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_:
  bool stopping_ = false;
  std::optional<std::string> pending_text_;
  bool set_done_ = false;
  base::Result<void> set_result_;
  Ask ask_;

  std::thread thread_;
};

} // namespace

base::Result<std::unique_ptr<Clipboard>> open_clipboard(std::optional<std::string> display) {
  auto opened = x11::open_display(display);
  if (!opened) {
    return std::move(opened.error());
  }
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::error_from_errno(errno);
  }
  return std::unique_ptr<Clipboard>(std::make_unique<XClipboard>(
      std::move(*opened), FileDescriptor(ends[0]), FileDescriptor(ends[1])));
}

} // namespace quorvel::sys
