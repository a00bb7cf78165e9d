#pragma once
// The Files page: the machine whose files it shows. Its drawing is not in this build: it draws
// the one line that says so and asks for nothing.
//
//     frame:  draw_files(view) -> FilesAsked -> apply_files_asked(page, ...)

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>

namespace quorvel::desktop {

struct FilesMachine {
  std::string title;
  crypto::EndpointId machine;
};

// What the page keeps between frames.
struct FilesPage {
  static constexpr Page PAGE = Page::Files;
  std::optional<FilesMachine> machine;
};

void open_files_for_machine(FilesPage& page, std::string title, const crypto::EndpointId& machine);
// A fresh page in place of the old one.
void reset_files_page(FilesPage& page);

struct FilesView {
  const FilesPage& page;
};

struct FilesAsked {
  friend bool operator==(const FilesAsked&, const FilesAsked&) = default;
};

FilesAsked draw_files(const FilesView& view);
void apply_files_asked(FilesPage& page, const FilesAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(FilesPage& page, PageContext& context);
// The machine's files opened, and the page shown.
void take_command(FilesPage& page, command::OpenFiles& command, PageContext& context);
// After this device left its network: a fresh page.
void network_left(FilesPage& page, PageContext& context);

} // namespace quorvel::desktop
