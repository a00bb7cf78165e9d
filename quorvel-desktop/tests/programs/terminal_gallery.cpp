// The Terminals page with sample screens in a real GLFW window with OpenGL 3.3 and the window's
// terminal glyphs, as under Xvfb in the tests; the screens are fed bytes as a shell's output
// would be, no shell runs. One piece at a time with `--piece NAME`:
//   colours    the 256 colours, true colour and the attributes (bold, faint, italic, underline,
//              inverse) with the focused cursor
//   glyphs     line, block and braille characters, DEC line drawing, wide, combining and emoji
//              characters, and a selection
//   find       an open find bar with its matches, the current one brighter
//   notices    six panes in a tab, so with headers: a running shell, the Starting card, the
//              Reconnecting, Ended-with-a-code and Gone banners, and the Failed card
//   pane-menu  a pane's context menu over a selection
//   tab-menu   a tab's context menu
//   shortcuts  the list of keyboard shortcuts
//   chooser    the new tab's machine chooser
//   empty      the page without tabs: the card without machines, and the chooser with them
//   broadcast  a broadcasting tab: the bar and the panes' frames
//   close      the question before a tab's running shells are closed
//   scrolled   panes scrolled back with the scrollbar and the jump button, a broadcasting pane
//              whose shell ended
// The pointer is scripted frame by frame where a piece needs a click. Draws `--frames N` frames
// (default 12), fails when OpenGL reports an error, and with `--screenshot FILE` saves the last
// frame as a PNG.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/pane/find_bar.h"
#include "quorvel/desktop/pane/glyph_texture.h"
#include "quorvel/desktop/pane/pane_ids.h"
#include "quorvel/desktop/pane/terminal_pane.h"
#include "quorvel/desktop/term/screen_find.h"
#include "quorvel/desktop/term/shell_session.h"
#include "quorvel/desktop/terminals/pane_tree.h"
#include "quorvel/desktop/terminals/terminal_tabs.h"
#include "quorvel/desktop/terminals/terminals_page.h"
#include "quorvel/desktop/testing/gallery_window.h"

#include "quorvel/mesh/node/device_key.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;
namespace proto = quorvel::proto;

