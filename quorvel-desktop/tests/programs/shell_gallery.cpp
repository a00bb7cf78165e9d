// The window shell's pages with sample state in a real GLFW window with OpenGL 3.3, as under
// Xvfb in the tests: the Settings page with a tray and a larger text size, and again without a
// tray; below them the welcome screen of a new person and the one after a wrong e-mail code;
// each in a window of its own. Draws `--frames N` frames (default 3), fails when OpenGL
// reports an error, and with `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/settings/settings_page.h"
#include "quorvel/desktop/tray/tray_icon.h"
#include "quorvel/desktop/welcome/welcome_screen.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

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

bool write_screenshot(const char* path, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's rows run bottom-up.
  std::vector<std::uint8_t> rows(pixels.size());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::memcpy(&rows[y * stride], &pixels[(height - 1 - y) * stride], stride);
  }
  auto png = desktop::encode_png(width, height, rows);
  if (!png) {
    return false;
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return static_cast<bool>(file);
}

void draw_page(const char* id, ImVec2 at, const desktop::SettingsView& view) {
  ImGui::SetNextWindowPos(at);
  ImGui::SetNextWindowSize(ImVec2(680, PAGE_HEIGHT));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
  ImGui::Begin(id, nullptr, ImGuiWindowFlags_NoDecoration);
  desktop::show_settings_page(view);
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
  int frames = 3;
  const char* screenshot = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) {
      frames = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--screenshot") == 0) {
      screenshot = argv[i + 1];
    }
  }
  if (glfwInit() == GLFW_FALSE) {
    std::fputs("no display for the gallery\n", stderr);
    return 2;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(WIDTH, HEIGHT, "Shell gallery", nullptr, nullptr);
  if (window == nullptr) {
    std::fputs("cannot open an OpenGL 3.3 window\n", stderr);
    glfwTerminate();
    return 2;
  }
  glfwMakeContextCurrent(window);
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  apply_style();
  kit::FontTable fonts =
      kit::FontTable::load(*io.Fonts, kit::choose_font_files(kit::linux_font_candidates()));
  auto kit_context = std::make_unique<kit::KitContext>(context, std::move(fonts));
  io.FontDefault = kit_context->fonts().find(kit::BODY_FONT).font;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");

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
  int status = 0;
  int width = WIDTH;
  int height = HEIGHT;
  for (int frame = 0; frame < frames && !glfwWindowShouldClose(window); ++frame) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    kit::build_frame(*kit_context, [&] {
      draw_page("with-tray", ImVec2(20, 20), {larger, true, true});
      draw_page("without-tray", ImVec2(710, 20), {plain, false, false});
      draw_welcome("welcome", ImVec2(20, 740), new_person, not_in_network);
      draw_welcome("code-sent", ImVec2(710, 740), typing_code, code_sent);
    });
    ImGui::Render();
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 bg = kit::to_imgui_vec4(kit::BG);
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
      std::fprintf(stderr, "OpenGL error 0x%x\n", error);
      status = 1;
    }
    if (frame == frames - 1 && screenshot != nullptr &&
        !write_screenshot(screenshot, width, height)) {
      std::fprintf(stderr, "cannot write %s\n", screenshot);
      status = 1;
    }
    glfwSwapBuffers(window);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  kit_context.reset();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return status;
}
