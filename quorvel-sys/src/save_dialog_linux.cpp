#include "quorvel/sys/save_dialog.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <utility>

namespace quorvel::sys {

// Touched on the loop's thread only.
struct SaveDialogHandle::State {
  SaveDialogRequest request;
  GtkWidget* dialog = nullptr;
  bool closed = false;
};

namespace {

void finish(SaveDialogHandle::State& state,
            base::Result<std::optional<std::filesystem::path>> outcome) {
  if (state.dialog != nullptr) {
    gtk_widget_destroy(state.dialog);
    state.dialog = nullptr;
  }
  if (!state.closed) {
    state.closed = true;
    if (state.request.chosen) {
      state.request.chosen(std::move(outcome));
    }
  }
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // A copy: destroying the dialog drops the share it held.
  const std::shared_ptr<SaveDialogHandle::State> held =
      *static_cast<std::shared_ptr<SaveDialogHandle::State>*>(data);
  SaveDialogHandle::State& state = *held;
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  finish(state, chosen);
}

void drop_state(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<SaveDialogHandle::State>*>(data);
}

} // namespace

void SaveDialogHandle::close() const {
  loop_->post([state = state_] {
    state->closed = true;
    finish(*state, std::nullopt);
  });
}

SaveDialogHandle show_save_dialog(std::shared_ptr<DesktopLoop> loop, SaveDialogRequest request) {
  auto state = std::make_shared<SaveDialogHandle::State>();
  state->request = std::move(request);
  DesktopLoop& on = *loop;
  on.post([state, windows = loop] {
    if (state->closed) {
      return;
    }
    if (!windows->has_windows()) {
      finish(*state, base::Error(std::string(NO_FILE_DIALOGS), base::ErrorKind::Unsupported));
      return;
    }
    const SaveDialogRequest& request = state->request;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.start_folder.empty()) {
      gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
    }
    gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    state->dialog = dialog;
    // The dialog keeps a share of the state until it is destroyed.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                          new std::shared_ptr<SaveDialogHandle::State>(state), drop_state,
                          GConnectFlags{});
    gtk_widget_show(dialog);
  });
  return SaveDialogHandle(std::move(loop), std::move(state));
}

} // namespace quorvel::sys
