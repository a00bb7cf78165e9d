#include "quorvel/sys/screen_capture.h"

#include "x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace quorvel::sys {
namespace {

// A shared-memory image of one size, kept while the monitor keeps its size.
class SharedImage {
public:
  SharedImage() = default;
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;
  ~SharedImage() { release(); }

  XImage* image() const { return image_; }

  base::Result<void> make(Display* display, std::uint32_t width, std::uint32_t height) {
    release();
    display_ = display;
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                             ZPixmap, nullptr, &info_, width, height);
    if (image_ == nullptr) {
      return base::Error(std::string(NO_MEMORY_FOR_PICTURE_TEXT));
    }
    info_.shmid =
        shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      release();
      return base::Error(std::string(NO_MEMORY_FOR_PICTURE_TEXT));
    }
    void* memory = shmat(info_.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have detached, also on a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) {
      release();
      return base::Error(std::string(NO_MEMORY_FOR_PICTURE_TEXT));
    }
    info_.shmaddr = image_->data = static_cast<char*>(memory);
    info_.readOnly = False;
    x11::ErrorTrap trap(display);
    XShmAttach(display, &info_);
    if (auto attached = trap.finish(); !attached) {
      release();
      return std::move(attached.error()).context("{}", PICTURE_UNUSABLE_TEXT);
    }
    attached_ = true;
    return {};
  }

private:
  void release() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
      attached_ = false;
    }
    if (info_.shmaddr != nullptr) {
      shmdt(info_.shmaddr);
      info_.shmaddr = nullptr;
    }
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

base::Error refused(const base::Result<void>& trapped) {
  base::Error error = trapped ? base::Error("the server refused the request") : trapped.error();
  return std::move(error).context("{}", TAKING_PICTURE_TEXT);
}

void copy_rows(const XImage& image, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t>& pixels) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  pixels.resize(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(pixels.data() + y * row_bytes, image.data + std::size_t(y) * image.bytes_per_line,
                row_bytes);
  }
}

class XScreenCapture final : public ScreenCapture {
public:
  explicit XScreenCapture(x11::DisplayPointer display)
      : display_(std::move(display)), root_(DefaultRootWindow(display_.get())) {
    int event_base = 0;
    int error_base = 0;
    has_shm_ = XShmQueryExtension(display_.get()) != 0;
    has_fixes_ = XFixesQueryExtension(display_.get(), &event_base, &error_base) != 0;
  }

  base::Result<std::vector<DisplayMonitor>> monitors() override {
    Display* display = display_.get();
    x11::ErrorTrap trap(display);
    int count = 0;
    XRRMonitorInfo* found = XRRGetMonitors(display, root_, True, &count);
    if (auto checked = trap.finish(); !checked) {
      return std::move(checked.error()).context("{}", FINDING_MONITORS_TEXT);
    }
    std::vector<DisplayMonitor> list;
    for (int i = 0; found != nullptr && i < count; ++i) {
      const XRRMonitorInfo& info = found[i];
      if (info.width <= 0 || info.height <= 0) {
        continue;
      }
      DisplayMonitor monitor;
      if (char* name = info.name != None ? XGetAtomName(display, info.name) : nullptr) {
        monitor.name = name;
        XFree(name);
      }
      monitor.left = info.x;
      monitor.top = info.y;
      monitor.width = static_cast<std::uint32_t>(info.width);
      monitor.height = static_cast<std::uint32_t>(info.height);
      monitor.primary = info.primary != 0;
      list.push_back(std::move(monitor));
    }
    if (found != nullptr) {
      XRRFreeMonitors(found);
    }
    if (list.empty()) {
      // A server without monitors in XRandR still has its root window.
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display, root_, &attributes) != 0 && attributes.width > 0 &&
          attributes.height > 0) {
        list.push_back({"screen", 0, 0, static_cast<std::uint32_t>(attributes.width),
                        static_cast<std::uint32_t>(attributes.height), true});
      }
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.left != b.left ? a.left < b.left : a.top < b.top;
    });
    return list;
  }

  base::Result<void> capture(const DisplayMonitor& area,
                             std::vector<std::uint8_t>& pixels) override {
    Display* display = display_.get();
    if (!has_shm_) {
      return capture_without_shm(area, pixels);
    }
    if (shm_.image() == nullptr || width_ != area.width || height_ != area.height) {
      if (auto made = shm_.make(display, area.width, area.height); !made) {
        return made;
      }
      width_ = area.width;
      height_ = area.height;
    }
    XImage* image = shm_.image();
    if (image->bits_per_pixel != 32) {
      return base::Error(std::string(PICTURE_UNUSABLE_TEXT));
    }
    x11::ErrorTrap trap(display);
    const Bool taken = XShmGetImage(display, root_, image, area.left, area.top, AllPlanes);
    auto checked = trap.finish();
    if (!checked || taken == 0) {
      return refused(checked);
    }
    copy_rows(*image, area.width, area.height, pixels);
    return {};
  }

  std::optional<PointerState> pointer() override {
    Display* display = display_.get();
    Window root_back = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    if (XQueryPointer(display, root_, &root_back, &child, &root_x, &root_y, &window_x, &window_y,
                      &mask) == 0) {
      return std::nullopt;
    }
    PointerState state{root_x, root_y, true, {}};
    if (!has_fixes_) {
      return state;
    }
    if (XFixesCursorImage* cursor = XFixesGetCursorImage(display)) {
      if (cursor->name != nullptr) {
        state.shape_name = cursor->name;
      }
      // A cursor whose every pixel is transparent is a hidden pointer.
      const std::size_t count = std::size_t{cursor->width} * cursor->height;
      state.visible = std::any_of(cursor->pixels, cursor->pixels + count,
                                  [](unsigned long argb) { return (argb >> 24) != 0; });
      XFree(cursor);
    }
    return state;
  }

private:
  base::Result<void> capture_without_shm(const DisplayMonitor& area,
                                         std::vector<std::uint8_t>& pixels) {
    Display* display = display_.get();
    x11::ErrorTrap trap(display);
    XImage* image =
        XGetImage(display, root_, area.left, area.top, area.width, area.height, AllPlanes, ZPixmap);
    auto checked = trap.finish();
    if (image == nullptr || !checked) {
      if (image != nullptr) {
        XDestroyImage(image);
      }
      return refused(checked);
    }
    if (image->bits_per_pixel != 32) {
      XDestroyImage(image);
      return base::Error(std::string(PICTURE_UNUSABLE_TEXT));
    }
    copy_rows(*image, area.width, area.height, pixels);
    XDestroyImage(image);
    return {};
  }

  x11::DisplayPointer display_;
  Window root_;
  bool has_shm_ = false;
  bool has_fixes_ = false;
  SharedImage shm_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

} // namespace

base::Result<std::unique_ptr<ScreenCapture>>
open_screen_capture(std::optional<std::string> display) {
  auto opened = x11::open_display(display);
  if (!opened) {
    return std::move(opened.error());
  }
  return std::unique_ptr<ScreenCapture>(std::make_unique<XScreenCapture>(std::move(*opened)));
}

} // namespace quorvel::sys
