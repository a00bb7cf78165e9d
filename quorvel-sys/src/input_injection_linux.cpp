#include "quorvel/sys/input_injection.h"

#include "x_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace quorvel::sys {
namespace {

// Spare key codes kept for keysyms no key carries; more than one, so that a client reading
// the previous key still finds its keysym while the next is typed.
constexpr std::size_t MAX_SPARE_KEYS = 8;

class XInputInjection final : public InputInjection {
public:
  explicit XInputInjection(x11::DisplayPointer display) : display_(std::move(display)) {
    Display* d = display_.get();
    XDisplayKeycodes(d, &min_code_, &max_code_);
    find_spare_codes();
  }

  ~XInputInjection() override {
    // Gives the spare codes back their empty mapping.
    Display* d = display_.get();
    for (const Assigned& assigned : assigned_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(d, static_cast<int>(assigned.code), 1, &none, 1);
    }
    XSync(d, False);
  }

  base::Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    XTestFakeMotionEvent(display_.get(), -1, x, y, CurrentTime);
    return flush();
  }

  base::Result<void> button(std::uint32_t number, bool down) override {
    XTestFakeButtonEvent(display_.get(), number, down ? True : False, CurrentTime);
    return flush();
  }

  std::uint32_t primary_button() override {
    unsigned char map[32] = {};
    const int count = XGetPointerMapping(display_.get(), map, sizeof map);
    for (int i = 0; i < count; ++i) {
      if (map[i] == 1) {
        return static_cast<std::uint32_t>(i + 1);
      }
    }
    return 1;
  }

  std::optional<KeyCode> key_for(std::uint32_t keysym, bool any_level) override {
    Display* d = display_.get();
    const ::KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) {
      return std::nullopt;
    }
    if (!any_level && XkbKeycodeToKeysym(d, code, 0, 0) != keysym) {
      return std::nullopt;
    }
    return KeyCode{code};
  }

  base::Result<void> key(KeyCode key, bool down) override {
    XTestFakeKeyEvent(display_.get(), key.code, down ? True : False, CurrentTime);
    return flush();
  }

  base::Result<void> type_keysym(std::uint32_t keysym) override {
    Display* d = display_.get();
    std::optional<KeyCode> code = key_for(keysym, false);
    if (!code) {
      auto spare = spare_for(keysym);
      if (!spare) {
        return std::move(spare.error());
      }
      code = *spare;
    }
    XTestFakeKeyEvent(d, code->code, True, CurrentTime);
    XTestFakeKeyEvent(d, code->code, False, CurrentTime);
    return flush();
  }

  base::Result<void> flush() override {
    x11::ErrorTrap trap(display_.get());
    if (auto done = trap.finish(); !done) {
      return std::move(done.error()).context("{}", INPUT_REFUSED_TEXT);
    }
    return {};
  }

private:
  struct Assigned {
    std::uint32_t code = 0;
    std::uint32_t keysym = 0;
  };

  void find_spare_codes() {
    Display* d = display_.get();
    int per_code = 0;
    const int count = max_code_ - min_code_ + 1;
    KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(min_code_), count, &per_code);
    if (map == nullptr) {
      return;
    }
    // From the top: the highest codes are the least likely to be on a real key.
    for (int code = max_code_; code >= min_code_ && free_codes_.size() < MAX_SPARE_KEYS; --code) {
      const KeySym* syms = map + std::ptrdiff_t(code - min_code_) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        free_codes_.push_back(static_cast<std::uint32_t>(code));
      }
    }
    XFree(map);
  }

  base::Result<KeyCode> spare_for(std::uint32_t keysym) {
    for (const Assigned& assigned : assigned_) {
      if (assigned.keysym == keysym) {
        return KeyCode{assigned.code};
      }
    }
    std::uint32_t code = 0;
    if (!free_codes_.empty()) {
      code = free_codes_.back();
      free_codes_.pop_back();
    } else if (!assigned_.empty()) {
      code = assigned_.front().code;
      assigned_.pop_front();
    } else {
      return base::Error(std::string(NO_SPARE_KEY_TEXT));
    }
    KeySym sym = keysym;
    XChangeKeyboardMapping(display_.get(), static_cast<int>(code), 1, &sym, 1);
    assigned_.push_back({code, keysym});
    if (auto mapped = flush(); !mapped) {
      return std::move(mapped.error());
    }
    return KeyCode{code};
  }

  x11::DisplayPointer display_;
  int min_code_ = 8;
  int max_code_ = 255;
  std::vector<std::uint32_t> free_codes_;
  // Oldest first.
  std::deque<Assigned> assigned_;
};

} // namespace

base::Result<std::unique_ptr<InputInjection>>
open_input_injection(std::optional<std::string> display) {
  auto opened = x11::open_display(display);
  if (!opened) {
    return std::move(opened.error());
  }
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(opened->get(), &event_base, &error_base, &major, &minor) == 0) {
    return base::Error(std::string(NO_INPUT_EXTENSION_TEXT));
  }
  return std::unique_ptr<InputInjection>(std::make_unique<XInputInjection>(std::move(*opened)));
}

} // namespace quorvel::sys