namespace {

constexpr int WIDTH = 1400;
constexpr int HEIGHT = 900;
// What a split checks its halves against; the gallery's panes stay well above the least size.
constexpr desktop::CellMetrics SPLIT_CELL{.cell_width = 8, .cell_height = 17};

// From frame `frame` on, until the next step: where the pointer is and which buttons are down.
// Before the first step the pointer is off the window.
struct PointerStep {
  int frame = 0;
  ImVec2 at{-FLT_MAX, -FLT_MAX};
  bool left = false;
  bool right = false;
};

const ImVec2 OFF_THE_WINDOW(-FLT_MAX, -FLT_MAX);

// A right click at `at`: moved there at `frame`, pressed and released in the next two frames,
// then the pointer leaves the window.
std::vector<PointerStep> right_click(int frame, ImVec2 at) {
  return {{frame, at}, {frame + 1, at, false, true}, {frame + 2, at}, {frame + 3, OFF_THE_WINDOW}};
}

void script_pointer(const std::vector<PointerStep>& steps, int frame) {
  PointerStep now;
  for (const PointerStep& step : steps) {
    if (step.frame <= frame) {
      now = step;
    }
  }
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = now.at;
  io.MouseDown[ImGuiMouseButton_Left] = now.left;
  io.MouseDown[ImGuiMouseButton_Right] = now.right;
  io.MouseDown[ImGuiMouseButton_Middle] = false;
  io.MouseWheel = 0;
  io.MouseWheelH = 0;
}

// Kept to the program's end, past the window's OpenGL context, which its texture must not
// outlive being deleted.
desktop::TerminalGlyphs& window_glyphs() {
  static desktop::TerminalGlyphs* const glyphs = new desktop::TerminalGlyphs; // NOLINT
  return *glyphs;
}

proto::Device shell_machine(std::string name, std::vector<std::string> tags = {}) {
  proto::Device device;
  device.id = quorvel::mesh::DeviceKey::generate()->id();
  device.name = std::move(name);
  device.online = true;
  device.access = "shell";
  device.tags = std::move(tags);
  return device;
}

std::vector<proto::Device> network_machines() {
  return {shell_machine("build-server", {"ci", "linux"}), shell_machine("db-1", {"postgres"}),
          shell_machine("nas"), shell_machine("web-1", {"web", "eu"}),
          shell_machine("web-2", {"web", "us"})};
}

// One Terminals page with the App's records around it, drawn with the window's glyphs.
struct PageSample {
  desktop::AppState state{.here = desktop::HereCache({"here", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  desktop::PageChoice shown;
  std::vector<desktop::Host> saved;
  desktop::TerminalsPage page;
  const quorvel::crypto::EndpointId machine = quorvel::mesh::DeviceKey::generate()->id();

  PageSample() { page.glyphs = &window_glyphs(); }

  desktop::TerminalTab& tab(std::size_t index = 0) { return page.tabs.at(index); }
  desktop::TerminalPane& pane(std::size_t index, std::size_t tab_index = 0) {
    return tab(tab_index).panes.at(index);
  }
  desktop::TerminalShared& shared(std::size_t index, std::size_t tab_index = 0) {
    return *pane(index, tab_index).terminal.handle().shared;
  }
  void open(std::string name) {
    desktop::open_terminal_tab(page, std::move(name), machine, std::nullopt);
  }
  // A pane on `name` beside or below the current one, which becomes current.
  void split(desktop::SplitDirection direction, std::string name) {
    desktop::split_current_pane(page, state, SPLIT_CELL, direction,
                                desktop::ChosenMachine{std::move(name),
                                                       quorvel::mesh::DeviceKey::generate()->id(),
                                                       desktop::OpenPlace::NewTab});
  }

  // In a child window at `at`, as the app draws a full-bleed page; `before` runs in that window
  // first.
  void draw(const char* id, ImVec2 at, ImVec2 size, const std::function<void()>& before = {}) {
    ImGui::SetCursorScreenPos(at);
    // The gallery's window clips half its padding off its content; the app's page area has none.
    ImGui::PushClipRect(ImVec2(0, 0), ImGui::GetIO().DisplaySize, false);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild(id, size, false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    if (before) {
      before();
    }
    desktop::PageContext context{state, shown, saved, quorvel::crypto::EndpointId{},
                                 static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    desktop::show_page(page, context);
    ImGui::EndChild();
    ImGui::PopClipRect();
  }
  void draw_whole(const std::function<void()>& before = {}) {
    draw("terminals", ImVec2(0, 0), ImGui::GetIO().DisplaySize, before);
  }
};

// What a piece does before each frame (outside ImGui's frame: feeding screens, setting
// statuses), how the pointer moves, and what it draws.
struct Piece {
  std::vector<PointerStep> pointer;
  std::function<void(int frame)> before_frame;
  std::function<void()> draw;
};

void set_running(desktop::TerminalShared& shared) {
  shared.set_status(desktop::ShellStatus{desktop::shell_status::Running{}});
}

// The selection `range` with its text, as a drag would leave it.
void select_cells(desktop::TerminalPane& pane, desktop::Selection range) {
  pane.view.selection = range;
  pane.view.selection_text =
      pane.terminal.handle().shared->with_screen([&](desktop::TerminalScreen& screen) {
        return desktop::selected_screen_text(screen, range);
      });
}

std::string colour_table() {
  std::string out = "\x1b[1mThe 16 system colours\x1b[0m\r\n";
  for (int i = 0; i < 16; ++i) {
    out += fmt::format("\x1b[38;5;{}m\x1b[48;5;{}m {:>3} \x1b[0m", i < 8 ? 15 : 0, i, i);
    if (i == 7) {
      out += "\r\n";
    }
  }
  out += "\r\n\x1b[1mThe 6 x 6 x 6 cube\x1b[0m\r\n";
  for (int green = 0; green < 6; ++green) {
    for (int red = 0; red < 6; ++red) {
      for (int blue = 0; blue < 6; ++blue) {
        const int index = 16 + 36 * red + 6 * green + blue;
        out += fmt::format("\x1b[38;5;{}m\x1b[48;5;{}m{:>3} ", green >= 3 ? 16 : 231, index, index);
      }
      out += "\x1b[0m ";
    }
    out += "\r\n";
  }
  out += "\x1b[1mThe 24 greys\x1b[0m\r\n";
  for (int i = 232; i < 256; ++i) {
    out += fmt::format("\x1b[38;5;{}m\x1b[48;5;{}m{:>4} ", i < 244 ? 255 : 232, i, i);
  }
  out += "\x1b[0m\r\n\x1b[1mForegrounds 30-37 and 90-97, then bold 30-37\x1b[0m\r\n";
  const char* names[] = {"black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"};
  for (int i = 0; i < 8; ++i) {
    out += fmt::format("\x1b[{}m{:<8}\x1b[0m", 30 + i, names[i]);
  }
  out += "\r\n";
  for (int i = 0; i < 8; ++i) {
    out += fmt::format("\x1b[{}m{:<8}\x1b[0m", 90 + i, names[i]);
  }
  out += "\r\n";
  for (int i = 0; i < 8; ++i) {
    out += fmt::format("\x1b[1;{}m{:<8}\x1b[0m", 30 + i, names[i]);
  }
  out += "\r\n\x1b[1mTrue colour, in both forms\x1b[0m\r\n";
  for (int i = 0; i < 96; ++i) {
    const int r = i < 48 ? 255 - i * 5 : 15;
    const int g = i < 48 ? i * 5 : 255 - (i - 48) * 5;
    const int b = i < 48 ? 40 : (i - 48) * 5;
    out += i % 2 == 0 ? fmt::format("\x1b[48;2;{};{};{}m ", r, g, b)
                      : fmt::format("\x1b[48:2::{}:{}:{}m ", r, g, b);
  }
  out += "\x1b[0m \x1b[38:5:208morange, colon form\x1b[0m\r\n";
  out += "\r\n\x1b[1mAttributes\x1b[0m\r\n";
  out += "normal \x1b[1mbold\x1b[0m \x1b[2mfaint\x1b[0m \x1b[3mitalic\x1b[0m "
         "\x1b[4munderline\x1b[0m \x1b[7minverse\x1b[0m \x1b[1;3mbold italic\x1b[0m "
         "\x1b[2;3mfaint italic\x1b[0m \x1b[1;4;31mbold underlined red\x1b[0m "
         "\x1b[7;32minverse green\x1b[0m \x1b[2;34mfaint blue\x1b[0m "
         "\x1b[3;4;35mitalic underlined magenta\x1b[0m\r\n";
  out += "\x1b[38;5;250;48;5;236m grey on dark grey \x1b[0m "
         "\x1b[7;38;2;240;191;108m inverse true colour \x1b[0m "
         "\x1b[1;7m bold inverse \x1b[0m \x1b[1mbold \x1b[22mthen normal \x1b[4mthen "
         "underlined \x1b[24mthen not\x1b[0m\r\n";
  out += "\r\n\x1b[38;2;240;191;108mann@build-server\x1b[0m:\x1b[38;5;39m~\x1b[0m$ ";
  return out;
}

// A piece that draws the whole page of `sample`, its screens scripted frame by frame.
Piece whole_page_piece(std::shared_ptr<PageSample> sample, std::function<void(int frame)> script,
                       std::vector<PointerStep> pointer = {}) {
  return {std::move(pointer), std::move(script), [sample] {
            sample->draw_whole();
          }};
}

Piece colours_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  return whole_page_piece(sample, [sample](int frame) {
    if (frame == 1) {
      sample->shared(0).feed_output(colour_table());
      set_running(sample->shared(0));
    }
  });
}

std::string glyph_sheet() {
  std::string out = "\x1b[1mLines and corners\x1b[0m\r\n";
  out += "┌─┬─┐ ┏━┳━┓ ╔═╦═╗ ╭─┬─╮ ┍━┯━┑ ╓─╥─╖  ╷ ╻  ┄┄┄ ┅┅┅ ┈┈┈ ┉┉┉\r\n";
  out += "│ │ │ ┃ ┃ ┃ ║ ║ ║ │ │ │ │ │ │ ║ ║ ║ ╶┼╴╺╋╸ ╌╌╌ ╍╍╍ ╎ ╏ ┆ ┇\r\n";
  out += "├─┼─┤ ┣━╋━┫ ╠═╬═╣ ├─┼─┤ ┝━┿━┥ ╟─╫─╢  ╵ ╹  ╱╲╳ ╲╱\r\n";
  out += "└─┴─┘ ┗━┻━┛ ╚═╩═╝ ╰─┴─╯ ┕━┷━┙ ╙─╨─╜\r\n";
  out += "\x1b[1mBlocks and shades\x1b[0m\r\n";
  out += "█▓▒░ ▀▄▌▐ ▁▂▃▄▅▆▇█ ▏▎▍▌▋▊▉█ ▖▗▘▝▚▞▙▛▜▟ ■□▪▫\r\n";
  out +=
      "\x1b[32m▁▂▃▄▅▆▇█▇▆▅▄▃▂▁\x1b[0m \x1b[34;43m▀▀▀▄▄▄\x1b[0m \x1b[31m████\x1b[33m████\x1b[0m\r\n";
  out += "\x1b[1mBraille\x1b[0m\r\n";
  out += "⠁⠃⠇⡇⣇⣧⣷⣿ ⣿⣾⣶⣦⣆⡆⠆⠂ ⢀⣀⣠⣤⣴⣶⣾⣿\r\n";
  out += "\x1b[1mDEC line drawing (ESC ( 0)\x1b[0m\r\n";
  out += "\x1b(0lqqqqwqqqqk\x1b(B  \x1b)0\x0elqqk\x0f shifted\r\n";
  out += "\x1b(0x    x    x\x1b(B  \x1b(0`afgjklmnqtuvwxyz{|}~\x1b(B\r\n";
  out += "\x1b(0mqqqqvqqqqj\x1b(B\r\n";
  out += "\x1b[1mWide characters\x1b[0m\r\n";
  out += "漢字かな交じり文 中文 ｆｕｌｌｗｉｄｔｈ |<-two cells each\r\n";
  out += "\x1b[1mCombining marks\x1b[0m\r\n";
  out += "café (e + U+0301) ñ (n + U+0303) ä̈ Z̤̈ a⃝ o̲ ǘ\r\n";
  out += "\x1b[1mEmoji\x1b[0m\r\n";
  out += "😀 🚀 👍🏽 ❤️ 👩‍💻 🇩🇪 ✅ ☕ 🐧 |<-after the emoji\r\n";
  out += "\x1b[1mA selection\x1b[0m\r\n";
  out += "The quick brown fox jumps over the lazy dog; the lazy dog sleeps on.\r\n";
  out += "Selected text runs from one row into the next, as a drag leaves it.\r\n";
  // The cursor over a shade, which is geometry.
  out += "\r\n$ \xe2\x96\x92\x1b[D";
  return out;
}

Piece glyphs_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  return whole_page_piece(sample, [sample](int frame) {
    if (frame == 1) {
      sample->shared(0).feed_output(glyph_sheet());
      set_running(sample->shared(0));
    }
    if (frame == 3) {
      select_cells(sample->pane(0), {{21, 16}, {22, 20}});
    }
  });
}

std::string build_log() {
  std::string out = "$ make -k 2>&1 | tail -n 40\r\n";
  for (int i = 1; i <= 30; ++i) {
    if (i % 7 == 3) {
      out += fmt::format(
          "src/part_{}.c:{}:5: \x1b[1;31merror:\x1b[0m unknown type name 'sizet'\r\n", i, 10 + i);
    } else if (i % 5 == 0) {
      out += fmt::format("src/part_{}.c:{}:9: \x1b[1;35mwarning:\x1b[0m unused variable 'x'\r\n", i,
                         20 + i);
    } else {
      out += fmt::format("cc -O2 -c src/part_{}.c -o build/part_{}.o\r\n", i, i);
    }
  }
  out += "make: *** [Makefile:12: build/part_3.o] Error 1\r\n"
         "make: Target 'all' not remade because of errors.\r\n$ ";
  return out;
}

Piece find_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  return whole_page_piece(sample, [sample](int frame) {
    if (frame == 1) {
      sample->shared(0).feed_output(build_log());
      set_running(sample->shared(0));
    }
    if (frame == 2) {
      desktop::PaneViewState& view = sample->pane(0).view;
      desktop::open_find_bar(view);
      view.find->query = "error";
    }
  });
}

Piece notices_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  using desktop::SplitDirection;
  sample->split(SplitDirection::Right, "web-1");
  sample->split(SplitDirection::Right, "web-2");
  const auto ids = [&] {
    std::vector<std::uint64_t> out;
    for (const desktop::TerminalPane& pane : sample->tab().panes) {
      out.push_back(pane.id);
    }
    return out;
  }();
  const char* below[] = {"db-1", "nas", "backup"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sample->tab().current = ids[i];
    sample->split(SplitDirection::Down, below[i]);
  }
  desktop::equalize_pane_tree(sample->tab().tree);
  sample->tab().current = ids[0];
  return whole_page_piece(sample, [sample](int frame) {
    if (frame != 1) {
      return;
    }
    using namespace desktop::shell_status;
    const std::string work = "$ uptime\r\n 06:12:01 up 41 days,  3:02,  2 users,  load "
                             "average: 0.31, 0.28, 0.22\r\n$ ";
    // build-server runs; web-1 is starting; web-2 is reconnecting.
    sample->shared(0).feed_output(work);
    set_running(sample->shared(0));
    sample->shared(2).feed_output(work + "tail -f /var/log/syslog\r\n");
    sample->shared(2).set_status(Reconnecting{3});
    // db-1 ended with a code, nas is gone, backup never opened.
    sample->shared(3).feed_output(work + "exit 3\r\n");
    sample->shared(3).set_status(Ended{3});
    sample->shared(4).feed_output(work);
    sample->shared(4).set_status(Gone{std::string(desktop::SHELL_OUT_OF_REACH_TEXT)});
    sample->shared(5).set_status(Failed{"connection refused"});
  });
}

std::string short_session() {
  std::string out = "$ ls --color=always\r\n";
  out += "\x1b[1;34mbin\x1b[0m  \x1b[1;34metc\x1b[0m  \x1b[1;32mrun.sh\x1b[0m  notes.txt  "
         "\x1b[1;36mlatest\x1b[0m\r\n";
  out += "$ git status --short\r\n\x1b[32mM\x1b[0m  src/main.c\r\n\x1b[31m??\x1b[0m "
         "todo.md\r\n$ ";
  return out;
}

Piece pane_menu_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  return whole_page_piece(
      sample,
      [sample](int frame) {
        if (frame == 1) {
          sample->shared(0).feed_output(short_session());
          set_running(sample->shared(0));
        }
        if (frame == 3) {
          select_cells(sample->pane(0), {{1, 25}, {1, 33}});
        }
      },
      right_click(4, ImVec2(420, 160)));
}

Piece tab_menu_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  sample->open("build-server");
  sample->open("nas");
  sample->tab(2).title = "backups";
  desktop::select_tab(sample->page, 0);
  // The second tab of three, each 200 points wide from 8 points in.
  return whole_page_piece(
      sample,
      [sample](int frame) {
        if (frame == 1) {
          sample->shared(0).feed_output(short_session());
          set_running(sample->shared(0));
          set_running(sample->shared(0, 1));
          sample->shared(0, 2).set_status(
              desktop::ShellStatus{desktop::shell_status::Failed{"connection refused"}});
        }
      },
      right_click(3, ImVec2(8 + 200 + 100, 22)));
}

