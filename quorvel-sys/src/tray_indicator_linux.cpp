/*
 * Shows an icon with a menu in the desktop's tray through GTK and the Ayatana indicator library.
 * GTK work is posted to the DesktopLoop in closures that share ownership of Native, so one still
 * queued can run after the TrayIndicator is gone. start returns before the icon exists, with the
 * status at Starting, and its closure settles that as Shown or Failed. update changes or replaces
 * the menu, and the destructor posts the teardown. The status and the failure text are guarded by
 * a mutex, so other threads can read them.
 */
#include "quorvel/sys/tray_indicator.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <utility>

namespace quorvel::sys {

// State shared by the TrayIndicator and the closures it posts. Menu items get a plain pointer to
// it as signal data, so it has to live as long as they can be activated.
struct TrayIndicator::Native {
  mutable std::mutex mutex;
  // Guarded by mutex.
  Status status = Status::Starting;
  std::string failure;

  // The loop's thread only.
  std::function<void(std::string)> on_choice;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  // Called on the loop's thread, while status and failure may be called from another; hence the
  // lock.
  void settle(Status settled, std::string why) {
    const std::lock_guard lock(mutex);
    status = settled;
    failure = std::move(why);
  }
};

namespace {

constexpr const char* ID_KEY = "quorvel-tray-id";
constexpr const char* HANDLER_KEY = "quorvel-tray-handler";

// Whether a session bus is there to ask, without letting GLib start one of its own.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  // The usual socket of a user's session bus: XDG_RUNTIME_DIR=/run/user/1000 gives
  // /run/user/1000/bus. Passing an error_code turns a file system error into false instead of an
  // exception.
  return runtime && *runtime &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// Whether a host that shows status notifier items has registered with the bus's watcher.
bool tray_host_registered() {
  if (!session_bus_known()) {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // This blocks the calling thread for up to 2000 milliseconds. An error, such as no watcher on
  // the bus, counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The reply is a tuple around a variant, and unpacking it gives a new reference, so value and
  // reply are both released. The type is checked because another program supplies the value and
  // g_variant_get_boolean accepts only a boolean.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), ID_KEY));
  auto* native = static_cast<TrayIndicator::Native*>(data);
  // on_choice is empty once the destructor's closure has run, so a late activation is dropped.
  if (id != nullptr && native->on_choice) {
    native->on_choice(id);
  }
}

void listen(GtkWidget* item, const TrayEntry& entry, TrayIndicator::Native* native) {
  // The item owns this copy of the id and frees it when it goes away, so the entry need not
  // outlive the call.
  g_object_set_data_full(G_OBJECT(item), ID_KEY, g_strdup(entry.id.c_str()), g_free);
  const gulong handler = g_signal_connect(item, "activate", G_CALLBACK(on_activate), native);
  // Kept so that set_tick can find and block this handler.
  g_object_set_data(G_OBJECT(item), HANDLER_KEY, GUINT_TO_POINTER(handler));
}

// Sets the tick as the app says, without reporting it as a choice.
void set_tick(GtkWidget* item, bool checked) {
  const auto handler =
      static_cast<gulong>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), HANDLER_KEY)));
  // Changing the tick emits "activate", which would reach on_activate as if the user had clicked.
  // Items without a stored handler have nothing to block.
  if (handler != 0) {
    g_signal_handler_block(item, handler);
  }
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  if (handler != 0) {
    g_signal_handler_unblock(item, handler);
  }
}

// Declared ahead because make_item and make_menu call each other for submenus.
GtkWidget* make_menu(const std::vector<TrayEntry>& entries, TrayIndicator::Native* native);

GtkWidget* make_item(const TrayEntry& entry, TrayIndicator::Native* native) {
  GtkWidget* item = nullptr;
  switch (entry.kind) {
  case TrayEntry::Kind::Label:
    item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_widget_set_sensitive(item, FALSE);
    break;
  case TrayEntry::Kind::Action:
    item = gtk_menu_item_new_with_label(entry.text.c_str());
    listen(item, entry, native);
    break;
  case TrayEntry::Kind::Check:
    item = gtk_check_menu_item_new_with_label(entry.text.c_str());
    // The first tick is set before listen connects the handler, so it is not reported as a choice.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    listen(item, entry, native);
    break;
  case TrayEntry::Kind::Submenu:
    item = gtk_menu_item_new_with_label(entry.text.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), make_menu(entry.items, native));
    break;
  case TrayEntry::Kind::Separator:
    item = gtk_separator_menu_item_new();
    break;
  }
  gtk_widget_show(item);
  return item;
}

GtkWidget* make_menu(const std::vector<TrayEntry>& entries, TrayIndicator::Native* native) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayEntry& entry : entries) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_item(entry, native));
  }
  return menu;
}

