/*
 * Asks the desktop's file manager over the session bus to show a file. The request is posted to
 * the loop, sent from there without waiting for the reply, and answered in `on_answer`. Each path
 * through the code calls `done` once, with success or with the cause of the failure.
 */
#include "quorvel/sys/file_manager.h"

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace quorvel::sys {

namespace {

struct Call {
  std::function<void(base::Result<void>)> done;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the `Call` that `ask_on_loop` allocated, so it is freed on both ways out.
  const std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    std::string cause = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    call->done(base::Error(std::move(cause)));
    return;
  }
  g_variant_unref(reply);
  call->done(base::ok());
}

void ask_on_loop(const std::filesystem::path& file, std::function<void(base::Result<void>)> done) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string cause = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    done(base::Error(std::move(cause)));
    return;
  }
  // A lost bus must not end the app, as GLib's default would.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Fails for a relative path, which has no file URI.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string cause = error != nullptr ? error->message : "not an absolute path";
    g_clear_error(&error);
    g_object_unref(bus);
    done(base::Error(std::move(cause)));
    return;
  }
  const gchar* uris[] = {uri, nullptr};
  // The variant copies the strings, so `uri` can be freed at once. It starts out floating and the
  // call below takes it over, so it needs no unref here.
  GVariant* arguments = g_variant_new("(^ass)", uris, "");
  g_free(uri);
  const std::string name(FILE_MANAGER_BUS_NAME);
  const std::string object(FILE_MANAGER_OBJECT);
  g_dbus_connection_call(bus, name.c_str(), object.c_str(), name.c_str(), "ShowItems", arguments,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_answer,
                         new Call{std::move(done)});
  // Drops only this function's reference; the pending call keeps the connection alive until its
  // answer.
  g_object_unref(bus);
}

} // namespace

void show_in_file_manager(DesktopLoop& loop, std::filesystem::path file,
                          std::function<void(base::Result<void>)> done) {
  loop.post([file = std::move(file), done = std::move(done)]() mutable {
    ask_on_loop(file, std::move(done));
  });
}

} // namespace quorvel::sys