Piece shortcuts_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  return {{},
          [sample](int frame) {
            if (frame == 1) {
              sample->shared(0).feed_output(short_session());
              set_running(sample->shared(0));
            }
          },
          [sample] {
            sample->draw_whole([] {
              if (ImGui::GetFrameCount() == 3) {
                ImGui::PushID("tools");
                ImGui::OpenPopup(desktop::SHORTCUTS_POPUP_ID);
                ImGui::PopID();
              }
            });
          }};
}

Piece chooser_piece() {
  auto sample = std::make_shared<PageSample>();
  sample->state.session.devices = desktop::SharedList<proto::Device>(network_machines());
  sample->open("build-server");
  return {{},
          [sample](int frame) {
            if (frame == 1) {
              sample->shared(0).feed_output(short_session());
              set_running(sample->shared(0));
            }
          },
          [sample] {
            sample->draw_whole([&] {
              if (ImGui::GetFrameCount() == 3) {
                desktop::open_terminal_chooser(sample->page, 1);
              }
            });
          }};
}

Piece empty_piece() {
  auto without = std::make_shared<PageSample>();
  auto with = std::make_shared<PageSample>();
  with->state.session.devices = desktop::SharedList<proto::Device>(network_machines());
  return {{}, {}, [without, with] {
            const ImVec2 size(WIDTH / 2.0f - 1, HEIGHT);
            without->draw("without-machines", ImVec2(0, 0), size);
            with->draw("with-machines", ImVec2(WIDTH / 2.0f + 1, 0), size);
          }};
}

