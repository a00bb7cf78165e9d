#include "quorvel/sys/desktop_notification.h"

#include <gio/gio.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <memory>
#include <string>
#include <utility>

namespace quorvel::sys {

namespace {

// What a shown notification keeps until the daemon closes it.
struct Shown {
  std::function<void()> on_click;
};

void on_default_action(NotifyNotification*, char*, gpointer data) {
  if (auto& click = static_cast<Shown*>(data)->on_click) {
    click();
  }
}

void drop_shown(gpointer data) {
  delete static_cast<Shown*>(data);
}

void release_when_closed(NotifyNotification* notification, gpointer) {
  g_object_unref(notification);
}

// GLib's session bus ends the process when the bus goes away; the app only loses its
// notifications then. The connection is the one libnotify uses, made again after a loss.
void keep_running_without_bus() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
}

base::Result<void> show_on_loop(DesktopNotificationRequest& request) {
  keep_running_without_bus();
  // Once per process; libnotify keeps the name for every later notification.
  if (!notify_is_initted() && !notify_init(std::string(NOTIFICATION_APP_NAME).c_str())) {
    return base::Error(std::string(DESKTOP_DID_NOT_SHOW_IT));
  }
  const std::string picture = request.picture.string();
  NotifyNotification* notification = notify_notification_new(
      request.title.c_str(), request.body.empty() ? nullptr : request.body.c_str(),
      picture.empty() ? nullptr : picture.c_str());
  notify_notification_set_hint_string(notification, "desktop-entry",
                                      std::string(NOTIFICATION_DESKTOP_ENTRY).c_str());
  notify_notification_add_action(notification, "default", "Show", on_default_action,
                                 new Shown{std::move(request.on_click)}, drop_shown);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::string cause = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    g_object_unref(notification);
    return base::Error(std::move(cause)).context("{}", DESKTOP_DID_NOT_SHOW_IT);
  }
  // The notification lives on for its click until the daemon closes it.
  g_signal_connect(notification, "closed", G_CALLBACK(release_when_closed), nullptr);
  return base::ok();
}

} // namespace

void show_desktop_notification(DesktopLoop& loop, DesktopNotificationRequest request) {
  loop.post([request = std::make_shared<DesktopNotificationRequest>(std::move(request))] {
    base::Result<void> outcome = show_on_loop(*request);
    if (request->shown) {
      request->shown(std::move(outcome));
    }
  });
}

} // namespace quorvel::sys
