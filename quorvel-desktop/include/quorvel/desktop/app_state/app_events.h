#pragma once
// The App's one event channel: the single-instance pipe's line handler, the tray and a click
// on a desktop notification send into it from their threads, and the App empties it at the
// start of every frame on the window thread.
//
//     any thread     channel->send(event)   the event is queued and the window is woken
//     window thread  channel->take_all()    every event in sending order

#include "quorvel/desktop/app_state/page.h"
#include "quorvel/desktop/tray/tray_action.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// What reaches the App through the pipe: bring the window up, show a page, open a terminal on
// the machine whose id the text names, quit, or the command-line tool asks for consent.
namespace app_event {
struct Show {
  friend bool operator==(const Show&, const Show&) = default;
};
struct ShowPage {
  Page page = Page::Machines;
  friend bool operator==(const ShowPage&, const ShowPage&) = default;
};
struct Open {
  std::string text;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};
struct CommandLine {
  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};
// A tray menu entry, or a notification's click (which shows all machines).
struct Tray {
  TrayAction action;
  friend bool operator==(const Tray&, const Tray&) = default;
};
} // namespace app_event

using AppEvent = std::variant<app_event::Show, app_event::ShowPage, app_event::Open,
                              app_event::Quit, app_event::CommandLine, app_event::Tray>;

class AppChannel {
public:
  // `wake` asks the window for a frame; called after each send, on the sender's thread.
  explicit AppChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues `event` and wakes the window; ignored once the App is gone.
  void send(AppEvent event);
  // Every event sent so far, oldest first.
  std::vector<AppEvent> take_all();
  // The App is gone: later sends are dropped.
  void close();

private:
  std::function<void()> wake_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<AppEvent> events_;
  bool closed_ = false;
};

} // namespace quorvel::desktop
