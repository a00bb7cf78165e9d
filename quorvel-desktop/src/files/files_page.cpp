#include "quorvel/desktop/files/files_page.h"

namespace quorvel::desktop {

void open_files_for_machine(FilesPage& page, std::string title, const crypto::EndpointId& machine) {
  page.machine = FilesMachine{std::move(title), machine};
}

void reset_files_page(FilesPage& page) {
  page = FilesPage{};
}

FilesAsked draw_files(const FilesView&) {
  draw_page_not_in_build(FilesPage::PAGE);
  return {};
}

void apply_files_asked(FilesPage&, const FilesAsked&, PageContext&) {}

void show_page(FilesPage& page, PageContext& context) {
  apply_files_asked(page, draw_files(FilesView{page}), context);
}

void take_command(FilesPage& page, command::OpenFiles& command, PageContext& context) {
  open_files_for_machine(page, std::move(command.title), command.machine);
  context.shown.current = FilesPage::PAGE;
}

void network_left(FilesPage& page, PageContext&) {
  reset_files_page(page);
}

} // namespace quorvel::desktop
