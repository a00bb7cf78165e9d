// The HTTPS card and the exits pieces that the Names tab, a machine's panel and the Access page
// host, one at a time with sample data in a real window:
//
//     https         the HTTPS card of an admin's device with authorities, trust and fronts
//     serve-https   the serve dialog over it, with a machine chosen and a port typed
//     exits-pieces  three machines' exit states and "Internet through exits" with two rules
//
// Run: quorvel-desktop-https-exits-gallery --piece NAME [--frames N --screenshot PATH]

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/dialogs/network_settings_dialogs.h"
#include "quorvel/desktop/exits/exits_section.h"
#include "quorvel/desktop/https_section/https_section.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include "quorvel/mesh/node/device_key.h"

#include <imgui.h>

#include <string>
#include <vector>

namespace {

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;
namespace mesh = quorvel::mesh;
namespace proto = quorvel::proto;

// Every call generates a new key, so ids differ between machines and from run to run. Code that
// needs a machine's id later must keep the returned device, as ExitsSample does with its machines
// list.
proto::Device sample_machine(std::string name) {
  proto::Device device;
  device.id = mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.kind = proto::DeviceKind::Agent;
  device.online = true;
  device.info.os = "linux";
  return device;
}

// The arguments follow the field order of proto::Front: name, target, host. front("wiki", "3100")
// leaves the host empty, while front(std::nullopt, "8080", "intra.example") has a host and no
// name.
proto::Front front(std::optional<std::string> name, std::string to,
                   std::optional<std::string> host = std::nullopt) {
  return proto::Front{std::move(name), std::move(to), std::move(host)};
}

desktop::HttpsSection sample_https() {
  desktop::HttpsSection data;
  data.on = true;
  data.authorities = {{"ada-laptop", 1830297600000}, {"bo-desk", 1830384000000}};
  data.stale_here = 1;
  data.machine_states = {{"nas", "Certificate until 2027-03-02, for nas.office.quorvel"},
                         {"pi", "Asked 2 minutes ago; the next admin's app signs it"}};
  // In both entries a front marked true inside Serving also stands in the machine's own list of
  // fronts, and the one marked false, 8080 at intra.example, does not. "grafana" is listed but
  // absent from Serving, so the card also gets a front with no state.
  data.serving = {
      {"nas",
       {"nas.office.quorvel", "wiki.office.quorvel"},
       {front("wiki", "3100"), front("grafana", "3000")},
       proto::Serving{true,
                      {{front(std::nullopt, "8080", "intra.example"), false, std::nullopt},
                       {front("wiki", "3100"), true, std::nullopt}},
                      std::nullopt},
       0},
      {"pi",
       {"pi.office.quorvel"},
       {front(std::nullopt, "80")},
       proto::Serving{false,
                      {{front(std::nullopt, "80"), true,
                        "admins may not choose yet: run `quorveld https admins on` here"}},
                      std::nullopt},
       0},
  };
  return data;
}

// Both HTTPS pieces draw through here. The caller owns `serve`, so the caller decides whether a
// dialog that the card asks for lives on or is dropped.
void draw_https_card(const desktop::HttpsSection& data,
                     std::optional<desktop::ServeDialog>& serve) {
  // Lives for one call only, so an action the card asks for is dropped at the end of the frame and
  // nothing is carried out.
  std::optional<mesh::HttpsAction> pending;
  ImGui::BeginChild("card", ImVec2(820, 0));
  kit::show_section_card(
      desktop::HTTPS_CARD_TITLE,
      "Web pages on the network\u2019s machines at https://<machine>.office.quorvel, with "
      "certificates that every device trusts for this domain only.",
      std::nullopt, [&] {
        desktop::show_https_card_content(desktop::HttpsCardView{data, true, false}, serve, pending);
      });
  // ImGui wants EndChild after every BeginChild, whatever BeginChild returned.
  ImGui::EndChild();
}

void draw_https() {
  static const desktop::HttpsSection data = sample_https();
  std::optional<desktop::ServeDialog> serve;
  draw_https_card(data, serve);
}

// The card is drawn first and the dialog after it. The dialog is static, so its fields last from
// frame to frame, while the check and the flags are made anew each time.
void draw_serve_https() {
  static const desktop::HttpsSection data = sample_https();
  static desktop::ServeDialog dialog{"pi", "3100", "", std::nullopt};
  // Takes any dialog the card would open, because this piece shows its own.
  std::optional<desktop::ServeDialog> ignored;
  draw_https_card(data, ignored);
  // Holds either the finished request or a text. It is worked out before the body is drawn, so a
  // change the body makes to the dialog counts from the next frame.
  const std::variant<desktop::ServeRequest, std::string> check =
      desktop::check_serve_dialog(dialog);
  desktop::ServeHttpsDialog row{.enabled = std::holds_alternative<desktop::ServeRequest>(check)};
  desktop::ServeDialogFlags flags;
  desktop::show_serve_https_dialog(
      row, [&] { desktop::serve_dialog_body(dialog, data.serving, check, false, flags); });
}

// Members are set up in the order they are declared, so the machines have their generated ids
// before the constructor body puts those ids in the session and the exits view.
struct ExitsSample {
  desktop::AppState state{.here = desktop::HereCache({"ada-laptop", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  desktop::ExitsState exits;
  std::vector<proto::Device> machines = {sample_machine("nas"), sample_machine("pi"),
                                         sample_machine("gateway")};
  ExitsSample() {
    state.session.devices = desktop::SharedList<proto::Device>(machines);
    // The first list names nas and pi and the third names nas and gateway. The three machines so
    // cover being in both lists, only in the first and only in the third.
    exits.view.set_value(mesh::ExitsView{
        {{3, machines[0].id}, {4, machines[1].id}},
        {{7, {proto::Selector{proto::Selector::Any{}}, proto::Selector{proto::Selector::Any{}}}},
         {8,
          {proto::Selector{proto::Selector::Tag{"laptop"}},
           proto::Selector{proto::Selector::Device{"pi"}}}}},
        {{machines[0].id, 1, false}, {machines[2].id, 1, false}},
        true});
  }
};

void draw_exits() {
  // Made on the first draw and never destroyed, so the rule form and the random ids stay the same
  // through all frames.
  static ExitsSample* const sample = new ExitsSample; // NOLINT
  ImGui::BeginChild("exits", ImVec2(820, 0));
  for (const proto::Device& machine : sample->machines) {
    // The same controls are drawn for each machine, so the name goes on the ID stack to keep their
    // ImGui IDs apart. The names must stay distinct.
    ImGui::PushID(machine.name.c_str());
    kit::add_heading(machine.name);
    desktop::show_exit_state(sample->exits, sample->state, machine, std::nullopt);
    ImGui::Dummy({0, 12});
    ImGui::PopID();
  }
  // Filled only when empty: edits to the form survive the next frame, and a form that was closed
  // comes back.
  if (!sample->exits.form) {
    sample->exits.form = desktop::ExitRuleForm{"tag:laptop", "", std::nullopt};
  }
  desktop::show_exits_section(sample->exits, sample->state, std::nullopt);
  ImGui::EndChild();
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{.title = "HTTPS and exits gallery",
                                         .width = 1000,
                                         .height = 900,
                                         .style = [](ImGuiStyle& style) {
                                           kit::apply_app_style(style);
                                         }};
  // The draw functions take no arguments, so whatever must outlast a frame sits in their own
  // statics.
  const desktop::testing::GalleryPiece pieces[] = {
      {"https", draw_https},
      {"serve-https", draw_serve_https},
      {"exits-pieces", draw_exits},
  };
  return desktop::testing::run_gallery_piece(window, argc, argv, pieces);
}
