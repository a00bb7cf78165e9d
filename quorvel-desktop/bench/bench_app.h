#pragma once
// What the App's frame benchmarks share: the App as the program starts it, on a bound node of
// its own in a temporary folder and a headless window, and the session's sample machines.

#include "quorvel/desktop/app/app.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/base/testing/cpu_time.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::desktop::bench {

using base::testing::thread_cpu_ms;

// `count` machines, two in three of them online.
inline std::vector<proto::Device> sample_machines(std::uint32_t count) {
  std::vector<proto::Device> devices;
  for (std::uint32_t index = 0; index < count; ++index) {
    crypto::EndpointId::Array id{};
    id[0] = static_cast<std::uint8_t>(index);
    id[1] = static_cast<std::uint8_t>(index >> 8);
    proto::Device device;
    device.id = crypto::EndpointId(id);
    device.name = fmt::format("machine-{}", index);
    device.online = index % 3 != 0;
    device.access = "shell";
    device.info.os = "linux";
    devices.push_back(std::move(device));
  }
  return devices;
}

// The App showing `page` (its own first page when none) in a 1280 × 800 headless window.
struct HeadlessApp {
  // `repaint` is what the App is given to ask the window for a frame.
  explicit HeadlessApp(std::optional<Page> page = std::nullopt, RepaintRequest repaint = [] {}) {
    std::optional<base::Result<mesh::MeshNode>> bound;
    const mesh::NodeRuntime runtime{io.get_executor(), blocking.get_executor()};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          bound = co_await mesh::bind_mesh_endpoint(runtime, {}, std::nullopt, {}, {}, *key, false);
        },
        boost::asio::detached);
    while (!bound) {
      io.run_one();
    }
    app = App::create(AppLaunch{.folders = {folder.path(), folder.path()},
                                .runtime = io.get_executor(),
                                .key = key,
                                .node = std::make_shared<NodeSlot>(bound->value()),
                                .keeper_files = &keeper,
                                .preferences = {.folder = folder.path()},
                                .page = page,
                                .here_places =
                                    [] {
                                      return HerePlaces{};
                                    }},
                      std::move(repaint));
  }

  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  ~HeadlessApp() {
    app.reset();
    blocking.join();
    keeper.join();
  }

  // The session connected to network "acme" with `devices`, this device its admin.
  void publish_connected(const std::vector<proto::Device>& devices) const {
    proto::Device self;
    self.id = key->id();
    self.name = "this-desk";
    self.role = proto::MemberRole::Admin;
    const crypto::EndpointId control(crypto::EndpointId::Array{7});
    app->session().context().state->publish_connected("acme", devices, self, control);
  }

  // In the order they are made: the App last, on all the others.
  base::testing::TempFolder folder;
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{1};
  boost::asio::thread_pool keeper{1};
  const std::shared_ptr<const mesh::DeviceKey> key = std::make_shared<const mesh::DeviceKey>(
      mesh::load_or_create_device_key(folder.path()).value());
  testing::HeadlessUi ui{{1280, 800}};
  std::unique_ptr<App> app;
};

} // namespace quorvel::desktop::bench