// Three panes side by side, two shells running and one ended.
std::shared_ptr<PageSample> three_panes() {
  auto sample = std::make_shared<PageSample>();
  sample->open("build-server");
  sample->split(desktop::SplitDirection::Right, "web-1");
  sample->split(desktop::SplitDirection::Right, "web-2");
  desktop::equalize_pane_tree(sample->tab().tree);
  sample->tab().current = sample->pane(0).id;
  return sample;
}

void feed_three_panes(PageSample& sample) {
  for (std::size_t i = 0; i < 3; ++i) {
    sample.shared(i).feed_output(short_session() + (i == 2 ? "exit\r\n" : "sudo apt-get upgrade"));
  }
  set_running(sample.shared(0));
  set_running(sample.shared(1));
  sample.shared(2).set_status(desktop::ShellStatus{desktop::shell_status::Ended{0}});
}

Piece broadcast_piece() {
  auto sample = three_panes();
  sample->tab().broadcast = true;
  return whole_page_piece(sample, [sample](int frame) {
    if (frame == 1) {
      feed_three_panes(*sample);
    }
  });
}

Piece close_piece() {
  auto sample = three_panes();
  sample->page.close_confirm = sample->tab().id;
  return whole_page_piece(sample, [sample](int frame) {
    if (frame == 1) {
      feed_three_panes(*sample);
      set_running(sample->shared(2));
    }
  });
}

