// The app services' dialogs and panel with sample data in a real GLFW window with OpenGL 3.3,
// as under Xvfb in the tests: the command line's consent, the problem report with its text
// shown, the update dialog after a failed download, and the update panel. Each dialog sits in
// a plain card standing in for the App's modal frame. Draws `--frames N` frames (default 3),
// fails when OpenGL reports an error, and with `--screenshot FILE` saves the last frame as a
// PNG.

#include "quorvel/desktop/command_line/command_line_consent.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/problem_report/problem_report_dialog.h"
#include "quorvel/desktop/testing/gallery_window.h"
#include "quorvel/desktop/testing/window_samples.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 1200;

// A card where the App's modal frame would be; stays open.
kit::ModalFrame card_at(ImVec2 at) {
  return [at](const kit::ModalRequest& request, const std::function<void()>& content) {
    ImGui::SetNextWindowPos(at);
    ImGui::SetNextWindowSize(ImVec2(request.width + 44, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(22, 22));
    ImGui::Begin(std::string(request.id).c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
    // The title, as the App's modal frame draws it above the content.
    kit::add_heading(request.title);
    content();
    ImGui::End();
    ImGui::PopStyleVar(2);
    return true;
  };
}

void apply_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_WindowBg] = kit::to_imgui_vec4(kit::PANEL);
  style.Colors[ImGuiCol_ChildBg] = kit::to_imgui_vec4(kit::TRANSPARENT);
  style.Colors[ImGuiCol_Border] = kit::to_imgui_vec4(kit::BORDER);
  style.Colors[ImGuiCol_Text] = kit::to_imgui_vec4(kit::TEXT);
  style.FrameRounding = 7;
  style.WindowBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 10);
}

// The sample state of every service shown.
struct Samples {
  quorvel::base::ManualClock clock;
  desktop::SessionState snapshot;
  desktop::ConsentStep consent{std::make_shared<desktop::CommandLineConsent>(clock), std::nullopt};
  desktop::ConsentServices consent_services;
  desktop::ReportNames names;
  desktop::ProblemReportDialog report;
  desktop::ProblemReportServices report_services;
  std::optional<desktop::AppUpdater> updater;
  std::optional<desktop::AppUpdater> not_installed;
  desktop::UpdateDialogServices update_services;

  Samples() {
    quorvel::proto::Device own;
    own.name = "ann-laptop";
    own.user = "ann@example.com";
    snapshot.this_device = own;
    snapshot.phase.value = desktop::SessionPhase::Connected{};
    consent.consent->answer_command_line();
    consent_services.modal = card_at(ImVec2(20, 20));
    consent_services.toast = [](std::string, kit::Colour, std::chrono::seconds) {
    };
    consent_services.repaint_within = [](double) {
    };
    consent_services.start_ticket = [](desktop::InviteTerms) {
      return std::nullopt;
    };

    report.crash = desktop::testing::sample_crash(
        "2026-03-05T23:29:58.000000Z  INFO quorvel: reached ann-laptop\n"
        "2026-03-05T23:29:59.000000Z  WARN quorvel: desk.lan does not answer");
    desktop::add_report_name(names, "ann-laptop", desktop::DEVICE_NAME_KIND);
    desktop::add_report_name(names, "desk.lan", desktop::HOST_NAME_KIND);
    report.show_text = true;
    desktop::problem_report_text(report, names);
    report_services.modal = card_at(ImVec2(640, 20));
    report_services.toast = consent_services.toast;
    report_services.start_save = [](std::string) -> desktop::StartedAction {
      std::abort();
    };

    const std::vector<std::filesystem::path> folders{"/usr/bin"};
    updater.emplace(clock, "/nonexistent/quorvel-gallery", std::nullopt,
                    std::filesystem::path("/usr/bin/quorvel"), folders);
    not_installed.emplace(clock, "/nonexistent/quorvel-gallery", std::nullopt,
                          std::filesystem::path("/home/ann/quorvel"), folders);
    desktop::testing::keep_stalled_sample_update(*updater, snapshot);
    update_services.modal = card_at(ImVec2(20, 420));
    update_services.start_update = [] {
    };
  }

  void draw() {
    desktop::draw_command_line_consent(consent, snapshot, quorvel::crypto::EndpointId{},
                                       consent_services);
    desktop::show_problem_report(report, names, report_services);
    desktop::show_update_dialog(*updater, std::string("Quitting now would end your shell on desk."),
                                update_services);
    ImGui::SetNextWindowPos(ImVec2(20, 800));
    ImGui::SetNextWindowSize(ImVec2(560, 0));
    ImGui::Begin("panels", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
    desktop::draw_update_panel(*updater, snapshot);
    ImGui::Separator();
    desktop::draw_update_panel(*not_installed, snapshot);
    ImGui::End();
  }
};

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Services gallery", .width = WIDTH, .height = HEIGHT, .style = [](ImGuiStyle&) {
        apply_style();
      }};
  desktop::testing::read_gallery_arguments(window, argc, argv);
  Samples samples;
  return desktop::testing::run_gallery_window(window, [&] { samples.draw(); });
}
