/*
 * Small helpers for the pages' state: notices for pages that are not in the build, the saved
 * terminal font size, and functions that open or reset something for a machine. The latter only
 * write to the page structs they are given; drawing happens elsewhere.
 */
#include "quorvel/desktop/pages/page_states.h"

#include "quorvel/desktop/kit/palette.h"

#include <fmt/format.h>
#include <imgui.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quorvel::desktop {

namespace {

// TextUnformatted prints the text as it is, so a percent sign in it is not read as a format.
void draw_muted_line(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

} // namespace

void draw_page_not_in_build(Page page) {
  // The format is a named constant passed through fmt::runtime, so fmt checks it when this runs.
  // It has to fit a single argument, the title.
  draw_muted_line(fmt::format(fmt::runtime(NOT_IN_BUILD_FORMAT), page_title(page)));
}

void draw_welcome_not_in_build() {
  draw_muted_line(std::string(WELCOME_NOT_IN_BUILD));
}

// Gives the default when the file can't be opened, isn't valid TOML, lacks the key or holds a
// value that is not a number. A whole number such as 14 is accepted too, as toml++ converts it to
// double.
float read_terminal_font_size(const std::filesystem::path& settings_folder) {
  std::ifstream file(settings_folder / TERMINALS_FILE, std::ios::binary);
  if (!file) {
    return DEFAULT_TERMINAL_FONT_SIZE;
  }
  std::ostringstream text;
  text << file.rdbuf();
  try {
    const toml::table document = toml::parse(text.str());
    if (const toml::node* size = document.get("font_size")) {
      if (std::optional<double> value = size->value<double>()) {
        return static_cast<float>(*value);
      }
      return DEFAULT_TERMINAL_FONT_SIZE;
    }
  } catch (const toml::parse_error&) {
  }
  return DEFAULT_TERMINAL_FONT_SIZE;
}

// The tab takes the smallest number not in use: with tabs 1 and 3 open the new one gets 2, with
// none open 1. It still goes to the end of the list, so number and position can differ.
void open_terminal_tab(TerminalsPage& page, std::string title, const crypto::EndpointId& machine,
                       std::optional<std::string> run_as) {
  std::uint32_t number = 1;
  while (std::any_of(page.tabs.begin(), page.tabs.end(),
                     [&](const TerminalTab& tab) { return tab.number == number; })) {
    ++number;
  }
  page.tabs.push_back({std::move(title), machine, std::move(run_as), number});
}

void open_machine_screen_view(ScreensPage& page, AppState& state, std::string title,
                              const crypto::EndpointId& machine) {
  // Stays null when the session doesn't list the machine; is_here is asked either way.
  const proto::Device* device = nullptr;
  for (const proto::Device& candidate : state.session.devices) {
    if (candidate.id == machine) {
      device = &candidate;
    }
  }
  page.view = ScreenView{std::move(title), machine, state.here.is_here(machine, device)};
}

void open_files_for_machine(FilesPage& page, std::string title, const crypto::EndpointId& machine) {
  page.machine = FilesMachine{std::move(title), machine};
}

void reset_files_page(FilesPage& page) {
  page = FilesPage{};
}

void begin_port_for_machine(PortsPage& page, const crypto::EndpointId& machine) {
  // Replaces the whole form, so anything typed in it before is lost; only the machine is filled
  // in.
  page.form = NewPortForm{machine.to_string(), "", "", ""};
}

} // namespace quorvel::desktop
