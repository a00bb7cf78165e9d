/*
 * Shows one GTK file dialog for each request and reports its outcome through the request's
 * `chosen` callback. `show_file_dialog` and `close` only post work, so the dialog and the shared
 * `State` are touched on the loop. An answer, a refusal for want of windows and a close all end in
 * `finish`, which destroys the dialog and calls `chosen` at most once.
 */
#include "quorvel/sys/file_dialog.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <utility>

namespace quorvel::sys {

// Touched on the loop's thread only.
struct FileDialogHandle::State {
  FileDialogRequest request;
  // The reference that `gtk_file_chooser_native_new` returned, held from creation until `finish`
  // hands it to the idle callback; null outside that time.
  GtkFileChooserNative* dialog = nullptr;
  bool closed = false;
};

namespace {

using Chosen = base::Result<std::vector<std::filesystem::path>>;

gboolean release_dialog(gpointer dialog) {
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

// May run more than once for a state: the null `dialog` and the set `closed` turn each later call
// into nothing. `closed` is set before `chosen` runs, so nothing the callback starts can report a
// second outcome.
void finish(FileDialogHandle::State& state, Chosen outcome) {
  if (state.dialog != nullptr) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(state.dialog));
    // Let go once the loop is idle: this may run inside the dialog's own "response" signal.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, release_dialog, state.dialog, nullptr);
    state.dialog = nullptr;
  }
  if (!state.closed) {
    state.closed = true;
    if (state.request.chosen) {
      state.request.chosen(std::move(outcome));
    }
  }
}

std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<const char*>(item->data));
  }
  // GTK gives the caller both the list and its strings, so both are freed here; `paths` has its
  // own copies by then.
  g_slist_free_full(names, g_free);
  return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // A copy: destroying the dialog drops the share it held.
  const std::shared_ptr<FileDialogHandle::State> held =
      *static_cast<std::shared_ptr<FileDialogHandle::State>*>(data);
  // Stays empty for any response but accept, so a cancelled dialog is reported as a success with
  // no paths, not as an error.
  std::vector<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    chosen = chosen_paths(GTK_FILE_CHOOSER(dialog));
  }
  finish(*held, std::move(chosen));
}

void drop_state(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<FileDialogHandle::State>*>(data);
}

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
  case FileDialogKind::OpenFiles:
    return GTK_FILE_CHOOSER_ACTION_OPEN;
  case FileDialogKind::ChooseFolder:
    return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  case FileDialogKind::SaveFile:
    return GTK_FILE_CHOOSER_ACTION_SAVE;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

const char* accept_label(FileDialogKind kind) {
  switch (kind) {
  case FileDialogKind::OpenFiles:
    return "_Open";
  case FileDialogKind::ChooseFolder:
    return "_Select";
  case FileDialogKind::SaveFile:
    return "_Save";
  }
  return "_Open";
}

} // namespace

void FileDialogHandle::close() const {
  // The task holds its own share of the state, so the handle may be gone when it runs. Setting
  // `closed` first makes `finish` destroy the dialog without calling `chosen`.
  loop_->post([state = state_] {
    state->closed = true;
    finish(*state, std::vector<std::filesystem::path>());
  });
}

FileDialogHandle show_file_dialog(std::shared_ptr<DesktopLoop> loop, FileDialogRequest request) {
  auto state = std::make_shared<FileDialogHandle::State>();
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
    const FileDialogRequest& request = state->request;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), nullptr, action_of(request.kind),
                                    accept_label(request.kind), "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Only local files have the plain paths that `chosen_paths` reads.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == FileDialogKind::OpenFiles);
    if (request.kind == FileDialogKind::SaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
    }
    if (!request.start_folder.empty()) {
      gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
    }
    // State and dialog now refer to each other; `finish` breaks the circle by destroying the
    // dialog.
    state->dialog = dialog;
    // The dialog keeps a share of the state until it is destroyed.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                          new std::shared_ptr<FileDialogHandle::State>(state), drop_state,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return FileDialogHandle(std::move(loop), std::move(state));
}

} // namespace quorvel::sys
