// The Network page's Map tab and the Access page's "Who can do what" view, one at a time with
// sample data in a real GLFW window with OpenGL 3.3, as under Xvfb in the tests: `--piece
// map-admin` (an admin's map with its relays, a direct and a relayed link moving data),
// `map-isolated` (the same with a machine isolated and its panel), `map-member` (a member's
// scoped map) and `access-who-can` (the view by person). Draws `--frames N` frames (default 3),
// fails when OpenGL reports an error, and with `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/effective_access/effective_access_page.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/map/map_page.h"
#include "quorvel/desktop/testing/gallery_window.h"
#include "quorvel/desktop/testing/map_samples.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop = quorvel::desktop;
namespace kit = quorvel::desktop::kit;
namespace proto = quorvel::proto;
namespace crypto = quorvel::crypto;

namespace {

using desktop::testing::sample_connection;
using desktop::testing::sample_endpoint;

// A node of the gallery's network, all of them on Linux.
proto::Device device(std::uint8_t id, std::string name, proto::DeviceKind kind, bool online) {
  proto::Device made = desktop::testing::sample_device(id, std::move(name), kind, online);
  made.info.os = "linux";
  return made;
}

// A connection as `a` reported it, its round trip longer through a relay.
proto::MapConnection connection(std::uint8_t a, std::uint8_t b, proto::ConnectionId id,
                                std::optional<std::string> relay) {
  const std::uint32_t rtt_ms = relay ? 38 : 4;
  return sample_connection(a, b, id, std::move(relay), rtt_ms);
}

struct MapGalleryState {
  std::filesystem::path folder = std::filesystem::temp_directory_path();
  desktop::AppState state{.here = desktop::HereCache({"gallery", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; }),
                          .folders = {folder, folder}};
  desktop::PageChoice shown;
  std::vector<desktop::Host> saved;
  desktop::PageContext context{state, shown, saved, sample_endpoint(10), 0};
  desktop::MapPage page;
  desktop::MapInstant now{std::chrono::hours(1)};
  int frame = 0;
  bool prepared = false;
  desktop::EffectiveViewState view;

  void prepare(bool admin) {
    if (prepared) {
      return;
    }
    prepared = true;
    std::vector<proto::Device> devices = {
        device(10, "ann-laptop", proto::DeviceKind::Client, true),
        device(11, "bob-phone", proto::DeviceKind::Client, true),
        device(1, "db", proto::DeviceKind::Agent, true),
        device(2, "web-1", proto::DeviceKind::Agent, true),
        device(3, "build-server", proto::DeviceKind::Agent, false),
    };
    devices[0].user = "ann@example.com";
    devices[1].user = "bob@example.com";
    devices[2].access = "shell";
    desktop::testing::hold_sample_session(state, std::move(devices), admin);
    if (admin) {
      proto::ConnectionMap map;
      map.reports.on = true;
      map.devices = {
          proto::MapDevice{.id = sample_endpoint(10), .relays = {"https://relay.home.example/"}},
          proto::MapDevice{.id = sample_endpoint(1), .relays = {"https://relay.home.example/"}},
          proto::MapDevice{.id = sample_endpoint(2), .relays = {"https://eu.relays.example/"}},
      };
      map.connections = {connection(1, 10, 7, std::nullopt),
                         connection(2, 10, 8, "https://eu.relays.example/"),
                         connection(1, 2, 9, std::nullopt)};
      page.map = std::move(map);
      page.relay_settings =
          proto::NetworkRelays{.relays = {"https://relay.home.example/"}, .fallback = true};
    }
  }

  // The totals grow between frames a second apart, so the links move.
  void next_frame() {
    if (page.map) {
      for (proto::MapConnection& c : page.map->connections) {
        c.from_a->half.traffic.tx_bytes += 48'000 * (frame + 1);
        c.from_a->half.traffic.rx_bytes += 9'000 * (frame + 1);
        c.from_a->half.traffic.tx_packets += 40;
      }
    }
    now += std::chrono::seconds(1);
    ++frame;
  }
};

void draw_map(MapGalleryState& gallery, bool admin) {
  gallery.prepare(admin);
  desktop::show_map_tab(gallery.page, gallery.context, gallery.now);
  gallery.next_frame();
}

void draw_map_admin(MapGalleryState& gallery) {
  draw_map(gallery, true);
}

void draw_map_isolated(MapGalleryState& gallery) {
  gallery.page.selection = desktop::map_selection::Device{sample_endpoint(2)};
  draw_map(gallery, true);
}

void draw_map_member(MapGalleryState& gallery) {
  draw_map(gallery, false);
}

void draw_access_who_can(MapGalleryState& gallery) {
  static const std::vector<proto::Device> machines = {
      [] {
        proto::Device d = device(1, "db", proto::DeviceKind::Agent, true);
        d.tags = {"prod"};
        return d;
      }(),
      device(2, "web-1", proto::DeviceKind::Agent, true),
      device(3, "build-server", proto::DeviceKind::Agent, false),
  };
  static const std::vector<desktop::EffectivePerson> people = {
      {"Ann",
       {device(10, "laptop", proto::DeviceKind::Client, true),
        device(12, "phone", proto::DeviceKind::Client, true)},
       "ann@example.com"},
      {"Bob", {device(11, "desk", proto::DeviceKind::Client, true)}, "bob@example.com"},
  };
  static const std::vector<proto::Rule> access = [] {
    proto::Permissions shell;
    shell.insert(proto::Permission::Shell);
    shell.insert(proto::Permission::Exec);
    proto::Permissions read;
    read.insert(proto::Permission::Read);
    return std::vector<proto::Rule>{
        proto::Rule{
            .id = 1,
            .spec = {{proto::Selector::Device{"laptop"}}, {proto::Selector::Tag{"prod"}}, shell}},
        proto::Rule{.id = 2,
                    .spec = {{proto::Selector::Any{}}, {proto::Selector::Device{"web-1"}}, read}},
    };
  }();
  static const std::vector<proto::PortRule> ports = {proto::PortRule{
      .id = 3,
      .spec = {{proto::Selector::Any{}}, {proto::Selector::Device{"web-1"}}, {{443, 443}}}}};
  desktop::draw_effective_access(
      gallery.view,
      desktop::EffectiveInputs{
          .access = access, .ports = ports, .people = people, .machines = machines},
      {});
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{
      .title = "Map gallery", .width = 1280, .height = 760, .style = kit::apply_app_style};
  MapGalleryState state;
  using Draw = void (*)(MapGalleryState&);
  const std::pair<std::string_view, Draw> pieces[] = {
      {"map-admin", draw_map_admin},
      {"map-isolated", draw_map_isolated},
      {"map-member", draw_map_member},
      {"access-who-can", draw_access_who_can},
  };
  return desktop::testing::run_gallery_piece(window, argc, argv, state, pieces);
}
