// The Access page with sample rules in a real GLFW window with OpenGL 3.3, as under Xvfb in the
// tests; no network is reached. One piece at a time with `--piece NAME`:
//   rules        the starter rule's notice above access rules, a rule for ports and one for a
//                network behind a machine
//   rule-editor  the rule editor open on a complete rule for ports
//   remove-rule  the confirmation of removing a rule, with what it takes away
// Draws `--frames N` frames (default 3), fails when OpenGL reports an error, and with
// `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/access/access_page.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include <string>
#include <vector>

namespace asio = boost::asio;
namespace desktop = quorvel::desktop;
namespace mesh = quorvel::mesh;
namespace proto = quorvel::proto;
using proto::Selector;

namespace {

// Never run: nothing is fetched or changed here.
asio::io_context& idle_loop() {
  static asio::io_context* const loop = new asio::io_context; // NOLINT
  return *loop;
}

proto::Device device(std::string name, std::optional<std::string> owner) {
  proto::Device made;
  made.name = std::move(name);
  made.kind = owner ? proto::DeviceKind::Client : proto::DeviceKind::Agent;
  made.user = std::move(owner);
  made.online = true;
  return made;
}

struct AccessSample {
  desktop::AppState state{.runtime = idle_loop().get_executor(),
                          .repaint = [] {},
                          .here = desktop::HereCache({"here", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  desktop::PageChoice shown{desktop::Page::Access, true};
  std::vector<desktop::Host> saved;
  desktop::AccessPage page;
  std::vector<proto::Device> devices = {device("ada-laptop", "ada@example.com"),
                                        device("bo-laptop", "bo@example.com"),
                                        device("web", std::nullopt), device("db", std::nullopt)};

  AccessSample() {
    devices[3].tags = {"db"};
    page.rules_loader.set_value(
        {{{1, {{Selector::Any{}}, {Selector::Any{}}, proto::ALL_PERMISSIONS}},
          {2, {{Selector::Role{proto::MemberRole::Admin}}, {Selector::Any{}}, {0x03}}},
          {3, {{Selector::User{"bo@example.com"}}, {Selector::Tag{"db"}}, {0x0c}}},
          {4, {{Selector::Tag{"kiosk"}}, {Selector::Device{"web"}}, {0x10}}}},
         {{"ada@example.com", "Ada Lovelace", proto::MemberRole::Admin},
          {"bo@example.com", "Bo", proto::MemberRole::Member}}});
    page.ports_loader.set_value({{5,
                                  {{Selector::Role{proto::MemberRole::Member}},
                                   {Selector::Device{"web"}},
                                   {{22, 22}, {80, 80}, {8000, 8100}}}}});
    mesh::SubnetsOverview subnets;
    subnets.approved = {{6, mesh::EndpointId{}, {*proto::IpAddress::parse("192.168.1.0"), 24}}};
    subnets.rules = {
        {7, {{Selector::Any{}}, {*proto::IpAddress::parse("192.168.1.20"), 32}, {{443, 443}}}}};
    page.subnets_loader.set_value(std::move(subnets));
  }

  void draw() {
    desktop::PageContext context{state, shown, saved, quorvel::crypto::EndpointId{},
                                 static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    ImGui::Indent(24);
    const desktop::AccessAsked asked = draw_access(page, desktop::AccessView{devices, {}, false});
    apply_access_asked(page, asked, false, page.links->asker, context);
    ImGui::Unindent(24);
  }
};

AccessSample& rules_sample() {
  static AccessSample* const sample = new AccessSample; // NOLINT
  return *sample;
}

AccessSample& editor_sample() {
  static AccessSample* const sample = [] {
    auto* made = new AccessSample; // NOLINT
    made->page.editor.emplace();
    desktop::RuleEditor& editor = *made->page.editor;
    editor.who = desktop::WhoKind::Members;
    desktop::toggle_open_ports(editor);
    editor.ports = "5432, 8000-8100";
    editor.where = desktop::WhereKind::MachineTag;
    editor.machine_tag = "db";
    return made;
  }();
  return *sample;
}

AccessSample& remove_sample() {
  static AccessSample* const sample = [] {
    auto* made = new AccessSample; // NOLINT
    made->page.remove_rule = desktop::RemoveRuleConfirmation{
        {3, {{Selector::User{"bo@example.com"}}, {Selector::Tag{"db"}}, {0x0c}}}, std::nullopt};
    return made;
  }();
  return *sample;
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Access gallery", .width = 1100, .height = 900, .style = [](ImGuiStyle& style) {
        desktop::kit::apply_app_style(style);
      }};
  const desktop::testing::GalleryPiece pieces[] = {
      {"rules",
       [] {
         rules_sample().draw();
       }},
      {"rule-editor",
       [] {
         editor_sample().draw();
       }},
      {"remove-rule",
       [] {
         remove_sample().draw();
       }},
  };
  return desktop::testing::run_gallery_piece(window, argc, argv, pieces);
}
