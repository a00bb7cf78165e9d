#include "quorvel/sys/desktop_loop.h"

#include "quorvel/sys/thread_name.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

namespace quorvel::sys {

struct DesktopLoop::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::atomic<bool> windows{false};
};

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

} // namespace

std::shared_ptr<DesktopLoop> DesktopLoop::start() {
  static const std::shared_ptr<DesktopLoop> loop = [] {
    auto state = std::make_shared<State>();
    // GTK works on the default main context; the loop's thread takes it over.
    state->context = g_main_context_default();
    state->loop = g_main_loop_new(state->context, FALSE);
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    // The thread holds the state too: it may outlive the loop's object (below).
    state->thread = std::thread([state, &started] {
      name_current_thread("desktop-loop");
      g_main_context_acquire(state->context);
      state->windows = gtk_init_check(nullptr, nullptr) != FALSE;
      started.set_value();
      g_main_loop_run(state->loop);
      g_main_context_release(state->context);
    });
    ready.wait();
    return std::shared_ptr<DesktopLoop>(new DesktopLoop(std::move(state)));
  }();
  return loop;
}

DesktopLoop::DesktopLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}

DesktopLoop::~DesktopLoop() {
  // Quit from inside the loop: a quit before the loop runs would be undone by its start.
  GMainLoop* loop = state_->loop;
  post([loop] { g_main_loop_quit(loop); });
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // The last owner let go in work the loop ran (at the process's end, say): the loop ends
    // once that work returns, and its thread with it.
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
  g_main_loop_unref(state_->loop);
}

void DesktopLoop::post(std::function<void()> work) {
  g_main_context_invoke_full(state_->context, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(work)), drop_posted);
}

bool DesktopLoop::has_windows() const {
  return state_->windows;
}

} // namespace quorvel::sys
