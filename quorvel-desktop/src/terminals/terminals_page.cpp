#include "quorvel/desktop/terminals/terminals_page.h"

#include "state_files/toml_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quorvel::desktop {

float read_terminal_font_size(const std::filesystem::path& settings_folder) {
  std::ifstream file(settings_folder / TERMINALS_FILE, std::ios::binary);
  if (!file) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  std::ostringstream text;
  text << file.rdbuf();
  const base::Result<toml::table> document = parse_toml(text.str());
  if (!document) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  if (const toml::node* size = document->get("font_size")) {
    if (std::optional<double> value = size->value<double>()) {
      return static_cast<float>(*value);
    }
  }
  return DEFAULT_TERMINAL_FONT_SIZE;
}

void open_terminal_tab(TerminalsPage& page, std::string title, const crypto::EndpointId& machine,
                       std::optional<std::string> run_as) {
  std::uint32_t number = 1;
  while (std::any_of(page.tabs.begin(), page.tabs.end(),
                     [&](const TerminalTab& tab) { return tab.number == number; })) {
    ++number;
  }
  page.tabs.push_back({std::move(title), machine, std::move(run_as), number});
}

TerminalsAsked draw_terminals(const TerminalsView&) {
  draw_page_not_in_build(TerminalsPage::PAGE);
  return {};
}

void apply_terminals_asked(TerminalsPage&, const TerminalsAsked&, PageContext&) {}

void show_page(TerminalsPage& page, PageContext& context) {
  apply_terminals_asked(page, draw_terminals(TerminalsView{page}), context);
}

void read_page_files(TerminalsPage& page, PageContext& context) {
  page.font_size = read_terminal_font_size(context.state.folders.settings);
}

void take_command(TerminalsPage& page, command::OpenTerminal& command, PageContext& context) {
  open_terminal_tab(page, std::move(command.title), command.machine, std::move(command.run_as));
  context.shown.current = TerminalsPage::PAGE;
}

} // namespace quorvel::desktop
