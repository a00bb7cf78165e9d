/*
 * Turns port numbers into names, browser schemes, row titles and quick pick buttons. The lookups
 * go through one fixed table, and a port that is not in it falls back to its bare number and to
 * plain http. The quick picks write the clicked port into the caller's text, from which a form can
 * go on.
 */
#include "quorvel/desktop/ports/well_known_services.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/icons.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>

namespace quorvel::desktop::ports {

namespace {

// How a service is reached from a browser: not at all, or with the scheme of that name.
enum class Web : std::uint8_t { No, Http, Https };

struct KnownService {
  std::uint16_t port;
  std::string_view name;
  Web web;
};

// The array size is deduced, so a row can be added without changing a count. The search is linear
// and takes the first match, so the rows need no order but a repeated port would hide its later
// row.
constexpr std::array KNOWN_SERVICES = {
    KnownService{22, "SSH", Web::No},
    KnownService{80, "Web", Web::Http},
    KnownService{443, "Web", Web::Https},
    KnownService{445, "File sharing", Web::No},
    KnownService{1433, "SQL Server", Web::No},
    KnownService{1521, "Oracle", Web::No},
    KnownService{3000, "Web", Web::Http},
    KnownService{3306, "MySQL", Web::No},
    KnownService{3389, "Remote Desktop", Web::No},
    KnownService{5173, "Web", Web::Http},
    KnownService{5432, "PostgreSQL", Web::No},
    KnownService{5900, "VNC", Web::No},
    KnownService{6379, "Redis", Web::No},
    KnownService{8000, "Web", Web::Http},
    KnownService{8080, "Web", Web::Http},
    KnownService{8443, "Web", Web::Https},
    KnownService{27017, "MongoDB", Web::No},
};

// The pointer leads into the constant table, so it stays valid for the life of the program; null
// means the port is not listed.
const KnownService* known_service(std::uint16_t port) {
  const auto* found = std::find_if(KNOWN_SERVICES.begin(), KNOWN_SERVICES.end(),
                                   [port](const KnownService& s) { return s.port == port; });
  return found == KNOWN_SERVICES.end() ? nullptr : found;
}

constexpr float QUICK_PICK_SPACING = 6;

} // namespace

std::optional<std::string_view> service_name(std::uint16_t port) {
  if (const KnownService* known = known_service(port)) {
    return known->name;
  }
  return std::nullopt;
}

// An unlisted port counts as openable, because nothing says it is not a web page: 9000 gives true,
// 22 gives false.
bool opens_in_browser(std::uint16_t port) {
  const KnownService* known = known_service(port);
  return known == nullptr || known->web != Web::No;
}

// Listed non-web ports get "http" too, so the answer for 22 means something only after
// opens_in_browser has been asked.
std::string_view browser_scheme(std::uint16_t port) {
  const KnownService* known = known_service(port);
  return known != nullptr && known->web == Web::Https ? "https" : "http";
}

// For a machine called lab, 22 gives "SSH of lab, port 22" and 9000 gives "Port 9000 of lab".
std::string port_row_title(std::uint16_t port, std::string_view where) {
  if (std::optional<std::string_view> name = service_name(port)) {
    return fmt::format("{} of {}, port {}", *name, where, port);
  }
  return fmt::format("Port {} of {}", port, where);
}

std::string quick_pick_label(std::uint16_t port) {
  if (std::optional<std::string_view> name = service_name(port)) {
    return fmt::format("{} {}", port, *name);
  }
  return fmt::format("{}", port);
}

void show_port_quick_picks(std::span<const std::uint16_t> ports, std::string& port_text) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(QUICK_PICK_SPACING, QUICK_PICK_SPACING));
  // Measured before the first button, because the space left on the line shrinks as buttons are
  // placed.
  const float right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const std::size_t shown = std::min(ports.size(), QUICK_PICKS_SHOWN);
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string label = quick_pick_label(ports[i]);
    if (i > 0) {
      // Wraps to a new line when the button would pass the right edge.
      const float width =
          ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
      ImGui::SameLine();
      // SameLine has already moved the cursor past the previous button, so this tests the new
      // button's own place. At x 300 with a width of 120 and an edge at 400, 420 is too far and
      // the button goes to the next line.
      if (ImGui::GetCursorScreenPos().x + width > right_edge) {
        ImGui::NewLine();
      }
    }
    // The index as ID keeps two buttons apart even when the list holds the same port twice.
    ImGui::PushID(static_cast<int>(i));
    if (kit::add_filled_button(kit::NO_ICON, label, kit::SECONDARY_BUTTON).clicked) {
      port_text = fmt::format("{}", ports[i]);
    }
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop::ports
