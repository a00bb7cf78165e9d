// The People page's and the machines' dialogs and the Membership section, one at a time with
// sample data in a real GLFW window with OpenGL 3.3, as under Xvfb in the tests: `--piece
// invite` (the invite's row while it is created), `confirm` (removing a person), `add-by-id`,
// `machine` (the pieces of a machine's settings dialog) and `membership` (the leave
// confirmation). Draws `--frames N` frames (default 3), fails when OpenGL reports an error, and
// with `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/dialogs/machine_dialogs.h"
#include "quorvel/desktop/dialogs/people_dialogs.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/page_parts/membership_section.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include <optional>
#include <string>
#include <string_view>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;

namespace {

struct PeopleGalleryState {
  desktop::InviteDialog invite{.enabled = true, .busy = true};
  desktop::ConfirmPersonDialog confirm =
      desktop::confirm_person_dialog(desktop::PersonChange::Remove);
  desktop::AddByIdDialog add_by_id{
      .own_id = quorvel::crypto::EndpointId(quorvel::crypto::EndpointId::Array{
          0x3f, 0x1a, 0x77, 0x02, 0xc4, 0x9e, 0x51, 0x08, 0xaa, 0x6d, 0x13,
          0xf0, 0x2b, 0x84, 0x5c, 0xe9, 0x40, 0x07, 0xd2, 0x6b, 0x91, 0x3e,
          0xc8, 0x25, 0x7a, 0xbf, 0x64, 0x0d, 0xe3, 0x18, 0x9c, 0x56}),
      .name = "web-1"};
  desktop::MachineSettingsChoices machine{
      .machine = "nas", .accounts = {"root", "backup", "ada"}, .checking = true};
  std::optional<std::string> network = "home";
  bool confirming = true;
  desktop::AppCommands commands;
};

void draw_invite(PeopleGalleryState& state) {
  desktop::show_invite_dialog(state.invite, "Invite another device of ada@example.com",
                              [] { kit::add_muted_text("The invite works once, on one device."); });
}

void draw_confirm(PeopleGalleryState& state) {
  desktop::show_confirm_person_dialog(
      state.confirm,
      desktop::confirm_person_title(desktop::PersonChange::Remove, "ada@example.com"),
      [] { kit::add_muted_text("Her devices leave the network."); });
}

void draw_add_by_id(PeopleGalleryState& state) {
  desktop::show_add_by_id_dialog(state.add_by_id);
}

void draw_machine(PeopleGalleryState& state) {
  kit::show_modal_dialog("machine-settings", "nas", 520, [&] {
    desktop::draw_show_logs_piece(state.machine);
    ImGui::Spacing();
    desktop::draw_terminal_as_piece(state.machine);
    ImGui::Spacing();
    desktop::draw_connection_check_piece(state.machine);
  });
}

void draw_membership(PeopleGalleryState& state) {
  desktop::draw_membership_section(
      {.network = state.network, .confirming = state.confirming, .commands = state.commands});
  ImGui::Spacing();
  std::optional<std::string> none;
  bool not_confirming = false;
  desktop::draw_membership_section(
      {.network = none, .confirming = not_confirming, .commands = state.commands});
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "People gallery", .width = 900, .height = 640, .style = kit::apply_app_style};
  PeopleGalleryState state;
  using Draw = void (*)(PeopleGalleryState&);
  const std::pair<std::string_view, Draw> pieces[] = {
      {"invite", draw_invite},   {"confirm", draw_confirm},       {"add-by-id", draw_add_by_id},
      {"machine", draw_machine}, {"membership", draw_membership},
  };
  return desktop::testing::run_gallery_piece(window, argc, argv, state, pieces);
}
