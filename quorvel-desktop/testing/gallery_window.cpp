/*
 * Runs a gallery in a real OpenGL window for a set number of frames and turns failures into an
 * exit status. run_gallery_piece reads the arguments, picks one piece and passes it as the page to
 * run_gallery_window. That sets up GLFW, ImGui and the kit, loops over the frames and takes
 * everything down in reverse order. The last frame can be read back and written as a PNG before it
 * is swapped to the screen.
 */
#include "quorvel/desktop/testing/gallery_window.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/tray/png_picture.h"

#include "quorvel/sys/loaded_libraries.h"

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
#include <string>
#include <vector>

namespace quorvel::desktop::testing {

void read_gallery_arguments(GalleryWindow& window, int argc, char** argv) {
  // Names sit at odd places and values at even ones. A last name without a value is skipped: with
  // argc 4, i = 3 fails 4 < 4.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) {
      // atoi gives 0 for text that is no number, and then no frame is drawn.
      window.frames = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--screenshot") == 0) {
      // Points into argv without a copy, so argv has to outlive the window's run.
      window.screenshot = argv[i + 1];
    }
  }
}

bool save_framebuffer_png(const char* path, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  std::vector<std::uint8_t> rows(pixels.size());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    // OpenGL's rows run bottom-up; a window's alpha is dropped.
    std::memcpy(&rows[y * stride], &pixels[(height - 1 - y) * stride], stride);
    for (std::size_t x = 3; x < stride; x += 4) {
      rows[y * stride + x] = 255;
    }
  }
  auto png = encode_png(width, height, rows);
  if (!png) {
    return false;
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // A file that did not open puts the stream into a failed state that the write keeps, so this one
  // check covers the opening too.
  return static_cast<bool>(file);
}

int run_gallery_window(const GalleryWindow& window, const std::function<void()>& draw) {
  if (glfwInit() == GLFW_FALSE) {
    std::fputs("no display for the gallery\n", stderr);
    return 2;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* glfw = glfwCreateWindow(window.width, window.height, window.title, nullptr, nullptr);
  if (glfw == nullptr) {
    std::fputs("cannot open an OpenGL 3.3 window\n", stderr);
    glfwTerminate();
    return 2;
  }
  // The OpenGL calls below, those of ImGui's backend included, act on the current context.
  glfwMakeContextCurrent(glfw);
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from reading or writing a settings file, so one run does not affect the next.
  io.IniFilename = nullptr;
  if (window.style) {
    window.style(ImGui::GetStyle());
  }
  // The fonts go into the atlas before the first frame, when the OpenGL backend uploads it as a
  // texture.
  kit::FontTable fonts =
      kit::FontTable::load(*io.Fonts, kit::choose_font_files(kit::linux_font_candidates()));
  auto kit_context = std::make_unique<kit::KitContext>(context, std::move(fonts));
  io.FontDefault = kit_context->fonts().find(kit::BODY_FONT).font;
  ImGui_ImplGlfw_InitForOpenGL(glfw, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  int status = 0;
  int width = window.width;
  int height = window.height;
  for (int frame = 0; frame < window.frames && !glfwWindowShouldClose(glfw); ++frame) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // Comes after the GLFW backend has written its input, so that scripted input overrides it, and
    // before the frame that reads it.
    if (window.before_frame) {
      window.before_frame(frame);
    }
    kit::build_frame(*kit_context, draw);
    ImGui::Render();
    // The size in pixels can differ from the window's size on a scaled display and can change
    // between frames. The viewport and the screenshot both use this one.
    glfwGetFramebufferSize(glfw, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 bg = kit::to_imgui_vec4(kit::BG);
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // An error sets the status for the whole run, but the remaining frames are still drawn.
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
      std::fprintf(stderr, "OpenGL error 0x%x\n", error);
      status = 1;
    }
    // Read before the swap, because the back buffer's content is undefined after it. A window
    // closed early does not reach this frame and saves nothing.
    if (frame == window.frames - 1 && window.screenshot != nullptr &&
        !save_framebuffer_png(window.screenshot, width, height)) {
      std::fprintf(stderr, "cannot write %s\n", window.screenshot);
      status = 1;
    }
    glfwSwapBuffers(glfw);
  }
  // The OpenGL driver, loaded by now, stays mapped after glfwTerminate closes it: what it keeps
  // to the end stays reachable from its globals at the sanitizer build's leak check.
  sys::keep_loaded_libraries();
  // The backends go while both contexts still exist, and the kit goes before the ImGui context
  // that it was given.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  kit_context.reset();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(glfw);
  glfwTerminate();
  return status;
}

int run_gallery_piece(GalleryWindow window, int argc, char** argv,
                      std::span<const GalleryPiece> pieces) {
  read_gallery_arguments(window, argc, argv);
  // With no pieces at all the name is empty, nothing matches below, and the result is 1.
  std::string piece = pieces.empty() ? std::string() : std::string(pieces.front().name);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--piece") == 0) {
      piece = argv[i + 1];
    }
  }
  const GalleryPiece* chosen = nullptr;
  for (const GalleryPiece& candidate : pieces) {
    if (candidate.name == piece) {
      // The search goes on after a match, so of two pieces with the same name the later one is
      // drawn.
      chosen = &candidate;
    }
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "no piece is named %s\n", piece.c_str());
    return 1;
  }
  return run_gallery_window(window, [&] {
    // Set anew in each frame, so the page follows a change of the display's size.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    chosen->draw();
    ImGui::End();
  });
}

} // namespace quorvel::desktop::testing