// Two panes drawn alone over terminals fed once: one with a selection, one scrolled back in a
// broadcasting tab whose shell ended.
struct ScrolledPanes {
  std::vector<desktop::TerminalPane> panes;

  ScrolledPanes() {
    for (std::uint64_t id = 1; id <= 2; ++id) {
      auto shared = std::make_shared<desktop::TerminalShared>();
      panes.push_back({.machine_name = "build-server",
                       .account = std::nullopt,
                       .terminal = desktop::PaneTerminal(desktop::TerminalHandle{
                           std::nullopt, shared, std::make_shared<desktop::ShellInputQueue>()}),
                       .id = id,
                       .endpoint = {},
                       .view = {}});
    }
  }
};

void feed_scrolled_sample(desktop::TerminalShared& shared, bool ended) {
  for (int i = 0; i < 60; ++i) {
    shared.feed_output("\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                       "\x1b[0m \x1b[1mbold\x1b[0m \x1b[4munder\x1b[0m\r\n");
  }
  shared.feed_output("┌──┐ 漢字 café 😀\r\n\x1b[38;2;240;191;108m$ \x1b[0mls");
  shared.set_status(ended ? desktop::ShellStatus{desktop::shell_status::Ended{3}}
                          : desktop::ShellStatus{desktop::shell_status::Running{}});
}

Piece scrolled_piece() {
  auto sample = std::make_shared<ScrolledPanes>();
  return {{},
          [sample](int frame) {
            if (frame == 1) {
              feed_scrolled_sample(*sample->panes[0].terminal.handle().shared, false);
              feed_scrolled_sample(*sample->panes[1].terminal.handle().shared, true);
              sample->panes[1].terminal.handle().shared->with_screen(
                  [](desktop::TerminalScreen& screen) { screen.set_scrollback_offset(12); });
            }
            if (frame == 3) {
              select_cells(sample->panes[0], {{30, 5}, {32, 9}});
            }
          },
          [sample] {
            const float ppp = ImGui::GetIO().DisplayFramebufferScale.x;
            desktop::GlyphCache& cache =
                window_glyphs().begin_frame(desktop::glyph_pixel_size(13.5f, 100, ppp));
            const desktop::CellMetrics metrics = desktop::terminal_cell_metrics(cache, ppp);
            const desktop::PanePainting painting{
                {ImGui::GetFont(), ImGui::GetFont()}, &cache, window_glyphs().texture()};
            std::vector<desktop::PaneAction> actions;
            const float half = WIDTH / 2.0f;
            const desktop::PaneView left{
                .rect = {10, 10, half - 5, HEIGHT - 10}, .metrics = metrics, .typing_here = true};
            const desktop::PaneView right{.rect = {half + 5, 10, WIDTH - 10, HEIGHT - 10},
                                          .metrics = metrics,
                                          .show_header = true,
                                          .broadcast = true};
            const auto now = std::chrono::steady_clock::now();
            desktop::show_terminal_pane(sample->panes[0], left, painting, now, actions);
            desktop::show_terminal_pane(sample->panes[1], right, painting, now, actions);
          }};
}

} // namespace

int main(int argc, char** argv) {
  const std::pair<std::string_view, Piece (*)()> makers[] = {
      {"colours", colours_piece},     {"glyphs", glyphs_piece},       {"find", find_piece},
      {"notices", notices_piece},     {"pane-menu", pane_menu_piece}, {"tab-menu", tab_menu_piece},
      {"shortcuts", shortcuts_piece}, {"chooser", chooser_piece},     {"empty", empty_piece},
      {"broadcast", broadcast_piece}, {"close", close_piece},         {"scrolled", scrolled_piece},
  };
  std::string_view wanted = makers[0].first;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--piece") == 0) {
      wanted = argv[i + 1];
    }
  }
  std::optional<Piece> piece;
  for (const auto& [name, make] : makers) {
    if (name == wanted) {
      piece = make();
    }
  }
  desktop::testing::GalleryWindow window{
      .title = "Terminal gallery",
      .width = WIDTH,
      .height = HEIGHT,
      .frames = 12,
      .style = [](ImGuiStyle& style) { kit::apply_app_style(style); },
      .before_frame =
          [&](int frame) {
            if (piece) {
              script_pointer(piece->pointer, frame);
              if (piece->before_frame) {
                piece->before_frame(frame);
              }
            }
          }};
  std::vector<desktop::testing::GalleryPiece> pieces;
  for (const auto& [name, make] : makers) {
    pieces.push_back({name, [&piece] {
                        piece->draw();
                        // The glyphs drawn in this frame reach their texture before it is
                        // rendered.
                        if (window_glyphs().cache() != nullptr) {
                          window_glyphs().upload();
                        }
                      }});
  }
  return desktop::testing::run_gallery_piece(window, argc, argv, pieces);
}
