// A desktop for the remote screen's end-to-end test: one window over the whole X screen painted
// in four coloured quadrants, which prints each pointer press, key press and pointer move it
// gets on its own line, flushed at once:
//
//     ready                      the quadrants are painted
//     button X Y BUTTON          a ButtonPress at (X, Y) of the screen
//     key NAME                   a KeyPress, as its keysym's name ("h", "Return")
//     motion X Y                 a MotionNotify at (X, Y)
//
// The window takes the keyboard focus, so that keys typed on the screen reach it.

#include <cstdio>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Top left, top right, bottom left, bottom right; the test compares the same values.
constexpr unsigned long QUADRANTS[4] = {0xdc2828, 0x28c83c, 0x2850dc, 0xe6d228};

void paint(Display* display, Window window, GC gc, int width, int height) {
  const int half_width = width / 2;
  const int half_height = height / 2;
  const int left[4] = {0, half_width, 0, half_width};
  const int top[4] = {0, 0, half_height, half_height};
  for (int i = 0; i < 4; ++i) {
    XSetForeground(display, gc, QUADRANTS[i]);
    XFillRectangle(display, window, gc, left[i], top[i], static_cast<unsigned>(width - half_width),
                   static_cast<unsigned>(height - half_height));
  }
  XSync(display, False);
}

} // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, screen);
  attributes.event_mask =
      ExposureMask | ButtonPressMask | KeyPressMask | PointerMotionMask | StructureNotifyMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XMapRaised(display, window);
  bool ready = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
    case MapNotify:
      XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
      break;
    case Expose:
      if (event.xexpose.count == 0) {
        paint(display, window, gc, width, height);
        if (!ready) {
          ready = true;
          std::printf("ready\n");
        }
      }
      break;
    case ButtonPress:
      std::printf("button %d %d %u\n", event.xbutton.x_root, event.xbutton.y_root,
                  event.xbutton.button);
      break;
    case KeyPress: {
      const KeySym symbol = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(symbol);
      std::printf("key %s\n", name != nullptr ? name : "?");
      break;
    }
    case MotionNotify:
      std::printf("motion %d %d\n", event.xmotion.x_root, event.xmotion.y_root);
      break;
    default:
      break;
    }
    std::fflush(stdout);
  }
}
