// The window shell's pages with sample state in a real GLFW window with OpenGL 3.3, as under
// Xvfb in the tests: the Settings page with a tray and a larger text size, and again without a
// tray; below them the welcome screen of a new person and the one after a wrong e-mail code;
// each in a window of its own. Draws `--frames N` frames (default 3), fails when OpenGL
// reports an error, and with `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/settings_page/settings_page.h"
#include "quorvel/desktop/testing/gallery_window.h"
#include "quorvel/desktop/welcome/welcome_screen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;

namespace {

constexpr int WIDTH = 1400;
constexpr int HEIGHT = 1440;
constexpr float PAGE_HEIGHT = 680;

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_WindowBg] = kit::to_imgui_vec4(kit::BG);
  style.Colors[ImGuiCol_ChildBg] = kit::to_imgui_vec4(kit::TRANSPARENT);
  style.Colors[ImGuiCol_Border] = kit::to_imgui_vec4(kit::BORDER);
  style.Colors[ImGuiCol_Text] = kit::to_imgui_vec4(kit::TEXT);
  style.FrameRounding = 7;
  style.ItemSpacing = ImVec2(8, 10);
}

void draw_page(const char* id, ImVec2 at, const desktop::SettingsView& view) {
  ImGui::SetNextWindowPos(at);
  ImGui::SetNextWindowSize(ImVec2(680, PAGE_HEIGHT));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration);
  desktop::draw_settings(view);
  ImGui::End();
  ImGui::PopStyleVar();
}

void draw_welcome(const char* id, ImVec2 at, desktop::WelcomeState& welcome,
                  const desktop::SessionState& session) {
  ImGui::SetNextWindowPos(at);
  ImGui::SetNextWindowSize(ImVec2(680, PAGE_HEIGHT));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration);
  desktop::draw_welcome_screen(welcome, {session, quorvel::crypto::EndpointId{}});
  ImGui::End();
  ImGui::PopStyleVar();
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Shell gallery", .width = WIDTH, .height = HEIGHT, .style = [](ImGuiStyle&) {
        apply_style();
      }};
  desktop::testing::read_gallery_arguments(window, argc, argv);
  desktop::Prefs larger;
  larger.text_size = 125;
  larger.notify = true;
  const desktop::Prefs plain;
  desktop::WelcomeState new_person;
  new_person.email_sign_in = true;
  desktop::WelcomeState typing_code = new_person;
  typing_code.code = "1234 567";
  const desktop::SessionState not_in_network;
  desktop::SessionState code_sent;
  code_sent.phase.value =
      desktop::SessionPhase::EmailCode{"ann@example.com", "the code is not right"};
  return desktop::testing::run_gallery_window(window, [&] {
    draw_page("with-tray", ImVec2(20, 20), {larger, true, true});
    draw_page("without-tray", ImVec2(710, 20), {plain, false, false});
    draw_welcome("welcome", ImVec2(20, 740), new_person, not_in_network);
    draw_welcome("code-sent", ImVec2(710, 740), typing_code, code_sent);
  });
}