// Texts and ticks of a menu of the same shape.
void update_menu(GtkWidget* menu, const std::vector<TrayEntry>& entries) {
  // Items are matched to entries by position, so kinds and order must be those the menu was made
  // with. The ids stored by listen are not changed here; new ids need a new menu.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GList* child = children;
  for (const TrayEntry& entry : entries) {
    if (child == nullptr) {
      break;
    }
    auto* item = GTK_WIDGET(child->data);
    if (entry.kind != TrayEntry::Kind::Separator) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.text.c_str());
    }
    if (entry.kind == TrayEntry::Kind::Check) {
      set_tick(item, entry.checked);
    }
    if (entry.kind == TrayEntry::Kind::Submenu) {
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        update_menu(submenu, entry.items);
      }
    }
    child = child->next;
  }
  // Frees only the list; the items still belong to the menu.
  g_list_free(children);
}

void set_menu(TrayIndicator::Native& native, const std::vector<TrayEntry>& entries) {
  GtkWidget* menu = make_menu(entries, &native);
  // A new menu starts with a floating reference, which this turns into one that native owns. The
  // old menu is released only after the indicator has been given the new one.
  g_object_ref_sink(menu);
  app_indicator_set_menu(native.indicator, GTK_MENU(menu));
  if (native.menu != nullptr) {
    g_object_unref(native.menu);
  }
  native.menu = menu;
}

void set_look(TrayIndicator::Native& native, const TrayLook& look) {
  app_indicator_set_icon_theme_path(native.indicator, look.icon_folder.c_str());
  // The title doubles as the icon's description for accessibility tools.
  app_indicator_set_icon_full(native.indicator, look.icon_name.c_str(), look.title.c_str());
  app_indicator_set_title(native.indicator, look.title.c_str());
}

} // namespace

std::shared_ptr<TrayIndicator> TrayIndicator::start(std::shared_ptr<DesktopLoop> loop,
                                                    std::vector<TrayEntry> entries, TrayLook look,
                                                    std::function<void(std::string id)> on_choice,
                                                    std::function<void()> on_status) {
  auto native = std::make_shared<Native>();
  // Set before the closure is posted, while no other thread can see native, so no lock is needed.
  native->on_choice = std::move(on_choice);
  std::shared_ptr<TrayIndicator> tray(new TrayIndicator(loop, native));
  loop->post([loop, native, entries = std::move(entries), look = std::move(look),
              on_status = std::move(on_status)] {
    // Without a host the icon would appear nowhere. On this path indicator stays null, which makes
    // later updates do nothing.
    if (!loop->has_windows() || !tray_host_registered()) {
      native->settle(Status::Failed, std::string(NO_TRAY));
    } else {
      native->indicator = app_indicator_new("quorvel", look.icon_name.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      set_look(*native, look);
      set_menu(*native, entries);
      // Made active last, when the icon and the menu are in place.
      app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_ACTIVE);
      native->settle(Status::Shown, "");
    }
    // Runs on the loop's thread after settle has let go of the mutex, so the callback can call
    // status or failure without a deadlock.
    if (on_status) {
      on_status();
    }
  });
  return tray;
}

TrayIndicator::TrayIndicator(std::shared_ptr<DesktopLoop> loop, std::shared_ptr<Native> native)
    : loop_(std::move(loop)), native_(std::move(native)) {}

TrayIndicator::~TrayIndicator() {
  // Posted because the GTK objects belong to the loop's thread, while the destructor may run on
  // another. The closure holds its own share of Native, which therefore outlives this object until
  // the teardown is done.
  loop_->post([native = native_] {
    native->on_choice = nullptr;
    if (native->indicator != nullptr) {
      // Hides the icon before the reference to the indicator is given up.
      app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(native->indicator);
      native->indicator = nullptr;
    }
    if (native->menu != nullptr) {
      g_object_unref(native->menu);
      native->menu = nullptr;
    }
  });
}

void TrayIndicator::update(std::vector<TrayEntry> entries, TrayLook look, bool same_shape) {
  loop_->post([native = native_, entries = std::move(entries), look = std::move(look), same_shape] {
    // Null when start found no tray to use; the update is then dropped.
    if (native->indicator == nullptr) {
      return;
    }
    set_look(*native, look);
    // With same_shape the caller promises that kinds, order and ids match the present menu, and
    // the existing widgets are kept. Otherwise the whole menu is built anew.
    if (same_shape && native->menu != nullptr) {
      update_menu(native->menu, entries);
    } else {
      set_menu(*native, entries);
    }
  });
}

TrayIndicator::Status TrayIndicator::status() const {
  const std::lock_guard lock(native_->mutex);
  return native_->status;
}

std::string TrayIndicator::failure() const {
  const std::lock_guard lock(native_->mutex);
  return native_->failure;
}

} // namespace quorvel::sys
