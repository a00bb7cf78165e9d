/*
 * Tests the logic of one row of open ports apart from its look. The row function gets a painter,
 * and ScriptedRow stands in for it: it records the status line it is handed and returns a prepared
 * answer about which control was used. The tests then check what the row did with that answer,
 * namely the entry's state, the request to save and the index of the chosen row. A bare ImGui
 * context supplies the frame around it.
 */
#include "quorvel/desktop/ports/open_port_row.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::ports {
namespace {

// A bare ImGui context whose frames hold one window: the rows need an id stack, nothing more.
class RowFrames {
public:
  RowFrames() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui neither reads nor writes its settings file, so runs leave nothing
    // behind and do not affect each other.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Asking for the pixels builds the font atlas. No renderer does it here, and a frame cannot
    // start before the fonts are built; the pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~RowFrames() { ImGui::DestroyContext(context_); }
  // The context is owned through a raw pointer, so a copy would destroy it a second time.
  RowFrames(const RowFrames&) = delete;
  RowFrames& operator=(const RowFrames&) = delete;

  template <class Page> void frame(const Page& page) {
    // ImGui's current context is global, so it is set again for each frame in case other code
    // changed it.
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::Begin("ports");
    page();
    ImGui::End();
    ImGui::Render();
  }

private:
  ImGuiContext* context_;
};

proto::EndpointId machine_id(std::uint8_t n) {
  // Only the first byte is set and the rest are zero, which is enough to tell the ids apart.
  return proto::EndpointId(proto::EndpointId::Array{n});
}

OpenPortEntry port_to(std::uint8_t machine, std::string name) {
  OpenPortEntry entry;
  *entry.machine = std::move(name);
  entry.endpoint = machine_id(machine).to_string();
  entry.port = 5432;
  entry.on = true;
  return entry;
}

// Draws nothing; notes the line and does what the test scripts.
struct ScriptedRow {
  std::vector<StatusLine> lines;
  PortRowUse use;
  OpenPortRowPainter painter() {
    // The painter refers to this object, which must outlive it. `use` is read at each call, so a
    // test may change the answer between frames.
    return [this](const StatusLine& line, const OpenPortEntry&) {
      lines.push_back(line);
      return use;
    };
  }
};

TEST(OpenPortRow, TheLineFollowsTheForwarderAndTheMachineKeepsItsNewName) {
  RowFrames ui;
  auto watch = std::make_shared<ForwarderStatusWatch>();
  OpenPortEntry entry = port_to(1, "db");
  entry.forwarder = LocalForward{5432, watch};
  // The row's machine is second in the list while the row's index is 0, so the name can only be
  // found by id, not by position.
  std::vector<MachineRecord> machines = {{machine_id(2), "web"}, {machine_id(1), "db"}};
  ScriptedRow row;
  bool saved = false;
  std::optional<std::size_t> chosen;
  auto page = [&] {
    show_open_port_row(0, machines, entry, saved, chosen, row.painter());
  };
  ui.frame(page);
  // Nothing has been published yet, and a forwarder without news reads as connecting.
  EXPECT_EQ(row.lines.back(), (StatusLine{"Connecting…", kit::AMBER}));
  watch->publish({ForwarderStatus::Open{1, false}});
  ui.frame(page);
  EXPECT_EQ(row.lines.back(), (StatusLine{"Open · 1 connection", kit::GREEN}));
  // The new name and the new status arrive before the same frame, and the line already uses the
  // new name: the entry is renamed before its line is made.
  machines[1].name = "postgres";
  watch->publish({ForwarderStatus::Open{0, true}});
  ui.frame(page);
  EXPECT_EQ(*entry.machine, "postgres");
  EXPECT_EQ(row.lines.back(), (StatusLine{"Nothing on postgres answers on port 5432", kit::AMBER}));
  // A machine that left the list keeps the last name.
  machines.clear();
  ui.frame(page);
  EXPECT_EQ(*entry.machine, "postgres");
  // Taking over a new name does not by itself ask for a save.
  EXPECT_FALSE(saved);
  EXPECT_FALSE(chosen);
}

TEST(OpenPortRow, TheSwitchRestartsAFailedPortAndTurnsOffARunningOne) {
  struct Case {
    const char* name;
    bool on;
    std::optional<std::string> error;
    bool on_after;
  };
  const Case cases[] = {
      {"failed port stays on and starts again", true,
       "port 5432 on this computer is used by another program", true},
      {"running port turns off", true, std::nullopt, false},
      {"closed port turns on", false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowFrames ui;
    OpenPortEntry entry = port_to(1, "db");
    entry.on = c.on;
    entry.error = c.error;
    // Only a running port has a forwarder; a failed or closed one is set up without.
    if (!c.error && c.on) {
      entry.forwarder = LocalForward{5432, std::make_shared<ForwarderStatusWatch>()};
    }
    ScriptedRow row;
    row.use.switch_used = true;
    bool saved = false;
    std::optional<std::size_t> chosen;
    // Exactly one frame: the scripted switch counts as used in each frame, and a second one would
    // flip the port again.
    ui.frame([&] { show_open_port_row(3, {}, entry, saved, chosen, row.painter()); });
    if (c.error) {
      EXPECT_EQ(row.lines.back(), (StatusLine{*c.error, kit::RED}));
    }
    EXPECT_EQ(entry.on, c.on_after);
    EXPECT_FALSE(entry.error);
    // Holds for the restarted ports too. The row only clears the error and sets the switch; it
    // starts no forwarder itself.
    EXPECT_FALSE(entry.forwarder);
    EXPECT_TRUE(saved);
    EXPECT_FALSE(chosen);
  }
}

TEST(OpenPortRow, TheSecondActionChoosesTheRowAndAClosedPortSaysSo) {
  RowFrames ui;
  OpenPortEntry entry = port_to(1, "db");
  entry.on = false;
  ScriptedRow row;
  row.use.second_action_used = true;
  bool saved = false;
  std::optional<std::size_t> chosen;
  ui.frame([&] { show_open_port_row(4, {}, entry, saved, chosen, row.painter()); });
  EXPECT_EQ(row.lines.back(), (StatusLine{"Closed", kit::MUTED}));
  // The index given to the row, 4, comes back as the choice, and choosing changes nothing that
  // needs saving.
  EXPECT_EQ(chosen, 4u);
  EXPECT_FALSE(saved);
}

} // namespace
} // namespace quorvel::desktop::ports
